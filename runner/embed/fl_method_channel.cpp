#include "runner/embed/fl_method_channel.h"

struct _FlMethodChannel {
  GObject parent_instance;
  FlBinaryMessenger* messenger;
  gchar* name;
  FlMethodCodec* codec;
  FlMethodChannelMethodCallHandler handler;
  gpointer handler_data;
  GDestroyNotify handler_destroy;
};

struct _FlMethodCall {
  GObject parent_instance;
  gchar* name;
  FlValue* args;
  FlMethodChannel* channel;
  FlBinaryMessengerResponseHandle* response_handle;
};

G_DEFINE_TYPE(FlMethodChannel, fl_method_channel, G_TYPE_OBJECT)
G_DEFINE_TYPE(FlMethodCall, fl_method_call, G_TYPE_OBJECT)

namespace {

void clear_handler(FlMethodChannel* self) {
  GDestroyNotify destroy = self->handler_destroy;
  gpointer data = self->handler_data;
  self->handler = nullptr;
  self->handler_data = nullptr;
  self->handler_destroy = nullptr;
  if (destroy != nullptr) destroy(data);
}

void message_cb(FlBinaryMessenger* messenger, const gchar*, GBytes* message,
                FlBinaryMessengerResponseHandle* response_handle, gpointer user_data) {
  FlMethodChannel* self = FL_METHOD_CHANNEL(user_data);
  g_autofree gchar* name = nullptr;
  g_autoptr(FlValue) args = nullptr;
  g_autoptr(GError) error = nullptr;
  if (self->handler == nullptr ||
      !fl_method_codec_decode_method_call(self->codec, message, &name, &args, &error)) {
    if (error != nullptr)
      g_warning("Failed to decode a call on '%s': %s", self->name, error->message);
    fl_binary_messenger_send_response(messenger, response_handle, nullptr, nullptr);
    return;
  }
  FlMethodCall* call = FL_METHOD_CALL(g_object_new(fl_method_call_get_type(), nullptr));
  call->name = g_steal_pointer(&name);
  call->args = fl_value_ref(args);
  call->channel = FL_METHOD_CHANNEL(g_object_ref(self));
  call->response_handle = FL_BINARY_MESSENGER_RESPONSE_HANDLE(g_object_ref(response_handle));
  self->handler(self, call, self->handler_data);
  g_object_unref(call);
}

gboolean respond(FlMethodCall* call, GBytes* response, GError** error) {
  return fl_binary_messenger_send_response(call->channel->messenger, call->response_handle,
                                           response, error);
}

}  // namespace

static void fl_method_channel_dispose(GObject* object) {
  FlMethodChannel* self = FL_METHOD_CHANNEL(object);
  if (self->messenger != nullptr && self->handler != nullptr) {
    fl_binary_messenger_set_message_handler_on_channel(self->messenger, self->name, nullptr,
                                                       nullptr, nullptr);
  }
  clear_handler(self);
  g_clear_object(&self->messenger);
  g_clear_object(&self->codec);
  G_OBJECT_CLASS(fl_method_channel_parent_class)->dispose(object);
}

static void fl_method_channel_finalize(GObject* object) {
  g_free(FL_METHOD_CHANNEL(object)->name);
  G_OBJECT_CLASS(fl_method_channel_parent_class)->finalize(object);
}

static void fl_method_channel_class_init(FlMethodChannelClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_method_channel_dispose;
  G_OBJECT_CLASS(klass)->finalize = fl_method_channel_finalize;
}

static void fl_method_channel_init(FlMethodChannel*) {}

static void fl_method_call_dispose(GObject* object) {
  FlMethodCall* self = FL_METHOD_CALL(object);
  // Dropping the handle unanswered sends the empty answer.
  g_clear_object(&self->response_handle);
  g_clear_object(&self->channel);
  g_clear_pointer(&self->args, fl_value_unref);
  G_OBJECT_CLASS(fl_method_call_parent_class)->dispose(object);
}

static void fl_method_call_finalize(GObject* object) {
  g_free(FL_METHOD_CALL(object)->name);
  G_OBJECT_CLASS(fl_method_call_parent_class)->finalize(object);
}

static void fl_method_call_class_init(FlMethodCallClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_method_call_dispose;
  G_OBJECT_CLASS(klass)->finalize = fl_method_call_finalize;
}

static void fl_method_call_init(FlMethodCall*) {}

FlMethodChannel* fl_method_channel_new(FlBinaryMessenger* messenger, const gchar* name,
                                       FlMethodCodec* codec) {
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER(messenger), nullptr);
  g_return_val_if_fail(name != nullptr && FL_IS_METHOD_CODEC(codec), nullptr);
  FlMethodChannel* self = FL_METHOD_CHANNEL(g_object_new(fl_method_channel_get_type(), nullptr));
  self->messenger = FL_BINARY_MESSENGER(g_object_ref(messenger));
  self->name = g_strdup(name);
  self->codec = FL_METHOD_CODEC(g_object_ref(codec));
  return self;
}

void fl_method_channel_set_method_call_handler(FlMethodChannel* self,
                                               FlMethodChannelMethodCallHandler handler,
                                               gpointer user_data, GDestroyNotify destroy_notify) {
  g_return_if_fail(FL_IS_METHOD_CHANNEL(self));
  clear_handler(self);
  self->handler = handler;
  self->handler_data = user_data;
  self->handler_destroy = destroy_notify;
  // The messenger holds the channel only weakly: the channel's owner decides
  // its life, and its dispose removes this handler.
  if (handler != nullptr) {
    fl_binary_messenger_set_message_handler_on_channel(self->messenger, self->name, message_cb,
                                                       self, nullptr);
  } else {
    fl_binary_messenger_set_message_handler_on_channel(self->messenger, self->name, nullptr,
                                                       nullptr, nullptr);
  }
}

void fl_method_channel_invoke_method(FlMethodChannel* self, const gchar* method, FlValue* args) {
  g_return_if_fail(FL_IS_METHOD_CHANNEL(self) && method != nullptr);
  g_autoptr(GBytes) message = fl_method_codec_encode_method_call(self->codec, method, args);
  fl_binary_messenger_send_on_channel(self->messenger, self->name, message);
}

const gchar* fl_method_call_get_name(FlMethodCall* self) {
  g_return_val_if_fail(FL_IS_METHOD_CALL(self), nullptr);
  return self->name;
}

FlValue* fl_method_call_get_args(FlMethodCall* self) {
  g_return_val_if_fail(FL_IS_METHOD_CALL(self), nullptr);
  return self->args;
}

gboolean fl_method_call_respond_success(FlMethodCall* self, FlValue* result, GError** error) {
  g_return_val_if_fail(FL_IS_METHOD_CALL(self), FALSE);
  g_autoptr(GBytes) response =
      fl_method_codec_encode_success_envelope(self->channel->codec, result);
  return respond(self, response, error);
}

gboolean fl_method_call_respond_error(FlMethodCall* self, const gchar* code, const gchar* message,
                                      FlValue* details, GError** error) {
  g_return_val_if_fail(FL_IS_METHOD_CALL(self), FALSE);
  g_autoptr(GBytes) response =
      fl_method_codec_encode_error_envelope(self->channel->codec, code, message, details);
  return respond(self, response, error);
}

gboolean fl_method_call_respond_not_implemented(FlMethodCall* self, GError** error) {
  g_return_val_if_fail(FL_IS_METHOD_CALL(self), FALSE);
  return respond(self, nullptr, error);
}
