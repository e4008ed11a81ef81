#pragma once
// Method channels: named channels on the binary messenger whose messages are
// method calls, encoded with a method codec, each answered once.

#include "runner/embed/fl_binary_messenger.h"
#include "runner/embed/fl_codec.h"

G_DECLARE_FINAL_TYPE(FlMethodChannel, fl_method_channel, FL, METHOD_CHANNEL, GObject)
G_DECLARE_FINAL_TYPE(FlMethodCall, fl_method_call, FL, METHOD_CALL, GObject)

typedef void (*FlMethodChannelMethodCallHandler)(FlMethodChannel* channel,
                                                 FlMethodCall* method_call, gpointer user_data);

FlMethodChannel* fl_method_channel_new(FlBinaryMessenger* messenger, const gchar* name,
                                       FlMethodCodec* codec);

// A null handler removes it; calls then get an empty (not implemented) answer.
void fl_method_channel_set_method_call_handler(FlMethodChannel* channel,
                                               FlMethodChannelMethodCallHandler handler,
                                               gpointer user_data, GDestroyNotify destroy_notify);

// Sends a call without awaiting its answer; a null `args` is the null value.
void fl_method_channel_invoke_method(FlMethodChannel* channel, const gchar* method, FlValue* args);

const gchar* fl_method_call_get_name(FlMethodCall* method_call);
FlValue* fl_method_call_get_args(FlMethodCall* method_call);

gboolean fl_method_call_respond_success(FlMethodCall* method_call, FlValue* result, GError** error);
gboolean fl_method_call_respond_error(FlMethodCall* method_call, const gchar* code,
                                      const gchar* message, FlValue* details, GError** error);
gboolean fl_method_call_respond_not_implemented(FlMethodCall* method_call, GError** error);
