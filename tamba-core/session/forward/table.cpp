/*
 * Holds the forwards, their task handles and the web entry keys. A change edits the map under the
 * mutex and moves out the handles it must end; aborting and publishing follow once the lock is
 * released. Tasks name their forward by id, so a late report from a replaced forward cannot reach
 * its successor. Keys sit in a map and under a mutex of their own.
 */
#include "tamba-core/session/forward/table.hpp"

#include <algorithm>

#include "tamba-core/session/door/gate.hpp"

namespace tamba::core::forward {

void ForwardTable::abort_all(std::vector<rt::JoinHandle<void>>& tasks) {
  for (const auto& t : tasks) t.abort();
  tasks.clear();
}

// The caller must hold mu_, and the pointer is good only while it does. The map is keyed by device
// and port, so an id takes a scan.
ForwardTable::Entry* ForwardTable::by_id(std::uint64_t id) {
  for (auto& [key, e] : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

std::uint64_t ForwardTable::insert(std::string device_id, std::uint16_t remote_port,
                                   std::uint16_t local_port, std::string key, Counter counter) {
  std::vector<rt::JoinHandle<void>> replaced;
  std::uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    // Ids start at 1 and are not reused when an entry is replaced, so the default 0 names no
    // forward.
    id = ++next_id_;
    Entry e;
    e.id = id;
    e.info.device_id = device_id;
    e.info.remote_port = remote_port;
    e.info.local_port = local_port;
    e.info.key = std::move(key);
    // snapshot and find read through the counter without a check, so a null one is replaced by a
    // fresh zero.
    e.counter = counter ? std::move(counter) : std::make_shared<std::atomic<std::uint32_t>>(0);
    auto [it, fresh] = entries_.try_emplace({std::move(device_id), remote_port});
    // The old handles are taken out before the entry is overwritten, so that they can still be
    // aborted below.
    if (!fresh) replaced = std::move(it->second.tasks);
    it->second = std::move(e);
  }
  abort_all(replaced);
  notify();
  return id;
}

void ForwardTable::attach_task(std::uint64_t forward_id, rt::JoinHandle<void> task) {
  {
    std::lock_guard lk(mu_);
    if (Entry* e = by_id(forward_id)) {
      // Connections that have ended are let go, so the list stays as long
      // as the tasks that run.
      std::erase_if(e->tasks, [](const rt::JoinHandle<void>& t) { return t.is_finished(); });
      e->tasks.push_back(std::move(task));
      return;
    }
  }
  // Reached only when the id is gone, for example when a stop came between insert and this call.
  task.abort();
}

void ForwardTable::set_error(std::uint64_t forward_id,
                             const std::optional<calls::RemoteError>& error) {
  {
    std::lock_guard lk(mu_);
    Entry* e = by_id(forward_id);
    if (!e) return;
    e->info.error_code = error ? error->code : std::string();
    e->info.error_message = error ? error->message : std::string();
  }
  notify();
}

void ForwardTable::notify() const {
  // snapshot locks mu_ itself and the mutex is not recursive, so callers must have released it.
  if (publish_) publish_(snapshot());
}

bool ForwardTable::stop(const std::string& device_id, std::uint16_t remote_port) {
  std::vector<rt::JoinHandle<void>> tasks;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find({device_id, remote_port});
    if (it == entries_.end()) return false;
    tasks = std::move(it->second.tasks);
    entries_.erase(it);
  }
  abort_all(tasks);
  notify();
  return true;
}

std::size_t ForwardTable::stop_device(const std::string& device_id) {
  std::vector<rt::JoinHandle<void>> tasks;
  std::size_t removed = 0;
  {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->first.first != device_id) {
        ++it;
        continue;
      }
      // Handles of all matching forwards are gathered first, so one abort pass and one publish
      // cover them.
      for (auto& t : it->second.tasks) tasks.push_back(std::move(t));
      it = entries_.erase(it);
      ++removed;
    }
  }
  if (removed == 0) return 0;
  abort_all(tasks);
  notify();
  return removed;
}

std::vector<ForwardInfo> ForwardTable::snapshot() const {
  std::vector<ForwardInfo> out;
  std::lock_guard lk(mu_);
  out.reserve(entries_.size());
  // The map's order is the list's: device id in byte order, then port.
  for (const auto& [key, e] : entries_) {
    out.push_back(e.info);
    // The stored row's own count stays at zero; the live number is read from the shared atomic for
    // each copy.
    out.back().connections = e.counter->load();
  }
  return out;
}

std::optional<ForwardInfo> ForwardTable::find(const std::string& device_id,
                                              std::uint16_t remote_port) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find({device_id, remote_port});
  if (it == entries_.end()) return std::nullopt;
  ForwardInfo info = it->second.info;
  info.connections = it->second.counter->load();
  return info;
}

// The key is made under the lock, so two starts at once for the same pair get the same one.
std::string ForwardTable::web_key(const std::string& device_id, std::uint16_t remote_port) {
  std::lock_guard lk(keys_mu_);
  auto [it, fresh] = keys_.try_emplace({device_id, remote_port});
  if (fresh) it->second = door::door_new_key();
  return it->second;
}

}  // namespace tamba::core::forward
