#include "tamba-core/host/admin/admin.hpp"
#include "tamba-proto/wire/wire.hpp"

namespace tamba::core::admin {

namespace wire = proto::wire;

std::optional<UpdateAppPayload> decode_update_app(std::span<const std::uint8_t> bytes) {
  wire::Reader r{bytes.data(), bytes.data() + bytes.size()};
  UpdateAppPayload out;
  while (r.pos < r.end) {
    std::uint32_t tag = 0, wt = 0;
    if (!wire::read_key(r, tag, wt)) return std::nullopt;
    bool ok = true;
    if (tag == 1) {
      ok = wire::read_string(r, wt, out.from_name);
    } else if (tag == 2) {
      ok = wire::read_string(r, wt, out.from_id);
    } else {
      ok = wire::skip_field(r, wt, tag, wire::kRecursionLimit);
    }
    if (!ok) return std::nullopt;
  }
  return out;
}

std::vector<std::uint8_t> encode_update_started(std::string_view current,
                                                std::string_view version) {
  std::vector<std::uint8_t> out;
  auto put = [&out](std::uint8_t key, std::string_view text) {
    if (text.empty()) return;  // proto3: defaults are not written
    out.push_back(key);
    std::uint8_t len[10];
    std::uint8_t* end = wire::write_varint(text.size(), len);
    out.insert(out.end(), len, end);
    out.insert(out.end(), text.begin(), text.end());
  };
  put(0x0A, current);
  put(0x12, version);
  return out;
}

}  // namespace tamba::core::admin
