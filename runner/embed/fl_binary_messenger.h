#pragma once
// The engine's binary messenger: named channels carrying byte messages
// between the runner and the user interface, each message with at most one
// response.
//
// With no user interface attached, messages go nowhere. A user interface is
// attached over a connected stream socket with this framing (numbers little
// endian):
//
//   frame   = length:u32 body[length]          (at most 64 MiB)
//   body    = kind:u8 id:u32 name_length:u16 name[name_length] payload
//   kind 1  start, runner to interface: payload is the standard-codec map
//           {"args": [text...], "plugins": [registrar name...]}
//   kind 2  message on channel `name`; id 0 asks for no response
//   kind 3  response to the message `id`; name is empty; an empty payload
//           means the channel has no handler or the method is unknown

#include <gio/gio.h>

G_DECLARE_FINAL_TYPE(FlBinaryMessenger, fl_binary_messenger, FL, BINARY_MESSENGER, GObject)
G_DECLARE_FINAL_TYPE(FlBinaryMessengerResponseHandle, fl_binary_messenger_response_handle, FL,
                     BINARY_MESSENGER_RESPONSE_HANDLE, GObject)

typedef void (*FlBinaryMessengerMessageHandler)(FlBinaryMessenger* messenger, const gchar* channel,
                                                GBytes* message,
                                                FlBinaryMessengerResponseHandle* response_handle,
                                                gpointer user_data);

// A null handler removes the channel's handler. Messages on a channel without
// a handler are answered with an empty response.
void fl_binary_messenger_set_message_handler_on_channel(FlBinaryMessenger* messenger,
                                                        const gchar* channel,
                                                        FlBinaryMessengerMessageHandler handler,
                                                        gpointer user_data,
                                                        GDestroyNotify destroy_notify);

// Each handle takes one response; a handle dropped unanswered sends an empty
// one, so the other side never waits forever. A null response is empty.
gboolean fl_binary_messenger_send_response(FlBinaryMessenger* messenger,
                                           FlBinaryMessengerResponseHandle* response_handle,
                                           GBytes* response, GError** error);

// Sends without asking for a response: the runner never awaits one.
void fl_binary_messenger_send_on_channel(FlBinaryMessenger* messenger, const gchar* channel,
                                         GBytes* message);

FlBinaryMessenger* fl_binary_messenger_new();

// Attaches the user interface over `fd`, a connected stream socket the
// messenger then owns; a previous link is closed.
void fl_binary_messenger_attach_fd(FlBinaryMessenger* messenger, int fd);
gboolean fl_binary_messenger_connect(FlBinaryMessenger* messenger, const gchar* socket_path,
                                     GError** error);
gboolean fl_binary_messenger_is_attached(FlBinaryMessenger* messenger);
void fl_binary_messenger_send_start(FlBinaryMessenger* messenger, GBytes* payload);
