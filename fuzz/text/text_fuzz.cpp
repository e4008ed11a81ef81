// Outside text (language settings, device names, logged values) through the
// UTF-8 helpers, the name clip and the log line escaping.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tamba-base/clip.hpp"
#include "tamba-base/percent.hpp"
#include "tamba-base/text.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-i18n/lang.hpp"

using namespace tamba;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Counts decoding steps rather than bytes, so the loop ends only if utf8_next moves pos forward on
// each call.
std::size_t scalars(std::string_view s) {
  std::size_t pos = 0, n = 0;
  while (pos < s.size()) {
    utf8_next(s, pos);
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string_view trimmed = trim_space(in);
  // The trimmed text must be a view into the input's own bytes.
  check(trimmed.data() >= in.data() && trimmed.data() + trimmed.size() <= in.data() + in.size());
  check(trim_space(trimmed) == trimmed);

  const std::string lossy = utf8_lossy(in);
  check(utf8_valid(lossy));
  if (utf8_valid(in)) check(lossy == in);

  const std::string clipped = name_clip64(in);
  // The limit is in scalars: 64 four-byte characters take 256 bytes and still pass.
  check(scalars(clipped) <= 64);
  // A cut at the limit can expose a space at the end, so the clipped name must still be trimmed.
  check(trim_space(clipped) == clipped);

  (void)i18n::i18n_parse_lang(in);
  (void)percent_encode_component(in);

  const std::string line = core::log::format_line(0, core::log::Level::info, in, in,
                                                  {{"k", in}, {in, 1}, {"password", in}});
  check(utf8_valid(line));
  // find gives the first newline, so in a non-empty line the only one is the last byte.
  check(line.find('\n') == line.size() - 1);
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    // Where char is signed, UTF-8 bytes from 0x80 up would compare as negative and fail the lower
    // bound.
    const auto b = static_cast<unsigned char>(line[i]);
    check(b >= 0x20 && b != 0x7F);
  }
  return 0;
}
