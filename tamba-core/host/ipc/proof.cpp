#include "tamba-core/host/ipc/proof.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "tamba-base/clip.hpp"
#include "tamba-core/runtime/home/home.hpp"
#include "tamba-crypto/primitives.hpp"
#include "tamba-i18n/lang.hpp"
#include "tamba-proto/frame/codec.hpp"

namespace tamba::core::ipc {

Proof ipc_proof(ByteView key, std::string_view side, ByteView own, ByteView peer) {
  const auto n = static_cast<std::uint32_t>(own.size());
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24),
                               static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return crypto::hmac_sha256(
      key, {crypto::as_bytes(kProofLabel), crypto::as_bytes(side), ByteView(len, 4), own, peer});
}

std::array<std::uint8_t, 32> ipc_random_bytes() {
  std::array<std::uint8_t, 32> out{};
  crypto::random_fill(out);
  return out;
}

bool ipc_ct_eq(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  // Read through a volatile so the loop cannot be cut short.
  volatile std::uint8_t sink = acc;
  return sink == 0;
}

namespace {

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  std::vector<std::uint64_t> parts;
  text = trim_ascii(text, " \t\n\r\f\v");
  for (;;) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(v);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

bool ipc_version_cmp(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return false;
  return std::lexicographical_compare(va->begin(), va->end(), vb->begin(), vb->end());
}

proto::v1::Envelope ipc_hello_build(std::uint32_t role, ByteView challenge,
                                    const std::vector<std::string>& features) {
  proto::v1::Hello hello;
  hello.protocol = kProtocol;
  hello.role = static_cast<std::int32_t>(role);
  hello.app_version = std::string(kAppVersion);
  hello.features = features;
  hello.challenge = proto::Bytes::copy(challenge);
  hello.lang = i18n::i18n_current_lang() == i18n::Lang::zh ? "zh" : "en";
  proto::v1::Envelope::Body body;
  body.set_hello(std::move(hello));
  return proto::envelope_from_body(std::move(body));
}

Result<std::vector<std::uint8_t>> ipc_read_token() {
  const auto path = home::paths_ipc_token();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error(std::strerror(errno)).context("tambad token not found (is tambad running?)");
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return Error("read failed").context("tambad token not found (is tambad running?)");
  return bytes;
}

}  // namespace tamba::core::ipc
