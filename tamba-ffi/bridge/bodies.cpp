/*
 * Holds one atomic pointer per operation id: install_body swaps a new body in and body_slot reads
 * it without a lock, the release and acquire orders making the body's contents visible along with
 * the pointer.
 */
#include "tamba-ffi/bridge/bodies.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace tamba::ffi::bridge::detail {

namespace {

// Ids start at 1, hence the extra element. Constant initialisation has the slots ready before
// static registrations run.
constinit std::atomic<const void*> g_slots[kOpCount + 1] = {};

// Replaced bodies, kept so that a call still running one stays valid.
std::vector<const void*>& retired() {
  static auto* list = new std::vector<const void*>();
  return *list;
}
std::mutex& retired_lock() {
  static auto* m = new std::mutex();
  return *m;
}

}  // namespace

void install_body(std::int32_t id, const void* body) noexcept {
  if (id < 1 || id > kOpCount) return;
  const void* old = g_slots[id].exchange(body, std::memory_order_acq_rel);
  if (old) {
    std::lock_guard lock(retired_lock());
    retired().push_back(old);
  }
}

const void* body_slot(std::int32_t id) noexcept {
  if (id < 1 || id > kOpCount) return nullptr;
  return g_slots[id].load(std::memory_order_acquire);
}

}  // namespace tamba::ffi::bridge::detail
