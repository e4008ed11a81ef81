// The forward table: one entry per port forward of a paired computer,
// keyed by (computer, remote port) and shared by the API, the client actor
// and the forwards' tasks under one mutex. Every change is published as the
// whole sorted list after the lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamba-core/runtime/rt/runtime.hpp"
#include "tamba-core/session/calls/errors.hpp"

namespace tamba::core::forward {

// One row of the list shown to the app.
struct ForwardInfo {
  std::string device_id;
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;
  std::uint32_t connections = 0;
  std::string error_message;
  std::string error_code;
  std::string key;  // the door's entry key; empty for an exact forward

  bool operator==(const ForwardInfo&) const = default;
};

using ForwardKey = std::pair<std::string, std::uint16_t>;  // (device id, remote port)

class ForwardTable {
 public:
  // Called with the whole sorted list after every change, never under the
  // table's lock.
  using Publish = std::function<void(std::vector<ForwardInfo>)>;

  explicit ForwardTable(Publish publish) : publish_(std::move(publish)) {}

  // The open-connection counter that a forward's tasks share.
  using Counter = std::shared_ptr<std::atomic<std::uint32_t>>;

  // Enters a forward (no error, no connections) and publishes. An entry
  // already under the key is replaced and its tasks aborted. Returns the
  // forward's id, which its tasks name it by.
  std::uint64_t insert(std::string device_id, std::uint16_t remote_port, std::uint16_t local_port,
                       std::string key, Counter counter);

  // Keeps a task of the forward (a listener or a connection) so that
  // stopping the forward ends it; for a forward that is gone (or was
  // replaced) the task is aborted at once.
  void attach_task(std::uint64_t forward_id, rt::JoinHandle<void> task);

  // Stores the error on the forward or, when none is given, clears it, and
  // publishes; nothing when the forward is gone.
  void set_error(std::uint64_t forward_id, const std::optional<calls::RemoteError>& error);
  // Publishes the list again (a connection came or went).
  void notify() const;

  // Removes the forward, aborts its listeners and its connections, and
  // publishes; false (and nothing published) when there was none.
  bool stop(const std::string& device_id, std::uint16_t remote_port);
  // The same for every forward of one computer, published once.
  std::size_t stop_device(const std::string& device_id);

  std::vector<ForwardInfo> snapshot() const;
  std::optional<ForwardInfo> find(const std::string& device_id, std::uint16_t remote_port) const;

  // The entry key of web forwards of (device, port): made once from the
  // secure random source and reused by every later start, even after a stop.
  std::string web_key(const std::string& device_id, std::uint16_t remote_port);

 private:
  struct Entry {
    std::uint64_t id = 0;
    ForwardInfo info;
    Counter counter;
    std::vector<rt::JoinHandle<void>> tasks;  // listeners and connections
  };
  static void abort_all(std::vector<rt::JoinHandle<void>>& tasks);
  Entry* by_id(std::uint64_t id);

  Publish publish_;
  mutable std::mutex mu_;
  std::map<ForwardKey, Entry> entries_;
  std::uint64_t next_id_ = 0;

  std::mutex keys_mu_;
  std::map<ForwardKey, std::string> keys_;
};

}  // namespace tamba::core::forward
