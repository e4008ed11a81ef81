/*
 * Turns pairing text into a checked PairingCode and holds the percent and address-list decoders it
 * relies on. pairing_code_parse strips the prefix, walks the query once to fill an optional slot
 * for each known key, and only then checks the slots and builds the result. A value that fails to
 * decode therefore ends the parse before the version or a missing key is looked at.
 */
#include "tamba-core/net/secure/codes.hpp"

#include <optional>

#include <sodium.h>

#include "tamba-base/percent.hpp"
#include "tamba-base/text.hpp"
#include "tamba-core/net/addrs/socket_addr.hpp"
#include "tamba-crypto/encoding.hpp"

namespace tamba::core {
namespace secure {

namespace {

using crypto::SecretBytes;

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Keeps at most `limit` characters of UTF-8 text, dropping the control
// characters U+0000..U+001F and U+007F..U+009F.
std::string clean_free_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  // The limit counts code points kept, not bytes, and dropped characters use up none of it: with
  // limit 2, "a", a newline, "bc" gives "ab".
  for (std::size_t i = 0; i < text.size() && kept < limit;) {
    const std::size_t start = i;
    const auto cp = utf8_next(text, i);
    if (!cp) break;  // cannot happen: decoded values are UTF-8
    if (!(*cp < 32 || (*cp >= 127 && *cp <= 159))) {
      out.append(text.substr(start, i - start));
      ++kept;
    }
  }
  return out;
}

tamba::Result<SecretBytes> decode_base64url(std::string_view value) {
  auto bytes = crypto::base64_decode(value, crypto::Base64::url_unpadded);
  if (!bytes) return tamba::Error("bad base64");
  SecretBytes out(bytes->begin(), bytes->end());
  // The plain vector would leave its bytes behind in freed memory, so it is wiped, but only once
  // the copy is made.
  sodium_memzero(bytes->data(), bytes->size());
  return out;
}

}  // namespace

std::string SocketAddr::to_string() const {
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

tamba::Result<std::string> percent_decode(std::string_view text) {
  auto out = percent_decode_strict(text);
  if (!out) return tamba::Error("bad escape");
  // Tested after unescaping, because a well-formed escape can still yield a bad byte: "%FF" passes
  // the step above and fails here.
  if (!utf8_valid(*out)) return tamba::Error("bad utf-8");
  return std::move(*out);
}

std::vector<SocketAddr> parse_addr_list(std::string_view text) {
  std::vector<SocketAddr> out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    // Taken as the computer wrote it, port 0 included: a dial there fails
    // like any other.
    if (auto a = addrs::socket_addr_parse(piece, {.port_zero = true}))
      out.push_back({a->ip, a->port});
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

tamba::Result<PairingCode> pairing_code_parse(std::string_view text) {
  text = trim_space(text);
  if (!text.starts_with(kPairPrefix)) return tamba::Error("not a pairing code");
  std::string_view query = text.substr(kPairPrefix.size());

  // An unset slot means the key was absent, while "id=" sets an empty string. A repeated key
  // overwrites its slot, so the last one wins.
  std::optional<std::string> v, id, n, a, r, x, m;
  std::optional<SecretBytes> e, k, t, c;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const auto eq = item.find('=');
    // Without "=" the whole item is the key and the value is empty: a bare "v" sets an empty
    // version, which is refused below. Unknown keys are ignored.
    const std::string_view key = item.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);

    if (key == "v") {
      v = std::string(value);
    } else if (key == "id") {
      id = std::string(value);
    } else if (key == "e" || key == "k" || key == "t") {
      auto bytes = decode_base64url(value);
      if (!bytes) return std::move(bytes).error();
      (key == "e" ? e : key == "k" ? k : t) = std::move(bytes).value();
    } else if (key == "n" || key == "a" || key == "r" || key == "x" || key == "m") {
      auto decoded = percent_decode(value);
      if (!decoded) return std::move(decoded).error();
      auto& slot = key == "n" ? n : key == "a" ? a : key == "r" ? r : key == "x" ? x : m;
      slot = std::move(decoded).value();
    } else if (key == "c") {
      // Separators are dropped, not refused: "12-34" becomes "1234".
      SecretBytes digits;
      for (char ch : value) {
        if (ascii_digit(ch)) digits.push_back(static_cast<std::uint8_t>(ch));
      }
      c = std::move(digits);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!v || *v != "1") return tamba::Error("unsupported pairing code version");
  if (!e || !k) return tamba::Error("missing key");
  auto keys = crypto::peer_keys_from_slices(*e, *k);
  if (!keys) return crypto::to_error(keys.error());
  if (!id) return tamba::Error("missing id");
  // The id must equal the fingerprint of the keys sent with it, so an id paired with other keys
  // stops here.
  if (crypto::key_fingerprint_of(*keys) != *id) return tamba::Error("pairing code is inconsistent");
  std::vector<SocketAddr> addrs = a ? parse_addr_list(*a) : std::vector<SocketAddr>{};
  if (!t) return tamba::Error("missing token");

  PairingCode out;
  out.version = std::move(*v);
  out.keys = *keys;
  out.device_id = std::move(*id);
  out.token = std::move(*t);
  out.name = n.value_or("");
  out.addrs = std::move(addrs);
  out.relay = r.value_or("");
  if (c) out.code = std::move(*c);
  std::string access;
  for (char ch : x.value_or("")) {
    // Counts kept characters, so filtered ones take no room.
    if (access.size() == 64) break;
    if (ascii_alnum(ch) || ch == '-') access.push_back(ch);
  }
  out.access = std::move(access);
  out.extra = clean_free_text(m.value_or(""), 254);
  return out;
}

}  // namespace secure
}  // namespace tamba::core
