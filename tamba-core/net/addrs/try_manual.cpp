#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "tamba-core/net/addrs/addrs.hpp"
#include "tamba-core/runtime/log/log.hpp"

namespace tamba::core::addrs {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using Answers = std::vector<tcp::endpoint>;
using AnswerChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Answers)>;

asio::thread_pool& resolver_pool() {
  // Lookups that never return keep their thread; the pool is never joined.
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

// Where a lookup hands its answer. The channel lives in the waiting
// coroutine's frame; a lookup that outlives the wait (or the whole
// io_context) finds the slot empty and drops its answer.
struct AnswerSlot {
  std::mutex mutex;
  AnswerChannel* channel = nullptr;
};

// One name on the blocking pool, bounded by the time limit; nothing on
// time-out or resolver error.
asio::awaitable<Answers> resolve_bounded(const ResolveOptions& opts, std::string host,
                                         std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  AnswerChannel channel(ex, 1);
  auto slot = std::make_shared<AnswerSlot>();
  slot->channel = &channel;
  struct Release {
    AnswerSlot& slot;
    ~Release() {
      std::lock_guard lock(slot.mutex);
      slot.channel = nullptr;
    }
  } release{*slot};
  asio::post(resolver_pool(), [slot, resolver = opts.resolver, host, port] {
    Answers answers;
    try {
      answers = resolver(host, port);
    } catch (...) {
    }
    std::lock_guard lock(slot->mutex);
    if (slot->channel) slot->channel->try_send(boost::system::error_code{}, std::move(answers));
  });
  asio::steady_timer timer(ex, opts.timeout);
  auto result = co_await (channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 1) {
    log::info("tamba_core::addrs", "manual address: no answer in time");
    co_return Answers{};
  }
  auto answers = std::get<1>(std::get<0>(std::move(result)));
  Answers distinct;
  for (auto& a : answers) {
    if (distinct.size() == opts.max_answers) break;
    if (std::find(distinct.begin(), distinct.end(), a) == distinct.end()) distinct.push_back(a);
  }
  co_return distinct;
}

void add_unique(Answers& list, const tcp::endpoint& e) {
  if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
}

}  // namespace

asio::awaitable<Answers> addrs_try_manual(std::vector<std::string> manual, Answers known,
                                          ResolveOptions options) {
  Answers out;
  for (const auto& text : manual) {
    auto norm = manual_addr_parse(text);
    if (!norm) continue;
    auto hp = addr_bracketed_parse(*norm);
    auto host = addr_host_port_split(hp->host);
    std::uint16_t port = hp->port ? *port_number_parse(*hp->port) : kDefaultPort;
    if (host->kind == HostKind::name) {
      for (auto& e : co_await resolve_bounded(options, host->text, port)) add_unique(out, e);
    } else {
      add_unique(out, tcp::endpoint(host->ip, port));
    }
  }
  for (auto& e : known) add_unique(out, e);
  co_return out;
}

}  // namespace tamba::core::addrs
