// The C entry points of the call bridge. None lets a failure escape.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "tamba-ffi/bridge/dispatch.hpp"
#include "tamba-ffi/bridge/handler.hpp"
#include "tamba-ffi/bridge/platform.h"
#include "tamba-ffi/bridge/ports.hpp"

#define BRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<void*> g_dart_api{nullptr};

// An opaque user-interface object held for a later decode.
struct OpaqueBox {
  void* handle;
  std::int64_t port;
};

void noop_shutdown() {}

}  // namespace

BRIDGE_EXPORT BridgeSyncReply bridge_dispatch_sync(std::int32_t id, std::uint8_t* ptr,
                                                   std::int32_t capacity,
                                                   std::int32_t length) noexcept {
  return tamba::ffi::bridge::dispatch_sync(id, ptr, capacity, length);
}

BRIDGE_EXPORT void bridge_dispatch_primary(std::int32_t id, std::int64_t port, std::uint8_t* ptr,
                                           std::int32_t capacity, std::int32_t length) noexcept {
  tamba::ffi::bridge::dispatch_primary(id, port, ptr, capacity, length);
}

BRIDGE_EXPORT std::int32_t bridge_content_hash(void) noexcept {
  return static_cast<std::int32_t>(0xC7E0DAE7u);
}

BRIDGE_EXPORT void bridge_deliver_dart_fn_output(std::int32_t call_id, std::uint8_t* ptr,
                                                 std::int32_t capacity,
                                                 std::int32_t length) noexcept {
  try {
    std::vector<std::uint8_t> out;
    if (ptr && length > 0 && capacity >= length) out.assign(ptr, ptr + length);
    std::free(ptr);
    ptr = nullptr;
    tamba::ffi::bridge::Handler::get().deliver(call_id, std::move(out));
  } catch (...) {
    std::free(ptr);
  }
}

// Argument buffers: zero-filled, released with free(). A negative length
// allocates nothing.
BRIDGE_EXPORT std::uint8_t* bridge_vec_u8_new(std::int32_t length) noexcept {
  if (length < 0) return nullptr;
  auto* p = static_cast<std::uint8_t*>(std::calloc(length > 0 ? length : 1, 1));
  if (!p) std::abort();
  return p;
}

BRIDGE_EXPORT std::uint8_t* bridge_vec_u8_resize(std::uint8_t* ptr, std::int32_t old_length,
                                                 std::int32_t new_length) noexcept {
  if (old_length < 0 || new_length < 0) return nullptr;  // the old buffer stays as it is
  auto* p = static_cast<std::uint8_t*>(std::realloc(ptr, new_length > 0 ? new_length : 1));
  if (!p) std::abort();
  if (new_length > old_length) std::memset(p + old_length, 0, new_length - old_length);
  return p;
}

BRIDGE_EXPORT void bridge_vec_u8_free(std::uint8_t* ptr, std::int32_t /*length*/) noexcept {
  std::free(ptr);
}

BRIDGE_EXPORT void bridge_free_wire_sync_sse(std::uint8_t* ptr, std::int32_t /*length*/) noexcept {
  std::free(ptr);
}

BRIDGE_EXPORT void bridge_free_wire_sync_dco(BridgeMessage message) noexcept {
  if (message.type == BRIDGE_MESSAGE_BYTES) std::free(message.bytes);
}

BRIDGE_EXPORT void bridge_store_post_cobject(BridgePostFn post) noexcept {
  tamba::ffi::bridge::store_post(post);
}

BRIDGE_EXPORT std::intptr_t bridge_init_dart_api(void* data) noexcept {
  g_dart_api.store(data);
  return 0;
}

BRIDGE_EXPORT BridgeShutdownFn bridge_create_shutdown_callback(void) noexcept {
  return &noop_shutdown;
}

BRIDGE_EXPORT const void* bridge_dart_opaque_encode(void* handle, std::int64_t port) noexcept {
  return new (std::nothrow) OpaqueBox{handle, port};
}

BRIDGE_EXPORT void bridge_dart_opaque_drop_handle(std::uintptr_t ptr) noexcept {
  delete reinterpret_cast<OpaqueBox*>(ptr);
}

BRIDGE_EXPORT void* bridge_dart_opaque_decode(std::uintptr_t ptr) noexcept {
  return ptr ? reinterpret_cast<OpaqueBox*>(ptr)->handle : nullptr;
}

// Buffers handed to the user interface without a copy are allocated with
// malloc and come back here.
#define ZERO_COPY_RELEASE(SUFFIX, T)                                                          \
  BRIDGE_EXPORT void bridge_free_zero_copy_buffer_##SUFFIX(T* ptr, std::uintptr_t) noexcept { \
    std::free(ptr);                                                                           \
  }
ZERO_COPY_RELEASE(u8, std::uint8_t)
ZERO_COPY_RELEASE(u16, std::uint16_t)
ZERO_COPY_RELEASE(u32, std::uint32_t)
ZERO_COPY_RELEASE(u64, std::uint64_t)
ZERO_COPY_RELEASE(i8, std::int8_t)
ZERO_COPY_RELEASE(i16, std::int16_t)
ZERO_COPY_RELEASE(i32, std::int32_t)
ZERO_COPY_RELEASE(i64, std::int64_t)
ZERO_COPY_RELEASE(f32, float)
ZERO_COPY_RELEASE(f64, double)
#undef ZERO_COPY_RELEASE
