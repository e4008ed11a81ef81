#include <array>
#include <unordered_map>

#include "tamba-base/text.hpp"
#include "tamba-term/asks.hpp"

namespace tamba::term {

namespace tk = tamba::termkit;

namespace {

struct Named {
  std::string_view name;
  tk::Key key;
};

constexpr std::array<Named, kKeyNameCount> kKeys = {{
#define TAMBA_KEY(e, n) {n, tk::Key::e},
#include "tamba-termkit/key_names.def"
#undef TAMBA_KEY
}};

// Control keys a program expects as plain bytes, whatever the encoder does.
std::optional<std::string_view> direct_bytes(std::string_view name, std::uint8_t m) {
  if ((name == "Enter" || name == "NumpadEnter") && (m == 1 || m == 4)) return "\x1b\r";
  if (name == "KeyI" && m == 2) return "\t";
  if (name == "KeyI" && m == 6) return "\x1b\t";
  if (name == "KeyM" && m == 2) return "\r";
  if (name == "KeyM" && m == 6) return "\x1b\r";
  if (name == "BracketLeft" && m == 2) return "\x1b";
  if (name == "BracketLeft" && m == 6) return "\x1b\x1b";
  return std::nullopt;
}

bool text_acceptable(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8_next(text, pos);
    if (!c) return false;
    if (*c < 0x20 || *c == 0x7F || (*c >= 0xF700 && *c <= 0xF8FF)) return false;
  }
  return true;
}

tk::KeyAction kit_action(std::uint8_t a) {
  switch (a) {
    case 1:
      return tk::KeyAction::Repeat;
    case 2:
      return tk::KeyAction::Release;
    default:
      return tk::KeyAction::Press;
  }
}

}  // namespace

std::optional<tk::Key> key_from_name(std::string_view name) {
  static const std::unordered_map<std::string_view, tk::Key> table = [] {
    std::unordered_map<std::string_view, tk::Key> m;
    for (const Named& k : kKeys) m.emplace(k.name, k.key);
    return m;
  }();
  const auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

TermKeyEvent term_key_event_new(std::string_view name, std::uint8_t modifiers) {
  TermKeyEvent e;
  e.name.assign(name);
  e.modifiers = modifiers;
  return e;
}

std::string term_encode_key(TermEmulator& t, const TermKeyEvent& key) {
  if (t.kit->kitty_flags() == 0 && key.action != 2) {
    if (auto direct = direct_bytes(key.name, key.modifiers & 0x0F)) return std::string(*direct);
  }
  const auto k = key_from_name(key.name);
  if (!k) return {};
  if (!t.key_encoder) t.key_encoder.emplace();
  KeyEncoderPair& pair = *t.key_encoder;
  pair.encoder.set_options_from(*t.kit);
  pair.encoder.set_macos_option_as_alt(true);

  const std::string_view text = text_acceptable(key.text) ? std::string_view(key.text) : "";
  std::uint8_t consumed = 0;
  if ((key.modifiers & tk::mods::shift) && !text.empty()) {
    std::size_t pos = 0;
    const auto first = utf8_next(text, pos);
    if (first && static_cast<std::int64_t>(*first) != key.unshifted) consumed = tk::mods::shift;
  }
  tk::KeyEvent& ev = pair.event;
  ev.action = kit_action(key.action);
  ev.key = *k;
  ev.mods = key.modifiers;
  ev.consumed_mods = consumed;
  ev.composing = false;
  ev.unshifted_codepoint = key.unshifted < 0 ? 0 : static_cast<std::uint32_t>(key.unshifted);
  ev.text = text;

  std::string out(64, '\0');
  std::size_t written = 0;
  tk::Result r = pair.encoder.encode(ev, out.data(), out.size(), written);
  if (r == tk::Result::OutOfSpace) {
    out.resize(written);
    r = pair.encoder.encode(ev, out.data(), out.size(), written);
  }
  ev.text = {};
  if (r != tk::Result::Success) return {};
  out.resize(written);
  return out;
}

}  // namespace tamba::term
