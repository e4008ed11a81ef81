// The transfer table: one entry per running upload or download, shared by
// the transfer tasks and the API under one mutex. Every change is published
// as a copy of the entry after the lock is released; an entry that stops
// running leaves the table with its last publication.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tamba-base/error.hpp"
#include "tamba-core/runtime/rt/runtime.hpp"
#include "tamba-core/session/calls/errors.hpp"

namespace tamba::core::transfer {

enum class TransferDirection : std::uint8_t { download = 0, upload = 1 };
enum class TransferState : std::uint8_t { running = 0, done = 1, failed = 2, cancelled = 3 };

struct TransferInfo {
  std::string device_id;
  std::string remote_path;
  std::string local_path;
  std::string error_message;
  std::string error_code;
  std::uint64_t id = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  TransferDirection direction = TransferDirection::download;
  TransferState state = TransferState::running;

  bool operator==(const TransferInfo&) const = default;
};

class TransferTable {
 public:
  // Called with each published copy (watchers and the transfers-changed
  // event), never under the table's lock.
  using Publish = std::function<void(const TransferInfo&)>;

  explicit TransferTable(Publish publish) : publish_(std::move(publish)) {}

  std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed) + 1; }

  void insert(TransferInfo info);
  // Keeps the task so that cancelling can abort it; a task that already
  // finished is let go.
  void attach_task(std::uint64_t id, rt::JoinHandle<void> task);

  // These do nothing once the id has left the table.
  void set_total(std::uint64_t id, std::uint64_t total);
  void set_done(std::uint64_t id, std::uint64_t done);
  void finish_upload(std::uint64_t id, const Result<std::string, calls::RemoteError>& stored_path);
  void finish_download(std::uint64_t id, const Result<void, calls::RemoteError>& result);
  // A download made its temporary file: cancelling deletes it from now on.
  // False when the entry has left the table; the file is then the
  // caller's to remove.
  bool hold_part(std::uint64_t id, std::filesystem::path part);
  // The temporary file became the local file.
  void release_part(std::uint64_t id);
  // Removes the entry, aborts its task, deletes the temporary file it holds
  // (never one the download did not make) and publishes it as cancelled.
  // False when there was no such entry.
  bool cancel(std::uint64_t id);

  std::vector<TransferInfo> list() const;

 private:
  struct Entry {
    TransferInfo info;
    std::optional<std::filesystem::path> part;
    rt::JoinHandle<void> task;
  };
  template <class F>
  void change(std::uint64_t id, F f);

  Publish publish_;
  std::atomic<std::uint64_t> next_id_{0};
  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace tamba::core::transfer
