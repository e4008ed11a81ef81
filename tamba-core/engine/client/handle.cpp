/*
 * Starts the client actor and turns calls from outside into messages on its channel. client_start
 * opens the store, settles the server address and the conversation cache, then spawns the actor
 * and hands out the handle. Calls that expect a later answer return a number at once, and the
 * actor's events carry that number back. The kept conversations are the exception: clear_kept and
 * kept_bytes work on the shared cache directly, under its mutex.
 */
#include "tamba-core/engine/client/handle.hpp"

#include "tamba-core/session/forward/start.hpp"

#include "tamba-core/runtime/log/log.hpp"

namespace tamba::core::client {

ClientHandle::ClientHandle(ActorSender commands, std::shared_ptr<forward::ForwardTable> forwards,
                           std::shared_ptr<KeptStore> kept)
    : commands_(std::move(commands)), forwards_(std::move(forwards)), kept_(std::move(kept)) {}

std::uint32_t ClientHandle::open_session(std::string device_id, std::string session_id,
                                         std::uint16_t cols, std::uint16_t rows,
                                         std::uint8_t size_mode, bool want_control,
                                         bool agent_only) const {
  // Sessions and conversations draw from one counter, which copies of the handle share, so a
  // number names one view of either kind. Counting starts at 1.
  const std::uint32_t n = session_numbers_->fetch_add(1);
  // 1 and 3 pass through and anything else becomes 2, so 0 and 7 both give 2.
  const std::uint32_t mode = size_mode == 1 ? 1 : size_mode == 3 ? 3 : 2;
  // Wanting control overrides agent_only: with both set, the session is opened as a full one.
  send(msg::OpenSession{std::move(device_id), std::move(session_id), mode, n, cols, rows,
                        want_control, agent_only && !want_control});
  return n;
}

std::uint32_t ClientHandle::open_conversation(std::string device_id,
                                              std::string conversation_id) const {
  const std::uint32_t n = session_numbers_->fetch_add(1);
  send(msg::OpenConversation{std::move(device_id), std::move(conversation_id), n});
  return n;
}

std::uint64_t ClientHandle::agent_action(std::uint32_t session,
                                         proto::v1::AgentAction action) const {
  // The same counter serves send_images, so an id belongs to one request of either kind.
  const std::uint64_t id = request_ids_->fetch_add(1);
  send(msg::AgentAction{std::move(action), id, session});
  return id;
}

std::uint64_t ClientHandle::send_images(std::uint32_t session, std::string text,
                                        std::vector<std::string> images, bool submit,
                                        std::string replaces) const {
  const std::uint64_t id = request_ids_->fetch_add(1);
  send(msg::SendImages{session, std::move(text), std::move(images), submit, id,
                       std::move(replaces)});
  return id;
}

void ClientHandle::unpair(std::string device_id) const {
  // Stopped before the Unpair leaves: no forward of it reaches the
  // computer after this device said goodbye.
  if (forwards_) forward::remote_forwards_stop_device(*forwards_, device_id);
  send(msg::Unpair{std::move(device_id)});
}

namespace {

// The cache file with its write-ahead log and shared memory; the stored
// blobs for a cache that has no file.
std::uint64_t convo_kept_bytes(history::ConvoCacheShared& shared) {
  std::lock_guard lk(shared.mu);
  if (!shared.cache) return 0;
  convo::ConvoCache& c = *shared.cache;
  // An empty path means there is no file to measure.
  if (c.path.empty()) return static_cast<std::uint64_t>(convo::convo_cache_total_size(c));
  std::uint64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(c.path.string() + suffix, ec);
    // A file that is missing adds nothing: 4096 bytes of database and 8192 of log without a shared
    // memory file give 12288.
    if (!ec) total += n;
  }
  return total;
}

}  // namespace

// The cache is emptied on the calling thread before the message leaves. In the other order the
// actor could drop its views' pages and load them again from a cache that is still full. The
// message goes out even when there is no store.
void ClientHandle::clear_kept() const {
  if (kept_ && kept_->convo) {
    std::lock_guard lk(kept_->convo->mu);
    if (kept_->convo->cache) convo::convo_cache_clear(*kept_->convo->cache);
  } else if (kept_) {
    std::lock_guard lk(kept_->mu);
    kept_->wipe();
  }
  send(msg::ClearKept{});
}

// With a cache, its own mutex guards the count; kept_->mu guards only the plain byte counter.
std::uint64_t ClientHandle::kept_bytes() const {
  if (!kept_) return 0;
  if (kept_->convo) return convo_kept_bytes(*kept_->convo);
  std::lock_guard lk(kept_->mu);
  return kept_->bytes;
}

rt::Task<ServerInfo> ClientHandle::query_server_info() const {
  auto [tx, rx] = rt::oneshot<ServerInfo>();
  send(msg::ServerInfoQuery{std::move(tx)});
  // If the actor has ended, the message is dropped together with its sender, and the wait ends
  // with nothing instead of hanging.
  auto got = co_await rx.recv();
  co_return got ? std::move(*got) : ServerInfo{};
}

tamba::Result<ClientHandle> client_start(ClientConfig config, rt::Sender<ClientEvent> events,
                                         std::shared_ptr<KeptStore> kept) {
  auto db = store::store_open(config.db_path);
  if (!db) return std::move(db).error();
  std::string url;
  if (config.server_url) {
    // A configured address replaces the saved one and is used on later starts that configure none.
    url = *config.server_url;
    (void)store::store_set_setting(*db, "server_url", url);
  } else {
    url = store::store_get_setting(*db, "server_url").value_or("");
  }
  // Opened only when the caller brought a key but no cache of its own; config.clock must then be
  // set. A failed open is logged and the client still starts, keeping conversations in memory
  // only.
  if (!config.convo && config.convo_key) {
    const std::filesystem::path dir =
        config.convo_dir.empty() ? config.db_path.parent_path() : config.convo_dir;
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    auto opened =
        convo::convo_cache_open(dir / "conversations.db", *config.convo_key, *config.clock);
    if (opened) {
      config.convo = std::make_shared<history::ConvoCacheShared>();
      config.convo->cache.emplace(std::move(opened).value());
    } else {
      log::warn("tamba_core::client", "conversations are not kept: " + opened.error().message());
    }
  }
  if (config.convo) {
    if (!kept) kept = std::make_shared<KeptStore>();
    // Handle and actor now share one cache, so clearing through the handle empties the one the
    // actor reads. A cache already in kept is replaced.
    kept->convo = config.convo;
  }
  auto [tx, rx] = rt::unbounded_channel<ClientMsg>();
  if (!config.forwards) {
    config.forwards =
        std::make_shared<forward::ForwardTable>([](std::vector<forward::ForwardInfo>) {});
  }
  // Both copies are taken before config is moved into the actor.
  auto forwards = config.forwards;
  const rt::Executor ex = config.executor;
  auto actor = std::make_unique<ClientActor>(std::move(config), std::move(*db), std::move(events),
                                             tx.downgrade());
  rt::spawn(ex, ClientActor::run(std::move(actor), std::move(rx)));
  // Queued before the handle is returned, so it precedes every command sent through the handle.
  if (!url.empty()) tx.send(msg::SetServerUrl{url});
  return ClientHandle(std::move(tx), std::move(forwards), std::move(kept));
}

// The match is exact: "Register" gives 0.
std::uint8_t account_code_purpose_parse(std::string_view text) {
  if (text == "register") return 1;
  if (text == "reset") return 2;
  return 0;
}

}  // namespace tamba::core::client
