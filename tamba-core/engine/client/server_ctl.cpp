// The relay server settings and what the control connection delivers.
#include <algorithm>
#include <string>

#include "tamba-base/clip.hpp"
#include "tamba-core/engine/client/actor.hpp"
#include "tamba-core/net/secure/unpair.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/service/server/address.hpp"

namespace tamba::core::client {

namespace {
constexpr std::string_view kTarget = "tamba_core::client";
}  // namespace

void ClientActor::server_url_set(std::string url_in) {
  const std::string url(trim_ascii(url_in, " \t\r\n"));
  std::optional<std::string> refused;
  if (!url.empty()) {
    refused = server::check_relay_address(url);
    if (refused) emit_event(event::ErrorText{*refused});
  }
  (void)store::store_set_setting(store_, "server_url", url);
  control_task_.abort();
  control_task_ = {};
  links_.presence_forget();
  server_status_set({"", "", false});
  const std::string access = store::store_get_setting(store_, "server_access").value_or("");
  // An address that fails the check is kept, but nothing talks to it.
  relay_.reset();
  if (!url.empty() && !refused && cfg_.ports.relay_service)
    relay_ = cfg_.ports.relay_service(url, access);
  links_.set_relay(relay_ != nullptr);
  if (!relay_) {
    if (cfg_.ports.endpoint_start) cfg_.ports.endpoint_start();
  } else {
    control_task_ = relay_->start_control(me());
  }
  push_register();
  peer_list_publish();
}

void ClientActor::push_register() {
  if (!relay_) return;
  auto provider = store::store_get_setting(store_, "push_provider");
  auto token = store::store_get_setting(store_, "push_token");
  if (!provider || !token || token->empty()) return;
  relay_->push_register(*provider, *token);
}

void ClientActor::pair_start(PairRequest request) {
  pairing_task_.abort();
  pairing_task_ = {};
  if (cfg_.ports.pair) pairing_task_ = cfg_.ports.pair(std::move(request), links_.nearby(), me());
}

void ClientActor::on_server_control(control::ControlEvent ev) {
  std::visit(
      [this](auto& c) {
        using T = std::decay_t<decltype(c)>;
        namespace ctl = control;
        if constexpr (std::is_same_v<T, ctl::Hello>) {
          log::info(kTarget, "connected to the relay server",
                    {{"online", c.online_peers.size()}, {"asleep", c.asleep_peers.size()}});
          emit_event(event::ServerNotice{"hello", ""});
          ServerStatus s{"", "", true};
          if (c.account_required && c.account_id.empty()) {
            s.problem_code = "sign_in_required";
            s.problem_message = server_status_.problem_message;
          } else if (server_status_.problem_code == "account_mismatch") {
            s.problem_code = server_status_.problem_code;
            s.problem_message = server_status_.problem_message;
          }
          server_status_set(std::move(s));
          std::map<std::string, std::string> asleep;
          for (auto& a : c.asleep_peers) asleep[a.device_id] = a.why;
          links_.presence_greeting(c.online_peers, std::move(asleep));
          peer_list_publish();
          if (relay_) {
            std::vector<std::string> ids;
            for (auto& [id, e] : links_) ids.push_back(id);
            relay_->register_pairings(std::move(ids));
          }
          links_apply(links_.presence_attempts());
          account_owner().control_step(control::ControlEvent(c));
          account_publish();
        } else if constexpr (std::is_same_v<T, ctl::Presence>) {
          links_apply(links_.presence(c.device_id, c.online, c.asleep));
        } else if constexpr (std::is_same_v<T, ctl::PeerEndpoint>) {
          links_.peer_endpoint(c.device_id, c.endpoint, c.relay);
        } else if constexpr (std::is_same_v<T, ctl::Unpaired>) {
          LinkEntry* e = entry(c.device_id);
          // Later than the pairing, and signed by the computer's own key.
          const bool holds =
              e && c.ts > 0 &&
              unpair_notice_valid(
                  e->keys, own_device_id(), static_cast<std::uint64_t>(c.ts), c.proof,
                  static_cast<std::uint64_t>(std::max<std::int64_t>(e->paired_at_ms, 0)));
          if (!holds) {
            log::warn(kTarget, "ignoring an unsigned or stale unpair notice from the server",
                      {{"device", c.device_id}});
            return;
          }
          store::store_delete_peer(store_, c.device_id);
          wake_apply(wake_.forget(c.device_id));
          remove_computer(c.device_id, true);
          peer_list_publish();
        } else if constexpr (std::is_same_v<T, ctl::Status>) {
          log::info(kTarget, "relay server connection lost: " + c.message, {{"code", c.code}});
          links_.endpoints_forget();
          server_status_set({c.code, c.message, false});
        } else if constexpr (std::is_same_v<T, ctl::PairingCheck>) {
          if (relay_ && entry(c.device_id)) relay_->register_pairings({c.device_id});
        } else if constexpr (std::is_same_v<T, ctl::Feedback>) {
          emit_event(event::ServerNotice{"feedback", ""});
        } else {
          // Account sync steps belong to the account layer.
          account_owner().control_step(control::ControlEvent(c));
          account_publish();
        }
      },
      ev);
}

}  // namespace tamba::core::client
