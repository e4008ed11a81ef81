// The two plain C exports for the app's push extension, a small process
// that cannot use the call bridge: open one sealed payload into a JSON text,
// and release that text.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tamba-base/text.hpp"
#include "tamba-core/host/json_text/json_text.hpp"
#include "tamba-core/service/push/open.hpp"
#include "tamba-crypto/lib.hpp"
#include "tamba-ffi/bridge/bodies.hpp"
#include "tamba-ffi/records/api_records.hpp"
#include "tamba-ffi/records/derive.hpp"
#include "tamba-ffi/records/record.hpp"

namespace {

namespace ops = tamba::ffi::bridge::ops;
using tamba::ffi::push_kind_text;
using tamba::ffi::push_quiet;

namespace v1 = tamba::proto::v1;

// The extension has always been given \b and \f in the long form.
void quote_into(std::string& out, std::string_view text) {
  tamba::core::json_text::json_quote_into(out, text,
                                          tamba::core::json_text::JsonEscapes::tab_newline_only);
}

std::string push_json(const v1::PushContent& c) {
  std::string out = "{\"kind\":";
  quote_into(out, push_kind_text(c.kind));
  const std::pair<const char*, const std::string*> texts[] = {
      {",\"computer_id\":", &c.computer_id},
      {",\"computer_name\":", &c.computer_name},
      {",\"session_id\":", &c.session_id},
      {",\"title\":", &c.title},
      {",\"body\":", &c.body},
      {",\"prompt_id\":", &c.prompt_id}};
  for (const auto& [key, value] : texts) {
    out += key;
    quote_into(out, *value);
  }
  out += ",\"options\":[";
  for (std::size_t i = 0; i < c.options.size(); ++i) {
    if (i > 0) out.push_back(',');
    quote_into(out, c.options[i]);
  }
  out += "],\"at_ms\":";
  out += std::to_string(static_cast<std::int64_t>(c.at_ms));
  out += ",\"quiet\":";
  out += push_quiet(c.kind) ? "true" : "false";
  out.push_back('}');
  return out;
}

char* open_push(const std::uint8_t* identity, std::size_t identity_len, const std::uint8_t* key,
                std::size_t key_len, const char* computer_id, const char* payload) {
  if (identity == nullptr || key == nullptr || computer_id == nullptr || payload == nullptr)
    return nullptr;
  std::string_view id(computer_id), text(payload);
  if (!tamba::utf8_valid(id) || !tamba::utf8_valid(text)) return nullptr;
  auto device = tamba::crypto::identity_from_bytes({identity, identity_len});
  if (!device) return nullptr;
  if (key_len != 32) return nullptr;
  auto content = tamba::core::push::open_push_payload(*device, {key, key_len}, id, text);
  if (!content) return nullptr;
  std::string json = push_json(*content);
  if (json.find('\0') != std::string::npos) return nullptr;
  char* out = static_cast<char*>(std::malloc(json.size() + 1));
  if (out == nullptr) std::abort();
  std::memcpy(out, json.c_str(), json.size() + 1);
  return out;
}

tamba::ffi::UiPush ui_push(v1::PushContent c) {
  tamba::ffi::UiPush push;
  push.kind = std::string(push_kind_text(c.kind));
  push.computer_id = std::move(c.computer_id);
  push.computer_name = std::move(c.computer_name);
  push.session_id = std::move(c.session_id);
  push.title = std::move(c.title);
  push.body = std::move(c.body);
  push.prompt_id = std::move(c.prompt_id);
  push.options = std::move(c.options);
  push.at_ms = static_cast<std::int64_t>(c.at_ms);
  push.quiet = push_quiet(c.kind);
  return push;
}

// The same opening for the user interface, with the failure's text.
const tamba::ffi::bridge::BodyRegistration<ops::open_push> open_push_body{
    [](std::vector<std::uint8_t> identity, std::string computer_id, std::string payload,
       std::vector<std::uint8_t> key) -> tamba::Result<tamba::ffi::UiPush, tamba::Error> {
      auto device = tamba::crypto::identity_from_bytes(identity);
      if (!device) return tamba::crypto::to_error(device.error());
      auto content = tamba::core::push::open_push_payload(*device, key, computer_id, payload);
      if (!content) return std::move(content).error();
      return ui_push(std::move(content).value());
    }};

}  // namespace

extern "C" __attribute__((visibility("default"))) char* quorlet_open_push(
    const std::uint8_t* identity, std::size_t identity_len, const std::uint8_t* computer_key,
    std::size_t computer_key_len, const char* computer_id, const char* payload) {
  try {
    return open_push(identity, identity_len, computer_key, computer_key_len, computer_id, payload);
  } catch (...) {
    return nullptr;
  }
}

extern "C" __attribute__((visibility("default"))) void quorlet_free_string(char* text) {
  std::free(text);
}
