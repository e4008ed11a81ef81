/*
 * Holds running entries only, so finishing and cancelling compete for an entry under the lock:
 * whichever takes it out publishes the end, and the other finds nothing. Publishing without the
 * lock lets the callback call back into the table.
 */
#include "tamba-core/session/transfer/table.hpp"

#include <system_error>

namespace tamba::core::transfer {

template <class F>
void TransferTable::change(std::uint64_t id, F f) {
  std::optional<TransferInfo> copy;
  // Declared outside the locked block, so a finished entry's task handle is destroyed after the
  // mutex is free.
  Entry leaving;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.info.state != TransferState::running) return;
    f(it->second.info);
    copy = it->second.info;
    if (copy->state != TransferState::running) {
      leaving = std::move(it->second);
      entries_.erase(it);
    }
  }
  publish_(*copy);
}

void TransferTable::insert(TransferInfo info) {
  info.state = TransferState::running;
  // Taken before the move; once unlocked, the stored entry may already have changed.
  const TransferInfo copy = info;
  {
    std::lock_guard lk(mu_);
    entries_.insert_or_assign(info.id, Entry{std::move(info), std::nullopt, {}});
  }
  publish_(copy);
}

void TransferTable::attach_task(std::uint64_t id, rt::JoinHandle<void> task) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.task = std::move(task);
}

bool TransferTable::hold_part(std::uint64_t id, std::filesystem::path part) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  it->second.part = std::move(part);
  return true;
}

void TransferTable::release_part(std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  // From here on a cancel no longer deletes anything at that path.
  if (it != entries_.end()) it->second.part.reset();
}

void TransferTable::set_total(std::uint64_t id, std::uint64_t total) {
  change(id, [&](TransferInfo& t) { t.total = total; });
}

void TransferTable::set_done(std::uint64_t id, std::uint64_t done) {
  change(id, [&](TransferInfo& t) { t.done = done; });
}

namespace {
void fail(TransferInfo& t, const calls::RemoteError& e) {
  t.state = TransferState::failed;
  t.error_message = e.message;
  t.error_code = e.code;
}
}  // namespace

void TransferTable::finish_upload(std::uint64_t id,
                                  const Result<std::string, calls::RemoteError>& stored_path) {
  change(id, [&](TransferInfo& t) {
    if (!stored_path) return fail(t, stored_path.error());
    t.state = TransferState::done;
    // Progress is paced, so the last reported value may lie below the total.
    t.done = t.total;
    t.remote_path = *stored_path;
  });
}

void TransferTable::finish_download(std::uint64_t id,
                                    const Result<void, calls::RemoteError>& result) {
  change(id, [&](TransferInfo& t) {
    if (!result) return fail(t, result.error());
    // `done` is left alone: the download task sets it before finishing.
    t.state = TransferState::done;
  });
}

bool TransferTable::cancel(std::uint64_t id) {
  Entry e;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    // Taken out before the abort, so a finish arriving from the task meanwhile does nothing, and
    // the file is removed without holding the lock.
    e = std::move(it->second);
    entries_.erase(it);
  }
  e.task.abort();
  if (e.part) {
    std::error_code ignored;
    // A file that is already gone or cannot be deleted does not stop the cancel.
    std::filesystem::remove(*e.part, ignored);
  }
  e.info.state = TransferState::cancelled;
  e.info.error_message = "cancelled";
  publish_(e.info);
  return true;
}

std::vector<TransferInfo> TransferTable::list() const {
  std::lock_guard lk(mu_);
  std::vector<TransferInfo> out;
  out.reserve(entries_.size());
  // The map is ordered by id, so the copies come in the order the ids were given out.
  for (const auto& [id, e] : entries_) out.push_back(e.info);
  return out;
}

}  // namespace tamba::core::transfer
