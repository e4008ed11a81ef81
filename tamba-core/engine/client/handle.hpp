// The one value through which everything outside the actor talks to it.
// Each command builds exactly one ClientMsg and puts it on the actor's
// unbounded channel; a command for an actor that has ended is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-core/engine/client/actor.hpp"
#include "tamba-core/engine/client/msg.hpp"

namespace tamba::core::client {

// The kept conversation store, as far as the handle needs it: the cache
// when one was opened at start, else a count of its own.
struct KeptStore {
  std::mutex mu;
  std::uint64_t bytes = 0;
  std::shared_ptr<history::ConvoCacheShared> convo;
  void wipe() { bytes = 0; }
};

class ClientHandle {
 public:
  ClientHandle() = default;
  ClientHandle(ActorSender commands, std::shared_ptr<forward::ForwardTable> forwards,
               std::shared_ptr<KeptStore> kept);

  // client_send_command: dropped when the actor has ended.
  void send(ClientMsg m) const { (void)commands_.send(std::move(m)); }

  std::uint32_t open_session(std::string device_id, std::string session_id, std::uint16_t cols,
                             std::uint16_t rows, std::uint8_t size_mode, bool want_control,
                             bool agent_only) const;
  std::uint32_t open_conversation(std::string device_id, std::string conversation_id) const;
  std::uint64_t agent_action(std::uint32_t session, proto::v1::AgentAction action) const;
  // A prompt with images, numbered like the agent actions.
  std::uint64_t send_images(std::uint32_t session, std::string text,
                            std::vector<std::string> images, bool submit,
                            std::string replaces) const;
  // Stops the computer's forwards, then sends Unpair.
  void unpair(std::string device_id) const;
  void clear_kept() const;
  std::uint64_t kept_bytes() const;
  void resend_state() const { send(msg::ResendState{}); }
  // Feedback operations: the server info, empty when the actor is gone.
  rt::Task<ServerInfo> query_server_info() const;

  const ActorSender& commands() const { return commands_; }
  // The live port forwards (the actor holds the same table); none for a
  // handle made without one.
  const std::shared_ptr<forward::ForwardTable>& forwards() const { return forwards_; }

 private:
  ActorSender commands_;
  std::shared_ptr<std::atomic<std::uint32_t>> session_numbers_ =
      std::make_shared<std::atomic<std::uint32_t>>(1);
  std::shared_ptr<std::atomic<std::uint64_t>> request_ids_ =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<forward::ForwardTable> forwards_;
  std::shared_ptr<KeptStore> kept_;
};

// Opens the main store, spawns the actor and returns its handle; the only
// failure is the store's.
tamba::Result<ClientHandle> client_start(ClientConfig config, rt::Sender<ClientEvent> events,
                                         std::shared_ptr<KeptStore> kept = nullptr);

// The purpose word of an e-mailed account code: 1 register, 2 reset, else 0.
std::uint8_t account_code_purpose_parse(std::string_view text);

}  // namespace tamba::core::client
