/* The C types shared with the user interface's runtime: the message object
   handed to its post function, the synchronous reply, and the function
   types it registers. */
#ifndef TAMBA_FFI_BRIDGE_PLATFORM_H
#define TAMBA_FFI_BRIDGE_PLATFORM_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { BRIDGE_MESSAGE_BYTES = 1 };

/* One reply or stream item as a list of bytes. The bytes stay valid only
   for the duration of the post call; the receiver copies them. */
typedef struct BridgeMessage {
  int32_t type; /* BRIDGE_MESSAGE_BYTES */
  intptr_t length;
  uint8_t* bytes;
} BridgeMessage;

/* Posts a message to a port; false when the port is closed. */
typedef bool (*BridgePostFn)(int64_t port, BridgeMessage* message);

/* The reply of a synchronous call; released with bridge_free_wire_sync_sse. */
typedef struct BridgeSyncReply {
  uint8_t* ptr;
  int32_t len;
} BridgeSyncReply;

/* Called by the user interface when it shuts down. */
typedef void (*BridgeShutdownFn)(void);

#ifdef __cplusplus
}
#endif

#endif
