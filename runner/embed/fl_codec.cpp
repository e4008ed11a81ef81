/*
 * Turns values into the bytes of the standard message codec and back, and builds method calls and
 * result envelopes from them. Writing appends tagged values to a growing byte array, recursing
 * into lists and maps; reading walks a byte block with an offset that the caller keeps, so several
 * values can be read in a row. Padding is counted from the start of the message on both sides, so
 * calls and envelopes write their values straight into the final buffer. The method codec type
 * passes its calls through a class table that the standard codec fills.
 */
#include "runner/embed/fl_codec.h"

#include <cstring>
#include <limits>
#include <vector>

G_DEFINE_QUARK(fl_message_codec_error_quark, fl_message_codec_error)

namespace {

// These numbers are the wire format and cannot be changed alone. 5 has no entry, so Reader::value
// refuses it.
enum Tag : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

void put(GByteArray* buffer, const void* data, size_t length) {
  if (length > 0) g_byte_array_append(buffer, static_cast<const guint8*>(data), length);
}

void put_byte(GByteArray* buffer, uint8_t byte) { put(buffer, &byte, 1); }

template <typename T>
void put_number(GByteArray* buffer, T value) {
  put(buffer, &value, sizeof value);
}

// One byte up to 253; 254 and 255 announce a 16-bit or 32-bit size. 200 is written as 200, 300 as
// 254 followed by 44 and 1 on a little-endian host, and 70000 as 255 followed by four bytes.
void put_size(GByteArray* buffer, size_t size) {
  if (size < 254) {
    put_byte(buffer, static_cast<uint8_t>(size));
  } else if (size <= 0xffff) {
    put_byte(buffer, 254);
    put_number(buffer, static_cast<uint16_t>(size));
  } else {
    put_byte(buffer, 255);
    put_number(buffer, static_cast<uint32_t>(size));
  }
}

// Pads with zeros up to a multiple of `alignment`, counted from the start of the buffer: at length
// 2 an alignment of 8 adds 6 bytes.
void put_alignment(GByteArray* buffer, size_t alignment) {
  while (buffer->len % alignment != 0) put_byte(buffer, 0);
}

// Two 32-bit numbers at the start of a buffer take a tag, a size byte, 2 bytes of padding and 8
// bytes of data, 12 in all. The size counts elements, not bytes.
template <typename T>
void put_typed_list(GByteArray* buffer, Tag tag, const T* data, size_t length) {
  put_byte(buffer, tag);
  put_size(buffer, length);
  put_alignment(buffer, sizeof(T));
  put(buffer, data, length * sizeof(T));
}

// Reads from borrowed bytes. `*offset` belongs to the caller and does not pass `size`; after a
// failure it may stand in the middle of a value. A failed read gives false or a null pointer and
// reports through `error`, while an encoded null is a value of its own.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t* offset;
  GError** error;

  bool out_of_data() {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA,
                "Unexpected end of data at offset %zu", *offset);
    return false;
  }

  // Subtracting keeps a huge length from overflowing, as `*offset + length` could. It needs
  // `*offset <= size`, which fl_standard_message_codec_read_value checks at the start.
  bool need(size_t length) { return size - *offset >= length ? true : out_of_data(); }

  bool get(void* out, size_t length) {
    if (!need(length)) return false;
    if (length > 0) memcpy(out, data + *offset, length);
    *offset += length;
    return true;
  }

  template <typename T>
  bool get_number(T* out) {
    return get(out, sizeof(T));
  }

  // The reverse of put_size, except that a small number in a wide field is accepted too.
  bool get_size(size_t* out) {
    uint8_t first;
    if (!get_number(&first)) return false;
    if (first < 254) {
      *out = first;
    } else if (first == 254) {
      uint16_t v;
      if (!get_number(&v)) return false;
      *out = v;
    } else {
      uint32_t v;
      if (!get_number(&v)) return false;
      *out = v;
    }
    return true;
  }

  bool align(size_t alignment) {
    // The outer remainder turns a full step into none: offset 8 with alignment 8 gives 0, offset 2
    // gives 6.
    size_t pad = (alignment - *offset % alignment) % alignment;
    if (!need(pad)) return false;
    *offset += pad;
    return true;
  }

  // Elements follow the size and the alignment; the count is checked
  // against what is left before anything is allocated.
  template <typename T>
  FlValue* typed_list(FlValue* (*make)(const T*, size_t)) {
    size_t length;
    if (!get_size(&length) || !align(sizeof(T))) return nullptr;
    // Divides instead of multiplying, so a large count cannot overflow the product.
    if ((size - *offset) / sizeof(T) < length) {
      out_of_data();
      return nullptr;
    }
    // The buffer itself need not be aligned in memory; copy before use.
    std::vector<T> elements(length);
    if (length > 0) memcpy(elements.data(), data + *offset, length * sizeof(T));
    *offset += length * sizeof(T);
    // `elements` ends with this call, so `make` has to copy what it is given.
    return make(elements.data(), length);
  }

  FlValue* value() {
    uint8_t tag;
    if (!get_number(&tag)) return nullptr;
    switch (tag) {
      case kNull:
        return fl_value_new_null();
      case kTrue:
        return fl_value_new_bool(true);
      case kFalse:
        return fl_value_new_bool(false);
      // Both integer widths give the same kind of value; the width on the wire is not kept.
      case kInt32: {
        int32_t v;
        return get_number(&v) ? fl_value_new_int(v) : nullptr;
      }
      case kInt64: {
        int64_t v;
        return get_number(&v) ? fl_value_new_int(v) : nullptr;
      }
      case kFloat64: {
        double v;
        if (!align(8) || !get_number(&v)) return nullptr;
        return fl_value_new_float(v);
      }
      case kString: {
        size_t length;
        // Checked first, since the string is made straight from the input, whose text has a length
        // but no closing zero byte.
        if (!get_size(&length) || !need(length)) return nullptr;
        FlValue* v =
            fl_value_new_string_sized(reinterpret_cast<const gchar*>(data + *offset), length);
        *offset += length;
        return v;
      }
      case kUint8List:
        return typed_list<uint8_t>(fl_value_new_uint8_list);
      case kInt32List:
        return typed_list<int32_t>(fl_value_new_int32_list);
      case kInt64List:
        return typed_list<int64_t>(fl_value_new_int64_list);
      case kFloat64List:
        return typed_list<double>(fl_value_new_float_list);
      case kFloat32List:
        return typed_list<float>(fl_value_new_float32_list);
      case kList: {
        size_t length;
        if (!get_size(&length)) return nullptr;
        g_autoptr(FlValue) list = fl_value_new_list();
        // Nothing is reserved for the count: each element takes at least a tag byte, so a count
        // beyond the data ends with an error when the bytes run out.
        for (size_t i = 0; i < length; i++) {
          FlValue* child = value();
          // Returning here releases the list together with the elements read so far.
          if (child == nullptr) return nullptr;
          fl_value_append_take(list, child);
        }
        return fl_value_ref(list);
      }
      case kMap: {
        size_t length;
        if (!get_size(&length)) return nullptr;
        g_autoptr(FlValue) map = fl_value_new_map();
        for (size_t i = 0; i < length; i++) {
          // Key and value are both complete values, so a key can have a type other than string.
          g_autoptr(FlValue) key = value();
          if (key == nullptr) return nullptr;
          g_autoptr(FlValue) v = value();
          if (v == nullptr) return nullptr;
          fl_value_set(map, key, v);
        }
        return fl_value_ref(map);
      }
      default:
        g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE,
                    "Unexpected standard codec type %02x at offset %zu", tag, *offset - 1);
        return nullptr;
    }
  }
};

// Decides the tag: 2147483647 goes out as kInt32 in 5 bytes, 2147483648 as kInt64 in 9.
bool fits_int32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace

// Appends to `buffer`, which has to begin where the message begins, or the padding would not fit
// what the reader expects. A null pointer is written like a null value.
void fl_standard_message_codec_write_value(GByteArray* buffer, FlValue* value) {
  if (value == nullptr) {
    put_byte(buffer, kNull);
    return;
  }
  size_t length = fl_value_get_length(value);
  switch (fl_value_get_type(value)) {
    case FL_VALUE_TYPE_NULL:
      put_byte(buffer, kNull);
      break;
    case FL_VALUE_TYPE_BOOL:
      put_byte(buffer, fl_value_get_bool(value) ? kTrue : kFalse);
      break;
    case FL_VALUE_TYPE_INT: {
      int64_t v = fl_value_get_int(value);
      if (fits_int32(v)) {
        put_byte(buffer, kInt32);
        put_number(buffer, static_cast<int32_t>(v));
      } else {
        put_byte(buffer, kInt64);
        put_number(buffer, v);
      }
      break;
    }
    case FL_VALUE_TYPE_FLOAT:
      put_byte(buffer, kFloat64);
      // Behind an envelope byte the tag lies at 1, 6 zeros follow and the number starts at 8.
      put_alignment(buffer, 8);
      put_number(buffer, fl_value_get_float(value));
      break;
    case FL_VALUE_TYPE_STRING:
      put_byte(buffer, kString);
      put_size(buffer, length);
      put(buffer, fl_value_get_string(value), length);
      break;
    case FL_VALUE_TYPE_UINT8_LIST:
      put_byte(buffer, kUint8List);
      put_size(buffer, length);
      put(buffer, fl_value_get_uint8_list(value), length);
      break;
    case FL_VALUE_TYPE_INT32_LIST:
      put_typed_list(buffer, kInt32List, fl_value_get_int32_list(value), length);
      break;
    case FL_VALUE_TYPE_INT64_LIST:
      put_typed_list(buffer, kInt64List, fl_value_get_int64_list(value), length);
      break;
    case FL_VALUE_TYPE_FLOAT_LIST:
      put_typed_list(buffer, kFloat64List, fl_value_get_float_list(value), length);
      break;
    case FL_VALUE_TYPE_FLOAT32_LIST:
      put_typed_list(buffer, kFloat32List, fl_value_get_float32_list(value), length);
      break;
    case FL_VALUE_TYPE_LIST:
      put_byte(buffer, kList);
      put_size(buffer, length);
      for (size_t i = 0; i < length; i++) {
        fl_standard_message_codec_write_value(buffer, fl_value_get_list_value(value, i));
      }
      break;
    case FL_VALUE_TYPE_MAP:
      put_byte(buffer, kMap);
      // Counts pairs; keys and values alternate after it.
      put_size(buffer, length);
      for (size_t i = 0; i < length; i++) {
        fl_standard_message_codec_write_value(buffer, fl_value_get_map_key(value, i));
        fl_standard_message_codec_write_value(buffer, fl_value_get_map_value(value, i));
      }
      break;
  }
}

FlValue* fl_standard_message_codec_read_value(GBytes* buffer, size_t* offset, GError** error) {
  gsize size = 0;
  const uint8_t* data = static_cast<const uint8_t*>(g_bytes_get_data(buffer, &size));
  // Reader subtracts the offset from the size and would wrap around beyond it. An offset equal to
  // the size is let through, and the first read reports it as out of data.
  if (*offset > size) {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA,
                "Offset %zu beyond the data", *offset);
    return nullptr;
  }
  Reader reader{data, size, offset, error};
  return reader.value();
}

GBytes* fl_standard_message_codec_encode_message(FlValue* value) {
  GByteArray* buffer = g_byte_array_new();
  fl_standard_message_codec_write_value(buffer, value);
  return g_byte_array_free_to_bytes(buffer);
}

namespace {

// Leftover bytes are an error, so a message holding a valid value and something more is refused as
// a whole.
bool at_end(GBytes* message, size_t offset, GError** error) {
  if (offset == g_bytes_get_size(message)) return true;
  g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_ADDITIONAL_DATA,
              "%zu bytes left over", g_bytes_get_size(message) - offset);
  return false;
}

}  // namespace

FlValue* fl_standard_message_codec_decode_message(GBytes* message, GError** error) {
  size_t offset = 0;
  g_autoptr(FlValue) value = fl_standard_message_codec_read_value(message, &offset, error);
  if (value == nullptr || !at_end(message, offset, error)) return nullptr;
  return fl_value_ref(value);
}

G_DEFINE_ABSTRACT_TYPE(FlMethodCodec, fl_method_codec, G_TYPE_OBJECT)

static void fl_method_codec_class_init(FlMethodCodecClass*) {}
static void fl_method_codec_init(FlMethodCodec*) {}

GBytes* fl_method_codec_encode_method_call(FlMethodCodec* codec, const gchar* name, FlValue* args) {
  g_return_val_if_fail(FL_IS_METHOD_CODEC(codec) && name != nullptr, nullptr);
  return FL_METHOD_CODEC_GET_CLASS(codec)->encode_method_call(codec, name, args);
}

gboolean fl_method_codec_decode_method_call(FlMethodCodec* codec, GBytes* message, gchar** name,
                                            FlValue** args, GError** error) {
  g_return_val_if_fail(FL_IS_METHOD_CODEC(codec), FALSE);
  return FL_METHOD_CODEC_GET_CLASS(codec)->decode_method_call(codec, message, name, args, error);
}

GBytes* fl_method_codec_encode_success_envelope(FlMethodCodec* codec, FlValue* result) {
  g_return_val_if_fail(FL_IS_METHOD_CODEC(codec), nullptr);
  return FL_METHOD_CODEC_GET_CLASS(codec)->encode_success_envelope(codec, result);
}

GBytes* fl_method_codec_encode_error_envelope(FlMethodCodec* codec, const gchar* code,
                                              const gchar* message, FlValue* details) {
  g_return_val_if_fail(FL_IS_METHOD_CODEC(codec) && code != nullptr, nullptr);
  return FL_METHOD_CODEC_GET_CLASS(codec)->encode_error_envelope(codec, code, message, details);
}

struct _FlStandardMethodCodec {
  FlMethodCodec parent_instance;
};

G_DEFINE_TYPE(FlStandardMethodCodec, fl_standard_method_codec, fl_method_codec_get_type())

namespace {

// First byte of a response. Success with no result is therefore the two bytes 0 and 0, distinct
// from the empty payload that stands for an unknown method.
constexpr uint8_t kEnvelopeSuccess = 0;
constexpr uint8_t kEnvelopeError = 1;

// Name and arguments follow each other in one buffer with no count or envelope byte before them;
// null arguments become an encoded null.
GBytes* standard_encode_method_call(FlMethodCodec*, const gchar* name, FlValue* args) {
  GByteArray* buffer = g_byte_array_new();
  g_autoptr(FlValue) method = fl_value_new_string(name);
  fl_standard_message_codec_write_value(buffer, method);
  fl_standard_message_codec_write_value(buffer, args);
  return g_byte_array_free_to_bytes(buffer);
}

gboolean standard_decode_method_call(FlMethodCodec*, GBytes* message, gchar** name, FlValue** args,
                                     GError** error) {
  size_t offset = 0;
  g_autoptr(FlValue) method = fl_standard_message_codec_read_value(message, &offset, error);
  if (method == nullptr) return FALSE;
  if (fl_value_get_type(method) != FL_VALUE_TYPE_STRING) {
    g_set_error(error, FL_MESSAGE_CODEC_ERROR, FL_MESSAGE_CODEC_ERROR_FAILED,
                "Method call name is not a string");
    return FALSE;
  }
  // Goes on at the offset where the name ended. Arguments have to be present, if only as an
  // encoded null.
  g_autoptr(FlValue) arguments = fl_standard_message_codec_read_value(message, &offset, error);
  // The outputs are set only past this point, so a failed call leaves them untouched. On success
  // the caller owns both the copied name and the reference to the arguments.
  if (arguments == nullptr || !at_end(message, offset, error)) return FALSE;
  *name = g_strdup(fl_value_get_string(method));
  *args = fl_value_ref(arguments);
  return TRUE;
}

GBytes* standard_encode_success_envelope(FlMethodCodec*, FlValue* result) {
  GByteArray* buffer = g_byte_array_new();
  put_byte(buffer, kEnvelopeSuccess);
  fl_standard_message_codec_write_value(buffer, result);
  return g_byte_array_free_to_bytes(buffer);
}

// Code, message and details stand behind the error byte in this order, and a missing message still
// takes its place as null.
GBytes* standard_encode_error_envelope(FlMethodCodec*, const gchar* code, const gchar* message,
                                       FlValue* details) {
  GByteArray* buffer = g_byte_array_new();
  put_byte(buffer, kEnvelopeError);
  g_autoptr(FlValue) code_value = fl_value_new_string(code);
  fl_standard_message_codec_write_value(buffer, code_value);
  g_autoptr(FlValue) message_value = message ? fl_value_new_string(message) : fl_value_new_null();
  fl_standard_message_codec_write_value(buffer, message_value);
  fl_standard_message_codec_write_value(buffer, details);
  return g_byte_array_free_to_bytes(buffer);
}

}  // namespace

// Fills the table that the fl_method_codec functions call through without a test for null, so an
// entry left out would crash at its first use.
static void fl_standard_method_codec_class_init(FlStandardMethodCodecClass* klass) {
  FlMethodCodecClass* codec = FL_METHOD_CODEC_CLASS(klass);
  codec->encode_method_call = standard_encode_method_call;
  codec->decode_method_call = standard_decode_method_call;
  codec->encode_success_envelope = standard_encode_success_envelope;
  codec->encode_error_envelope = standard_encode_error_envelope;
}

static void fl_standard_method_codec_init(FlStandardMethodCodec*) {}

FlStandardMethodCodec* fl_standard_method_codec_new() {
  return FL_STANDARD_METHOD_CODEC(g_object_new(fl_standard_method_codec_get_type(), nullptr));
}
