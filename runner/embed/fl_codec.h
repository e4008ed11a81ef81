#pragma once
// The standard message codec and the standard method codec, byte for byte
// the wire format the user interface's engine speaks: one tag byte per value,
// sizes in one, three or five bytes, numbers in host byte order, and typed
// lists and doubles aligned to their element size from the buffer start.

#include <glib-object.h>

#include "runner/embed/fl_value.h"

#define FL_MESSAGE_CODEC_ERROR fl_message_codec_error_quark()

enum FlMessageCodecError {
  FL_MESSAGE_CODEC_ERROR_FAILED,
  FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA,
  FL_MESSAGE_CODEC_ERROR_ADDITIONAL_DATA,
  FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE,
};

GQuark fl_message_codec_error_quark();

// One value as a whole message; decoding refuses bytes left over.
GBytes* fl_standard_message_codec_encode_message(FlValue* value);
FlValue* fl_standard_message_codec_decode_message(GBytes* message, GError** error);

// One value inside a larger buffer; alignment counts from the buffer start.
void fl_standard_message_codec_write_value(GByteArray* buffer, FlValue* value);
FlValue* fl_standard_message_codec_read_value(GBytes* buffer, size_t* offset, GError** error);

G_DECLARE_DERIVABLE_TYPE(FlMethodCodec, fl_method_codec, FL, METHOD_CODEC, GObject)

struct _FlMethodCodecClass {
  GObjectClass parent_class;

  GBytes* (*encode_method_call)(FlMethodCodec* codec, const gchar* name, FlValue* args);
  gboolean (*decode_method_call)(FlMethodCodec* codec, GBytes* message, gchar** name,
                                 FlValue** args, GError** error);
  GBytes* (*encode_success_envelope)(FlMethodCodec* codec, FlValue* result);
  GBytes* (*encode_error_envelope)(FlMethodCodec* codec, const gchar* code, const gchar* message,
                                   FlValue* details);
};

// A null `args`, `result` or `details` travels as the null value.
GBytes* fl_method_codec_encode_method_call(FlMethodCodec* codec, const gchar* name, FlValue* args);
gboolean fl_method_codec_decode_method_call(FlMethodCodec* codec, GBytes* message, gchar** name,
                                            FlValue** args, GError** error);
GBytes* fl_method_codec_encode_success_envelope(FlMethodCodec* codec, FlValue* result);
GBytes* fl_method_codec_encode_error_envelope(FlMethodCodec* codec, const gchar* code,
                                              const gchar* message, FlValue* details);

G_DECLARE_FINAL_TYPE(FlStandardMethodCodec, fl_standard_method_codec, FL, STANDARD_METHOD_CODEC,
                     FlMethodCodec)

FlStandardMethodCodec* fl_standard_method_codec_new();
