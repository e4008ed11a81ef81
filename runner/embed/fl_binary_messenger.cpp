/*
 * Carries named messages and their responses over one stream socket, driven by the GLib main loop.
 * Bytes that arrive are gathered in an inbox, cut into frames and handed to the handler registered
 * for the channel, together with a response handle; the handler answers through that handle, or
 * its release sends an empty response. Outgoing frames are written directly in the sending call.
 * The descriptor and its watch are set together when a link is attached and cleared when it
 * closes, after which sends are dropped until the next attachment.
 */
#include "runner/embed/fl_binary_messenger.h"

#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr uint8_t kStart = 1;
constexpr uint8_t kMessage = 2;
constexpr uint8_t kResponse = 3;
constexpr size_t kMaxFrame = 64u << 20;
// Kind, id and name length: the 7 bytes before the name in a body. The four-byte length in front
// of the body is not counted.
constexpr size_t kHeader = 1 + 4 + 2;

// Destroying the record runs `destroy`, so it is kept in a shared_ptr and not copied; a copy would
// release the user data twice.
struct Handler {
  FlBinaryMessengerMessageHandler fn = nullptr;
  gpointer user_data = nullptr;
  GDestroyNotify destroy = nullptr;
  ~Handler() {
    if (destroy != nullptr) destroy(user_data);
  }
};

// Held by pointer because GObject zeroes instance memory without running C++ constructors.
struct State {
  std::map<std::string, std::shared_ptr<Handler>> handlers;
  std::string inbox;
};

template <typename T>
void put_number(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T get_number(const char* data) {
  T value;
  memcpy(&value, data, sizeof value);
  return value;
}

}  // namespace

struct _FlBinaryMessenger {
  GObject parent_instance;
  int fd;
  guint watch;
  State* state;
};

// Holds a reference to the messenger, so an answer may come long after the handler returned; id 0
// means that none is wanted.
struct _FlBinaryMessengerResponseHandle {
  GObject parent_instance;
  FlBinaryMessenger* messenger;
  guint32 id;
  gboolean responded;
};

G_DEFINE_TYPE(FlBinaryMessenger, fl_binary_messenger, G_TYPE_OBJECT)
G_DEFINE_TYPE(FlBinaryMessengerResponseHandle, fl_binary_messenger_response_handle, G_TYPE_OBJECT)

namespace {

// May be called again on a closed link. The watch goes before the descriptor, so the main loop
// does not poll a closed one, and a half-received frame is thrown away so that it cannot run into
// the bytes of a later link.
void close_link(FlBinaryMessenger* self) {
  if (self->watch != 0) g_source_remove(self->watch);
  self->watch = 0;
  if (self->fd >= 0) close(self->fd);
  self->fd = -1;
  self->state->inbox.clear();
}

void send_frame(FlBinaryMessenger* self, uint8_t kind, guint32 id, const gchar* name,
                GBytes* payload) {
  if (self->fd < 0) return;
  size_t name_length = name == nullptr ? 0 : strlen(name);
  gsize payload_length = 0;
  const char* payload_data =
      payload == nullptr ? nullptr
                         : static_cast<const char*>(g_bytes_get_data(payload, &payload_length));
  if (name_length > 0xffff || kHeader + name_length + payload_length > kMaxFrame) {
    g_warning("Message on '%s' is too large for the user interface link", name ? name : "");
    return;
  }
  std::string frame;
  // For the channel "ab" and 3 payload bytes the length is 7 + 2 + 3 = 12, and 16 bytes are sent
  // in all.
  put_number(frame, static_cast<uint32_t>(kHeader + name_length + payload_length));
  put_number(frame, kind);
  put_number(frame, static_cast<uint32_t>(id));
  put_number(frame, static_cast<uint16_t>(name_length));
  frame.append(name == nullptr ? "" : name, name_length);
  if (payload_length > 0) frame.append(payload_data, payload_length);

  size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE, which by default ends
    // the process. A short send only moves `done` on.
    ssize_t n = send(self->fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      g_warning("The user interface link failed: %s", g_strerror(errno));
      // Part of the frame may be out already, and the other side could not find the start of the
      // next one, so the link is given up.
      close_link(self);
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void dispatch_message(FlBinaryMessenger* self, guint32 id, const std::string& channel,
                      GBytes* payload) {
  auto found = self->state->handlers.find(channel);
  if (found == self->state->handlers.end()) {
    if (id != 0) send_frame(self, kResponse, id, nullptr, nullptr);
    return;
  }
  // The handler may replace itself while it runs.
  std::shared_ptr<Handler> handler = found->second;
  FlBinaryMessengerResponseHandle* handle = FL_BINARY_MESSENGER_RESPONSE_HANDLE(
      g_object_new(fl_binary_messenger_response_handle_get_type(), nullptr));
  handle->messenger = FL_BINARY_MESSENGER(g_object_ref(self));
  handle->id = id;
  handler->fn(self, channel.c_str(), payload, handle, handler->user_data);
  // If the handler kept no reference and gave no answer, this disposes of the handle, which sends
  // the empty response. A handler that answers later must hold its own reference.
  g_object_unref(handle);
}

// Handles every complete frame in the inbox; false when the link must close.
bool drain_inbox(FlBinaryMessenger* self) {
  std::string& inbox = self->state->inbox;
  size_t used = 0;
  // The descriptor is tested first because a failed send in a handler closes the link and empties
  // the inbox, which leaves `used` beyond its size.
  while (self->fd >= 0 && inbox.size() - used >= 4) {
    uint32_t length = get_number<uint32_t>(inbox.data() + used);
    // Checked before the body is complete, so that a bad length is not waited for.
    if (length < kHeader || length > kMaxFrame) {
      g_warning("Malformed frame from the user interface (length %u)", length);
      return false;
    }
    if (inbox.size() - used - 4 < length) break;
    const char* body = inbox.data() + used + 4;
    uint8_t kind = static_cast<uint8_t>(body[0]);
    guint32 id = get_number<uint32_t>(body + 1);
    uint16_t name_length = get_number<uint16_t>(body + 5);
    // Without this test the payload size below, length minus header minus name, could wrap around.
    if (kHeader + name_length > length) {
      g_warning("Malformed frame from the user interface (name length %u)", name_length);
      return false;
    }
    // Name and payload are copied out, as a handler may cause the inbox to be cleared while they
    // are in use.
    std::string name(body + kHeader, name_length);
    g_autoptr(GBytes) payload =
        g_bytes_new(body + kHeader + name_length, length - kHeader - name_length);
    used += 4 + length;
    // Responses would answer messages sent with id 0, which want none.
    if (kind == kMessage) dispatch_message(self, id, name, payload);
  }
  if (self->fd >= 0) inbox.erase(0, used);
  return true;
}

gboolean on_readable(gint fd, GIOCondition, gpointer user_data) {
  FlBinaryMessenger* self = FL_BINARY_MESSENGER(user_data);
  char chunk[65536];
  // Does not block if the wake-up was for nothing. At most 64 KiB is taken per call; the watch
  // fires again while more is waiting.
  ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
    return G_SOURCE_CONTINUE;
  if (n <= 0) {
    // The watch is removed by returning; forget its id first.
    self->watch = 0;
    close_link(self);
    return G_SOURCE_REMOVE;
  }
  self->state->inbox.append(chunk, static_cast<size_t>(n));
  // A handler may drop the last other reference, and `self` is still read after the drain.
  g_object_ref(self);
  bool keep = drain_inbox(self);
  bool attached = self->fd == fd;
  if (!keep && attached) {
    self->watch = 0;
    close_link(self);
  }
  g_object_unref(self);
  return keep && attached ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

// Dispose can run more than once, so it closes and empties but leaves `state` for finalize to
// delete.
static void fl_binary_messenger_dispose(GObject* object) {
  FlBinaryMessenger* self = FL_BINARY_MESSENGER(object);
  close_link(self);
  self->state->handlers.clear();
  G_OBJECT_CLASS(fl_binary_messenger_parent_class)->dispose(object);
}

static void fl_binary_messenger_finalize(GObject* object) {
  FlBinaryMessenger* self = FL_BINARY_MESSENGER(object);
  delete self->state;
  G_OBJECT_CLASS(fl_binary_messenger_parent_class)->finalize(object);
}

static void fl_binary_messenger_class_init(FlBinaryMessengerClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_binary_messenger_dispose;
  G_OBJECT_CLASS(klass)->finalize = fl_binary_messenger_finalize;
}

static void fl_binary_messenger_init(FlBinaryMessenger* self) {
  // Zeroed memory would mean descriptor 0, which is a valid one.
  self->fd = -1;
  self->state = new State();
}

static void fl_binary_messenger_response_handle_dispose(GObject* object) {
  FlBinaryMessengerResponseHandle* self = FL_BINARY_MESSENGER_RESPONSE_HANDLE(object);
  // The flag and the cleared messenger keep a second dispose from sending another response.
  if (self->messenger != nullptr && !self->responded && self->id != 0) {
    self->responded = TRUE;
    send_frame(self->messenger, kResponse, self->id, nullptr, nullptr);
  }
  g_clear_object(&self->messenger);
  G_OBJECT_CLASS(fl_binary_messenger_response_handle_parent_class)->dispose(object);
}

static void fl_binary_messenger_response_handle_class_init(
    FlBinaryMessengerResponseHandleClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_binary_messenger_response_handle_dispose;
}

static void fl_binary_messenger_response_handle_init(FlBinaryMessengerResponseHandle*) {}

FlBinaryMessenger* fl_binary_messenger_new() {
  return FL_BINARY_MESSENGER(g_object_new(fl_binary_messenger_get_type(), nullptr));
}

void fl_binary_messenger_set_message_handler_on_channel(FlBinaryMessenger* self,
                                                        const gchar* channel,
                                                        FlBinaryMessengerMessageHandler handler,
                                                        gpointer user_data,
                                                        GDestroyNotify destroy_notify) {
  g_return_if_fail(FL_IS_BINARY_MESSENGER(self) && channel != nullptr);
  if (handler == nullptr) {
    self->state->handlers.erase(channel);
    // No record will own this user data, so it is released at once; the former handler's data goes
    // with its record.
    if (destroy_notify != nullptr) destroy_notify(user_data);
    return;
  }
  auto record = std::make_shared<Handler>();
  record->fn = handler;
  record->user_data = user_data;
  record->destroy = destroy_notify;
  self->state->handlers[channel] = std::move(record);
}

gboolean fl_binary_messenger_send_response(FlBinaryMessenger* self,
                                           FlBinaryMessengerResponseHandle* handle,
                                           GBytes* response, GError** error) {
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER(self), FALSE);
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER_RESPONSE_HANDLE(handle), FALSE);
  if (handle->responded) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "Message %u has already been answered",
                handle->id);
    return FALSE;
  }
  // Set even if the link is gone: TRUE means that the answer was accepted, not that it was
  // delivered.
  handle->responded = TRUE;
  // A message with id 0 asked for no response.
  if (handle->id != 0) send_frame(self, kResponse, handle->id, nullptr, response);
  return TRUE;
}

void fl_binary_messenger_send_on_channel(FlBinaryMessenger* self, const gchar* channel,
                                         GBytes* message) {
  g_return_if_fail(FL_IS_BINARY_MESSENGER(self) && channel != nullptr);
  send_frame(self, kMessage, 0, channel, message);
}

void fl_binary_messenger_attach_fd(FlBinaryMessenger* self, int fd) {
  g_return_if_fail(FL_IS_BINARY_MESSENGER(self) && fd >= 0);
  // `fd` must not be the descriptor now in use, as that one is closed first.
  close_link(self);
  self->fd = fd;
  // Hang-ups and errors also lead to on_readable, where recv reports them and the link is closed.
  // The watch holds no reference to the messenger; dispose removes it.
  self->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                              on_readable, self);
}

gboolean fl_binary_messenger_connect(FlBinaryMessenger* self, const gchar* socket_path,
                                     GError** error) {
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER(self) && socket_path != nullptr, FALSE);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing zero byte, hence `>=`; the strcpy below relies on this.
  if (strlen(socket_path) >= sizeof address.sun_path) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Socket path too long");
    return FALSE;
  }
  strcpy(address.sun_path, socket_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // close may change errno, so it is saved first. An earlier link stays attached when connecting
    // fails.
    int saved = errno;
    if (fd >= 0) close(fd);
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "%s", g_strerror(saved));
    return FALSE;
  }
  fl_binary_messenger_attach_fd(self, fd);
  return TRUE;
}

gboolean fl_binary_messenger_is_attached(FlBinaryMessenger* self) {
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER(self), FALSE);
  return self->fd >= 0;
}

void fl_binary_messenger_send_start(FlBinaryMessenger* self, GBytes* payload) {
  g_return_if_fail(FL_IS_BINARY_MESSENGER(self));
  send_frame(self, kStart, 0, nullptr, payload);
}
