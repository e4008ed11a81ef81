/*
 * Draws random bytes from the kernel and spells them in a 32-letter alphabet, five bits to a
 * character. The bytes are all fetched before encoding starts, and a failure to get them ends the
 * process instead of returning a weaker token.
 */
#include "tamba-base/random_token.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace tamba {
namespace {

// The kernel may hand over fewer bytes than asked or be interrupted by a signal, so the loop
// continues from `done` until n are filled.
void fill_random(unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // Without the kernel's generator no token may be made at all.
      std::abort();
    }
  }
}

}  // namespace

std::string random_token(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::vector<unsigned char> bytes(n);
  fill_random(bytes.data(), n);
  std::string out;
  out.reserve((n * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 0x1F]);
      bits -= 5;
    }
  }
  // Leftover bits are padded with zeros on the right: 16 bytes are 128 bits, giving 25 characters
  // and 3 bits over, which make the 26th.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
  std::fill(bytes.begin(), bytes.end(), 0);
  return out;
}

}  // namespace tamba
