// Golden bytes of the standard message and method codecs.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "runner/embed/fl_codec.h"

namespace {

// Checks the codecs in both directions against fixed byte strings written as hex. Each row of
// goldens() makes a value and lists its bytes; one parameterized test encodes the value and
// compares the hex, then decodes the listed bytes and compares the values. The hex is grouped with
// spaces for reading, so compact() strips them before a comparison and bytes_of() before parsing.
// Further tests feed malformed bytes and expect a particular error code, or cover method calls,
// envelopes and the replacement of a map entry.
std::string hex_of(GBytes* bytes) {
  gsize size = 0;
  auto* data = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
  std::string out;
  char digits[3];
  for (gsize i = 0; i < size; i++) {
    snprintf(digits, sizeof digits, "%02x", data[i]);
    out += digits;
  }
  return out;
}

// Reads two digits per byte, so 07 02 gives the bytes 7 and 2. A last digit without a partner is
// dropped. The empty string gives empty bytes, which the rejection tests use.
GBytes* bytes_of(std::string hex) {
  std::string clean;
  for (char c : hex) {
    if (c != ' ') clean += c;
  }
  std::vector<uint8_t> data;
  for (size_t i = 0; i + 1 < clean.size(); i += 2) {
    data.push_back(static_cast<uint8_t>(std::stoi(clean.substr(i, 2), nullptr, 16)));
  }
  return g_bytes_new(data.data(), data.size());
}

std::string compact(const std::string& hex) {
  std::string out;
  for (char c : hex) {
    if (c != ' ') out += c;
  }
  return out;
}

std::string repeat(const std::string& hex, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += hex;
  return out;
}

FlValue* string_of(size_t n) { return fl_value_new_string(std::string(n, 'a').c_str()); }

// Each item's reference passes to the list, so an item must not be released or put into another
// container afterwards.
FlValue* list_of(std::vector<FlValue*> items) {
  FlValue* list = fl_value_new_list();
  for (FlValue* item : items) fl_value_append_take(list, item);
  return list;
}

FlValue* map_of(std::vector<std::pair<FlValue*, FlValue*>> entries) {
  FlValue* map = fl_value_new_map();
  for (auto& [key, value] : entries) fl_value_set_take(map, key, value);
  return map;
}

FlValue* s(const char* text) { return fl_value_new_string(text); }

// make is a function rather than a value, so each test builds and frees its own. name becomes part
// of the test name, so it has to be unique and made of letters, digits and underscores.
struct Golden {
  const char* name;
  std::function<FlValue*()> make;
  std::string hex;
};

// Rows with the tags 06, 09, 0a, 0b and 0e show the padding rule: zeros follow the tag, and the
// count if there is one, until the offset from the start of the buffer is a multiple of the
// element size. A lone double has its tag at offset 0, so seven zeros bring it to offset 8.
const std::vector<Golden>& goldens() {
  // Built on the first call and kept, so references into it stay valid while the tests run. Sizes
  // up to 253 take one byte, fe leads two more and ff four more, low byte first: 254 is fe fe00
  // and 65536 is ff 00000100.
  static const std::vector<Golden> table = {
      {"null", [] { return fl_value_new_null(); }, "00"},
      {"true", [] { return fl_value_new_bool(true); }, "01"},
      {"false", [] { return fl_value_new_bool(false); }, "02"},
      {"int_zero", [] { return fl_value_new_int(0); }, "03 00000000"},
      {"int_minus_one", [] { return fl_value_new_int(-1); }, "03 ffffffff"},
      {"int32_max", [] { return fl_value_new_int(2147483647); }, "03 ffffff7f"},
      {"int32_min", [] { return fl_value_new_int(-2147483648LL); }, "03 00000080"},
      {"int_past_int32_max", [] { return fl_value_new_int(2147483648LL); }, "04 0000008000000000"},
      {"int_below_int32_min", [] { return fl_value_new_int(-2147483649LL); },
       "04 ffffff7fffffffff"},
      {"int64_max", [] { return fl_value_new_int(std::numeric_limits<int64_t>::max()); },
       "04 ffffffffffffff7f"},
      {"float_aligned_to_8", [] { return fl_value_new_float(1.0); },
       "06 00000000000000 000000000000f03f"},
      {"float_negative", [] { return fl_value_new_float(-0.5); },
       "06 00000000000000 000000000000e0bf"},
      {"string_empty", [] { return s(""); }, "07 00"},
      {"string_ascii", [] { return s("hello"); }, "07 05 68656c6c6f"},
      {"string_utf8_counts_bytes", [] { return s("\xc3\xa9"); }, "07 02 c3a9"},
      {"string_size_253_one_byte", [] { return string_of(253); }, "07 fd" + repeat("61", 253)},
      {"string_size_254_three_bytes", [] { return string_of(254); },
       "07 fe fe00" + repeat("61", 254)},
      {"string_size_65535_three_bytes", [] { return string_of(65535); },
       "07 fe ffff" + repeat("61", 65535)},
      {"string_size_65536_five_bytes", [] { return string_of(65536); },
       "07 ff 00000100" + repeat("61", 65536)},
      {"uint8_list_empty", [] { return fl_value_new_uint8_list(nullptr, 0); }, "08 00"},
      {"uint8_list_unaligned",
       [] {
         const uint8_t data[] = {1, 2, 0xff};
         return fl_value_new_uint8_list(data, 3);
       },
       "08 03 0102ff"},
      {"int32_list_aligned_to_4",
       [] {
         // The tag and count fill offsets 0 and 1, so two zeros bring the first element to offset
         // 4.
         const int32_t data[] = {1, -1};
         return fl_value_new_int32_list(data, 2);
       },
       "09 02 0000 01000000 ffffffff"},
      {"int64_list_aligned_to_8",
       [] {
         const int64_t data[] = {1};
         return fl_value_new_int64_list(data, 1);
       },
       "0a 01 000000000000 0100000000000000"},
      {"float64_list_aligned_to_8",
       [] {
         const double data[] = {0.5};
         return fl_value_new_float_list(data, 1);
       },
       "0b 01 000000000000 000000000000e03f"},
      {"float32_list_aligned_to_4",
       [] {
         const float data[] = {1.0f, -2.0f};
         return fl_value_new_float32_list(data, 2);
       },
       "0e 02 0000 0000803f 000000c0"},
      {"float32_list_empty_still_pads", [] { return fl_value_new_float32_list(nullptr, 0); },
       "0e 00 0000"},
      {"list_empty", [] { return fl_value_new_list(); }, "0c 00"},
      {"list_mixed",
       [] {
         return list_of({fl_value_new_null(), fl_value_new_bool(true), s("a")});
       },
       "0c 03 00 01 07 01 61"},
      {"list_float_pads_from_buffer_start", [] { return list_of({fl_value_new_float(1.5)}); },
       "0c 01 06 0000000000 000000000000f83f"},
      {"list_float_after_string",
       [] {
         return list_of({s("ab"), fl_value_new_float(1.5)});
       },
       "0c 02 07 02 6162 06 00 000000000000f83f"},
      {"list_int32_list_already_aligned",
       [] {
         // The inner count ends at offset 3, so the element starts at offset 4 without padding.
         const int32_t data[] = {7};
         return list_of({fl_value_new_int32_list(data, 1)});
       },
       "0c 01 09 01 07000000"},
      {"list_int64_list_pads_from_buffer_start",
       [] {
         // The inner count ends at offset 4, so three zeros follow. Aligning from the start of the
         // inner list would give six.
         const int64_t data[] = {1};
         return list_of({fl_value_new_bool(true), fl_value_new_int64_list(data, 1)});
       },
       "0c 02 01 0a 01 000000 0100000000000000"},
      {"list_float32_list_after_string",
       [] {
         const float data[] = {1.0f};
         return list_of({s("a"), fl_value_new_float32_list(data, 1)});
       },
       "0c 02 07 01 61 0e 01 00 0000803f"},
      {"list_size_254",
       [] {
         std::vector<FlValue*> items;
         for (int i = 0; i < 254; i++) items.push_back(fl_value_new_null());
         return list_of(items);
       },
       "0c fe fe00" + repeat("00", 254)},
      {"map_empty", [] { return fl_value_new_map(); }, "0d 00"},
      {"map_in_insertion_order",
       [] {
         return map_of({{s("a"), fl_value_new_int(1)}, {s("b"), fl_value_new_null()}});
       },
       "0d 02 07 01 61 03 01000000 07 01 62 00"},
      {"map_int_key",
       [] {
         // Keys are encoded like other values, tag included, so they need not be strings.
         return map_of({{fl_value_new_int(1), s("x")}});
       },
       "0d 01 03 01000000 07 01 78"},
      {"map_float_value_pads",
       [] {
         // The tag 06 sits at offset 5, which leaves two zeros before offset 8.
         return map_of({{s("x"), fl_value_new_float(2.0)}});
       },
       "0d 01 07 01 78 06 0000 0000000000000040"},
  };
  return table;
}

class StandardCodecGolden : public ::testing::TestWithParam<size_t> {};

// Decoding starts from the row's own bytes and not from the encoder's output, so a mistake made
// the same way in both directions still fails.
TEST_P(StandardCodecGolden, EncodesAndDecodesExactly) {
  const Golden& golden = goldens()[GetParam()];
  g_autoptr(FlValue) value = golden.make();
  g_autoptr(GBytes) encoded = fl_standard_message_codec_encode_message(value);
  EXPECT_EQ(hex_of(encoded), compact(golden.hex));

  g_autoptr(GBytes) wire = bytes_of(golden.hex);
  g_autoptr(GError) error = nullptr;
  g_autoptr(FlValue) decoded = fl_standard_message_codec_decode_message(wire, &error);
  ASSERT_NE(decoded, nullptr) << error->message;
  EXPECT_TRUE(fl_value_equal(decoded, value));
}

// The range excludes its end, so a new row in goldens() becomes a new test without a change here.
INSTANTIATE_TEST_SUITE_P(Values, StandardCodecGolden, ::testing::Range<size_t>(0, goldens().size()),
                         [](const auto& info) { return std::string(goldens()[info.param].name); });

struct Malformed {
  const char* name;
  std::string hex;
  FlMessageCodecError code;
};

class StandardCodecRejects : public ::testing::TestWithParam<Malformed> {};

TEST_P(StandardCodecRejects, WithItsError) {
  g_autoptr(GBytes) wire = bytes_of(GetParam().hex);
  g_autoptr(GError) error = nullptr;
  g_autoptr(FlValue) decoded = fl_standard_message_codec_decode_message(wire, &error);
  EXPECT_EQ(decoded, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, FL_MESSAGE_CODEC_ERROR, GetParam().code)) << error->message;
}

// Short inputs end inside a number, padding, size, string or map entry. The huge ones announce far
// more than follows: ff ffffff7f is a count of 2147483647, which for int64 elements means about 16
// GiB, with three bytes behind it. In unknown_tag_nested the list itself is well formed, so the
// error has to come up from its element. In bytes_left_over the first 00 is a complete null and
// the second is one byte too many.
INSTANTIATE_TEST_SUITE_P(
    Inputs, StandardCodecRejects,
    ::testing::Values(
        Malformed{"empty", "", FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
        Malformed{"short_int32", "03 0000", FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
        Malformed{"short_float_padding", "06 00", FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
        Malformed{"short_string", "07 05 6162", FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
        Malformed{"short_size", "07 fe 01", FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
        Malformed{"huge_string_size", "07 ff ffffff7f", FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
        Malformed{"huge_list_count", "0c ff ffffffff", FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
        Malformed{"huge_int64_list", "0a ff ffffff7f 000000", FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
        Malformed{"short_int32_list", "09 02 0000 01000000", FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
        Malformed{"map_without_value", "0d 01 07 01 61", FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
        Malformed{"large_int_tag", "05 01 31", FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE},
        Malformed{"unknown_tag", "0f", FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE},
        Malformed{"unknown_tag_nested", "0c 01 ff", FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE},
        Malformed{"bytes_left_over", "00 00", FL_MESSAGE_CODEC_ERROR_ADDITIONAL_DATA}),
    [](const auto& info) { return std::string(info.param.name); });

// GoogleTest makes a new fixture object for each test, so each gets its own codec, created with
// the member and released in the destructor.
class StandardMethodCodec : public ::testing::Test {
 protected:
  ~StandardMethodCodec() override { g_object_unref(codec_); }
  FlMethodCodec* codec() { return FL_METHOD_CODEC(codec_); }
  FlStandardMethodCodec* codec_ = fl_standard_method_codec_new();
};

// A call is its name and then its arguments, as two values, with missing arguments written as
// null. A success envelope is 00 and the result. An error envelope is 01, the code, then message
// and details, with null for either one left out.
TEST_F(StandardMethodCodec, EncodesCallsAndEnvelopes) {
  g_autoptr(FlValue) point =
      map_of({{s("x"), fl_value_new_float(1.0)}, {s("y"), fl_value_new_float(2.0)}});
  g_autoptr(FlValue) yes = fl_value_new_bool(true);
  g_autoptr(FlValue) half = fl_value_new_float(1.5);
  g_autoptr(FlValue) five = fl_value_new_int(5);
  struct Case {
    const char* name;
    GBytes* bytes;
    std::string hex;
  } cases[] = {
      {"call without arguments", fl_method_codec_encode_method_call(codec(), "reopen", nullptr),
       "07 06 72656f70656e 00"},
      // Doubles align from the start of the whole message, name included.
      {"call with a point", fl_method_codec_encode_method_call(codec(), "dragOver", point),
       "07 08 647261674f766572 0d 02 07 01 78 06 000000000000f03f 07 01 79 06 00000000 "
       "0000000000000040"},
      {"success true", fl_method_codec_encode_success_envelope(codec(), yes), "00 01"},
      {"success null", fl_method_codec_encode_success_envelope(codec(), nullptr), "00 00"},
      {"success float", fl_method_codec_encode_success_envelope(codec(), half),
       "00 06 000000000000 000000000000f83f"},
      {"error with message", fl_method_codec_encode_error_envelope(codec(), "code", "msg", nullptr),
       "01 07 04 636f6465 07 03 6d7367 00"},
      {"error with details", fl_method_codec_encode_error_envelope(codec(), "E", nullptr, five),
       "01 07 01 45 00 03 05000000"},
  };
  for (auto& c : cases) {
    // EXPECT rather than ASSERT, so that after a mismatch the release below is still reached and
    // the remaining cases run.
    EXPECT_EQ(hex_of(c.bytes), compact(c.hex)) << c.name;
    g_bytes_unref(c.bytes);
  }
}

TEST_F(StandardMethodCodec, DecodesCalls) {
  g_autoptr(GBytes) wire =
      bytes_of("07 09 636f707946696c6573 0d 01 07 05 7061746873 0c 01 07 02 2f61");
  g_autofree gchar* name = nullptr;
  g_autoptr(FlValue) args = nullptr;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(fl_method_codec_decode_method_call(codec(), wire, &name, &args, &error));
  EXPECT_STREQ(name, "copyFiles");
  g_autoptr(FlValue) expected = map_of({{s("paths"), list_of({s("/a")})}});
  EXPECT_TRUE(fl_value_equal(args, expected));
}

// In turn: a name that is an integer, a name with no arguments after it, one byte too many after
// the arguments, and no bytes at all.
TEST_F(StandardMethodCodec, RejectsMalformedCalls) {
  for (const char* hex : {"03 01000000 00", "07 06 72656f70656e", "07 01 61 00 00", ""}) {
    g_autoptr(GBytes) wire = bytes_of(hex);
    g_autofree gchar* name = nullptr;
    g_autoptr(FlValue) args = nullptr;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(fl_method_codec_decode_method_call(codec(), wire, &name, &args, &error)) << hex;
    EXPECT_NE(error, nullptr) << hex;
    // The second and third inputs hold a readable name, which must still not be handed out when
    // the call fails.
    EXPECT_EQ(name, nullptr) << hex;
  }
}

// The key a keeps its first place with the new value 3 and b stays second, so the count remains 2.
// Removing and reinserting the entry would change the order of the bytes.
TEST(FlValueMap, SettingAnExistingKeyReplacesItsValueInPlace) {
  g_autoptr(FlValue) map = map_of({{s("a"), fl_value_new_int(1)}, {s("b"), fl_value_new_int(2)}});
  fl_value_set_string_take(map, "a", fl_value_new_int(3));
  g_autoptr(GBytes) encoded = fl_standard_message_codec_encode_message(map);
  EXPECT_EQ(hex_of(encoded), compact("0d 02 07 01 61 03 03000000 07 01 62 03 02000000"));
}

}  // namespace
