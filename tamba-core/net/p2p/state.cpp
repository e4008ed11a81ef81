/*
 * Keeps one p2p endpoint in step with the wanted relay list. `p2p_endpoint_ensure` leaves the
 * endpoint alone, refreshes its relays or rebuilds it; `p2p_endpoint_bind` does the rebuild and
 * starts the tasks that serve it, and `p2p_endpoint_close` takes both down. These changes run
 * under the state's async mutex, which `p2p_endpoint_bind` does not take itself, so its caller
 * must hold it.
 */
#include "tamba-core/net/p2p/state.hpp"

#include <sstream>

#include <boost/url/parse.hpp>

#include "tamba-core/net/p2p/key.hpp"
#include "tamba-core/net/p2p/tasks.hpp"
#include "tamba-core/runtime/log/log.hpp"

namespace tamba::core::p2p {
namespace {
constexpr std::string_view kTarget = "tamba_core::p2p";

// Compares position by position, so the same relays in another order count as a change and lead to
// a rebuild.
bool same_but_tickets(const std::vector<RelayEntry>& a, const std::vector<RelayEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].url != b[i].url || a[i].digest != b[i].digest || a[i].quic_port != b[i].quic_port)
      return false;
  return true;
}

// For the destructor, which cannot await: aborts without waiting for the tasks to end.
void end_tasks(P2pState& st) {
  for (auto& t : st.tasks) t.abort();
  st.tasks.clear();
}

// Ends them and waits until they have let go of the endpoint.
rt::Task<> join_tasks(P2pState& st) {
  // Moved out so that the state's list is empty before the first suspension. All are aborted
  // before one is joined, so they wind down side by side.
  auto tasks = std::move(st.tasks);
  st.tasks.clear();
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) {
    try {
      co_await t.join();
    } catch (const std::exception&) {  // aborted
    }
  }
}
}  // namespace

std::shared_ptr<P2pState> P2pState::create(const crypto::DeviceIdentity& identity,
                                           bool watch_network,
                                           std::optional<rt::BoundedSender<AcceptedLink>> incoming,
                                           P2pOptions options) {
  std::shared_ptr<P2pState> st(new P2pState());
  st->secret_ = p2p_secret_key(crypto::identity_export(identity));
  st->watch_network_ = watch_network;
  st->incoming_ = std::move(incoming);
  if (!options.layer) options.layer = default_quic_layer();
  st->clock_ = options.clock ? options.clock : &rt::system_clock();
  // Moved last, as the lines above still read `options`.
  st->options_ = std::move(options);
  return st;
}

namespace {
// Takes the pointer by value: the coroutine then owns the endpoint and can finish closing it after
// the P2pState is gone.
rt::Task<> close_quietly(std::shared_ptr<Endpoint> ep) { co_await ep->close(); }
}  // namespace

P2pState::~P2pState() {
  end_tasks(*this);
  // Nobody can await here; the endpoint drains on its own.
  if (endpoint) (void)rt::spawn(rt::current_executor(), close_quietly(std::move(endpoint)));
  std::lock_guard lk(watch_mu_);
  if (network_watch_) network_watch_->abort();
}

std::vector<LocalBindAddr> p2p_usable_addrs(const P2pState& state) {
  return usable_addrs_of(state.options_.ifaces());
}

rt::Task<tamba::Result<void>> p2p_endpoint_bind(std::shared_ptr<P2pState> state) {
  auto& st = *state;
  if (st.endpoint) {
    // Leaves `st.endpoint` null, so if the new bind fails the state holds no endpoint and the next
    // ensure tries again.
    auto old = std::move(st.endpoint);
    co_await old->close();
    co_await join_tasks(st);
  }
  EndpointConfig cfg;
  cfg.secret_key = st.secret_;
  cfg.alpns = {std::string(kAlpn)};
  cfg.hooks = st.options_.hooks;
  if (st.watch_network_) cfg.bind = usable_addrs_of(st.options_.ifaces());
  for (const auto& entry : st.relays) {
    if (auto rc = relay_url_config(entry)) {
      // One config per URL, where a later entry replaces an earlier one. Pins are gathered apart
      // from that, from each entry whose digest can be read.
      auto same = std::find_if(cfg.relays.begin(), cfg.relays.end(),
                               [&](auto& r) { return r.url == rc->url; });
      if (same != cfg.relays.end())
        *same = std::move(*rc);
      else
        cfg.relays.push_back(std::move(*rc));
    }
    if (auto pin = relay_digest_bytes(entry.digest)) cfg.pins.push_back(std::move(*pin));
  }
  const auto& env = st.options_.proxy_env ? *st.options_.proxy_env : proxy::process_proxy_env();
  // The endpoint gets one proxy for all its relays: the first entry for which one is selected
  // decides. An invalid proxy URL fails here, before the layer is asked to bind.
  for (const auto& entry : st.relays) {
    if (auto choice = proxy::select_proxy(entry.url, env)) {
      auto url = proxy::proxy_url(*choice);
      if (!boost::urls::parse_absolute_uri(url)) co_return tamba::Error("relay proxy URL invalid");
      cfg.relay_proxy = std::move(url);
      break;
    }
  }
  // Copied now because `cfg` is moved into the layer, and stored in the state only once the bind
  // has succeeded.
  const auto bind = cfg.bind;
  auto binding = st.options_.layer->bind(std::move(cfg));
  auto ep = co_await std::move(binding);
  if (!ep) co_return std::move(ep).error().context("bind failure of the QUIC layer");
  st.bound = bind;
  st.endpoint = *ep;
  ++st.binds;
  auto ex = rt::current_executor();
  st.tasks.push_back(rt::spawn(ex, p2p_notice_task(st.endpoint, st.addr_watch_)));
  if (st.incoming_)
    st.tasks.push_back(rt::spawn(ex, p2p_incoming_task(st.endpoint, *st.incoming_)));
  log::info(kTarget, "p2p endpoint up", {{"id", endpoint_id_text(st.endpoint->id())}});
  co_return tamba::Result<void>();
}

rt::Task<> p2p_endpoint_ensure(std::shared_ptr<P2pState> state, std::vector<RelayEntry> relays) {
  auto guard = co_await state->mutex.lock();
  auto& st = *state;
  if (st.endpoint && same_but_tickets(st.relays, relays)) {
    // Past this test only tickets or other uncompared fields differ, so the configs are inserted
    // again into the running endpoint, which stays up.
    if (st.relays == relays) co_return;
    st.relays = std::move(relays);
    for (const auto& entry : st.relays)
      if (auto rc = relay_url_config(entry)) st.endpoint->insert_relay(std::move(*rc));
    co_return;
  }
  // Stored first because the bind reads the list from the state. If it fails the list stays, but
  // without an endpoint the same list still leads to a new attempt.
  st.relays = std::move(relays);
  auto binding = p2p_endpoint_bind(state);
  if (auto r = co_await std::move(binding); !r) {
    log::warn(kTarget, "p2p endpoint build failed", {{"error", r.error().message()}});
    co_return;
  }
  if (st.watch_network_) {
    std::lock_guard lk(st.watch_mu_);
    // Started once and kept across rebinds. The watch gets a weak pointer, so it does not by
    // itself keep the state from being destroyed.
    if (!st.network_watch_)
      st.network_watch_ =
          rt::spawn(rt::current_executor(), p2p_network_watch(std::weak_ptr<P2pState>(state)));
  }
}

// Waits for a running bind or close to finish. Null means there is no endpoint, which is also how
// a failed ensure shows, since that is only logged.
rt::Task<std::shared_ptr<Endpoint>> p2p_endpoint_handle(std::shared_ptr<P2pState> state) {
  auto guard = co_await state->mutex.lock();
  co_return state->endpoint;
}

rt::Task<> p2p_endpoint_close(std::shared_ptr<P2pState> state) {
  auto guard = co_await state->mutex.lock();
  if (auto ep = std::move(state->endpoint)) co_await ep->close();
  co_await join_tasks(*state);
  state->relays.clear();
}

rt::Task<> p2p_network_changed(std::shared_ptr<P2pState> state) {
  // The mutex is free again before the endpoint is told; the shared pointer keeps the endpoint
  // alive if it is closed meanwhile.
  auto handle = p2p_endpoint_handle(std::move(state));
  auto ep = co_await std::move(handle);
  if (ep) ep->network_changed();
}

}  // namespace tamba::core::p2p
