#include "tamba-core/server/records.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include <boost/json/serialize.hpp>

#include "tamba-core/server/json_read.hpp"
#include "tamba-core/server/sync_read.hpp"

namespace tamba::server {
namespace {

namespace json = boost::json;
using json_read::Failure;
using json_read::Member;
using json_read::read_bool;
using json_read::read_int32;
using json_read::read_int64;
using json_read::read_list;
using json_read::read_record;
using json_read::read_string;
using json_read::Source;

// Unsigned schema fields hold the service's signed numbers bit for bit.
Failure read_u64(const JsonNode& node, std::uint64_t& out) {
  std::int64_t v = 0;
  if (auto failure = read_int64(node, v)) return failure;
  out = static_cast<std::uint64_t>(v);
  return std::nullopt;
}

Failure read(const JsonNode& node, Source src, Rendezvous& r) {
  static constexpr std::array<Member, 5> m{{{"token", true},
                                            {"relay", true},
                                            {"device_id", false},
                                            {"relay_cert", false},
                                            {"relay_provisional", false}}};
  return read_record(node, src, "struct Rendezvous", "struct Rendezvous with 5 elements", m,
                     [&](std::size_t i, const JsonNode& v) -> Failure {
                       switch (i) {
                         case 0:
                           return read_string(v, r.token);
                         case 1:
                           return read_string(v, r.relay);
                         case 2:
                           return read_string(v, r.device_id);
                         case 3:
                           return read_string(v, r.relay_cert);
                         default:
                           return read_bool(v, r.relay_provisional);
                       }
                     });
}

Failure read(const JsonNode& node, Source src, KeyRequest& r) {
  static constexpr std::array<Member, 6> m{{{"device_id", true},
                                            {"ed25519", true},
                                            {"x25519", true},
                                            {"commit", false},
                                            {"kind", true},
                                            {"platform", false}}};
  return read_record(node, src, "struct KeyRequest", "struct KeyRequest with 6 elements", m,
                     [&](std::size_t i, const JsonNode& v) -> Failure {
                       switch (i) {
                         case 0:
                           return read_string(v, r.device_id);
                         case 1:
                           return read_string(v, r.ed25519);
                         case 2:
                           return read_string(v, r.x25519);
                         case 3:
                           return read_string(v, r.commit);
                         case 4:
                           return read_int64(v, r.kind);
                         default:
                           return read_string(v, r.platform);
                       }
                     });
}

Failure read(const JsonNode& node, Source src, AccountDevice& r) {
  static constexpr std::array<Member, 8> m{{{"id", true},
                                            {"kind", true},
                                            {"platform", false},
                                            {"model", false},
                                            {"last_seen_at", false},
                                            {"online", false},
                                            {"me", false},
                                            {"name", false}}};
  return read_record(node, src, "struct AccountDevice", "struct AccountDevice with 8 elements", m,
                     [&](std::size_t i, const JsonNode& v) -> Failure {
                       switch (i) {
                         case 0:
                           return read_string(v, r.id);
                         case 1:
                           return read_int64(v, r.kind);
                         case 2:
                           return read_string(v, r.platform);
                         case 3:
                           return read_string(v, r.model);
                         case 4:
                           return read_int64(v, r.last_seen_at);
                         case 5:
                           return read_bool(v, r.online);
                         case 6:
                           return read_bool(v, r.me);
                         default:
                           return read_string(v, r.name);
                       }
                     });
}

Failure read(const JsonNode& node, Source src, RelayPick& r) {
  static constexpr std::array<Member, 2> m{{{"relay", true}, {"provisional", false}}};
  return read_record(node, src, "struct RelayPick", "struct RelayPick with 2 elements", m,
                     [&](std::size_t i, const JsonNode& v) -> Failure {
                       return i == 0 ? read_string(v, r.relay) : read_bool(v, r.provisional);
                     });
}

Failure read(const JsonNode& node, Source src, AccountInfo& r) {
  static constexpr std::array<Member, 5> m{{{"signed_in", false},
                                            {"account_id", false},
                                            {"email", false},
                                            {"has_password", false},
                                            {"devices", false}}};
  return read_record(node, src, "struct AccountInfo", "struct AccountInfo with 5 elements", m,
                     [&](std::size_t i, const JsonNode& v) -> Failure {
                       switch (i) {
                         case 0:
                           return read_bool(v, r.signed_in);
                         case 1:
                           return read_string(v, r.account_id);
                         case 2:
                           return read_string(v, r.email);
                         case 3:
                           return read_bool(v, r.has_password);
                         default:
                           return read_list(v, r.devices, [&](const JsonNode& e, AccountDevice& d) {
                             return read(e, src, d);
                           });
                       }
                     });
}

Failure read(const JsonNode& node, Source src, Removed& r) {
  static constexpr std::array<Member, 2> m{{{"device_id", true}, {"at_ms", true}}};
  return read_record(node, src, "struct Removed", "struct Removed with 2 elements", m,
                     [&](std::size_t i, const JsonNode& v) -> Failure {
                       return i == 0 ? read_string(v, r.device_id) : read_int64(v, r.at_ms);
                     });
}

Failure read(const JsonNode& node, Source src, DeviceName& r) {
  static constexpr std::array<Member, 5> m{
      {{"device_id", true}, {"name", true}, {"at_ms", true}, {"ed25519", false}, {"sig", false}}};
  return read_record(node, src, "struct DeviceName", "struct DeviceName with 5 elements", m,
                     [&](std::size_t i, const JsonNode& v) -> Failure {
                       switch (i) {
                         case 0:
                           return read_string(v, r.device_id);
                         case 1:
                           return read_string(v, r.name);
                         case 2:
                           return read_int64(v, r.at_ms);
                         case 3:
                           return read_string(v, r.ed25519);
                         default:
                           return read_string(v, r.sig);
                       }
                     });
}

Failure read(const JsonNode& node, Source src, SyncComputer& r) {
  static constexpr std::array<Member, 7> m{{{"device_id", true},
                                            {"name", true},
                                            {"kind", true},
                                            {"ed25519", true},
                                            {"x25519", true},
                                            {"last_addr", false},
                                            {"added_ms", false}}};
  return read_record(node, src, "struct SyncComputer", "struct SyncComputer with 7 elements", m,
                     [&](std::size_t i, const JsonNode& v) -> Failure {
                       switch (i) {
                         case 0:
                           return read_string(v, r.device_id);
                         case 1:
                           return read_string(v, r.name);
                         case 2:
                           return read_int32(v, r.kind);
                         case 3:
                           return read_string(v, r.ed25519);
                         case 4:
                           return read_string(v, r.x25519);
                         case 5:
                           return read_string(v, r.last_addr);
                         default:
                           return read_int64(v, r.added_ms);
                       }
                     });
}

Failure read(const JsonNode& node, Source src, SyncData& r) {
  static constexpr std::array<Member, 3> m{
      {{"computers", true}, {"removed", false}, {"names", false}}};
  return read_record(node, src, "struct SyncData", "struct SyncData with 3 elements", m,
                     [&](std::size_t i, const JsonNode& v) -> Failure {
                       auto each = [&](const JsonNode& e, auto& out) { return read(e, src, out); };
                       switch (i) {
                         case 0:
                           return read_list(v, r.computers, each);
                         case 1:
                           return read_list(v, r.removed, each);
                         default:
                           return read_list(v, r.names, each);
                       }
                     });
}

Failure read(const JsonNode& node, Source src, v1::FeedbackAttachment& r) {
  static constexpr std::array<Member, 6> m{{{"id", false},
                                            {"filename", false},
                                            {"mime", false},
                                            {"kind", false},
                                            {"size", false},
                                            {"created_at", false}}};
  return read_record(node, src, "struct FeedbackAttachment",
                     "struct FeedbackAttachment with 6 elements", m,
                     [&](std::size_t i, const JsonNode& v) -> Failure {
                       switch (i) {
                         case 0:
                           return read_string(v, r.id);
                         case 1:
                           return read_string(v, r.filename);
                         case 2:
                           return read_string(v, r.mime);
                         case 3:
                           return read_string(v, r.kind);
                         case 4:
                           return read_u64(v, r.size);
                         default:
                           return read_u64(v, r.created_at);
                       }
                     });
}

Failure read(const JsonNode& node, Source src, v1::FeedbackMessage& r) {
  static constexpr std::array<Member, 9> m{{{"id", false},
                                            {"thread_id", false},
                                            {"sender_role", false},
                                            {"sender_name", false},
                                            {"device_id", false},
                                            {"body", false},
                                            {"created_at", false},
                                            {"recalled_at", false},
                                            {"attachments", false}}};
  return read_record(node, src, "struct FeedbackMessage", "struct FeedbackMessage with 9 elements",
                     m, [&](std::size_t i, const JsonNode& v) -> Failure {
                       switch (i) {
                         case 0:
                           return read_u64(v, r.id);
                         case 1:
                           return read_string(v, r.thread_id);
                         case 2:
                           return read_string(v, r.sender_role);
                         case 3:
                           return read_string(v, r.sender_name);
                         case 4:
                           return read_string(v, r.device_id);
                         case 5:
                           return read_string(v, r.body);
                         case 6:
                           return read_u64(v, r.created_at);
                         case 7:
                           return read_u64(v, r.recalled_at);
                         default:
                           return read_list(v, r.attachments,
                                            [&](const JsonNode& e, v1::FeedbackAttachment& a) {
                                              return read(e, src, a);
                                            });
                       }
                     });
}

Failure read(const JsonNode& node, Source src, v1::FeedbackThread& r) {
  static constexpr std::array<Member, 6> m{{{"id", false},
                                            {"status", false},
                                            {"created_at", false},
                                            {"updated_at", false},
                                            {"last_message_at", false},
                                            {"unread_user", false}}};
  return read_record(node, src, "struct FeedbackThread", "struct FeedbackThread with 6 elements", m,
                     [&](std::size_t i, const JsonNode& v) -> Failure {
                       switch (i) {
                         case 0:
                           return read_string(v, r.id);
                         case 1:
                           return read_string(v, r.status);
                         case 2:
                           return read_u64(v, r.created_at);
                         case 3:
                           return read_u64(v, r.updated_at);
                         case 4:
                           return read_u64(v, r.last_message_at);
                         default:
                           return read_u64(v, r.unread_user);
                       }
                     });
}

Failure read(const JsonNode& node, Source src, v1::FeedbackPush& r) {
  static constexpr std::array<Member, 5> m{{{"kind", false},
                                            {"thread_id", false},
                                            {"status", false},
                                            {"unread_user", false},
                                            {"message", false}}};
  return read_record(node, src, "struct FeedbackPush", "struct FeedbackPush with 5 elements", m,
                     [&](std::size_t i, const JsonNode& v) -> Failure {
                       switch (i) {
                         case 0:
                           return read_string(v, r.kind);
                         case 1:
                           return read_string(v, r.thread_id);
                         case 2:
                           return read_string(v, r.status);
                         case 3:
                           return read_u64(v, r.unread_user);
                         default: {
                           if (v.kind == JsonNode::Kind::null) {
                             r.message.reset();
                             return std::nullopt;
                           }
                           v1::FeedbackMessage message;
                           if (auto failure = read(v, src, message)) return failure;
                           r.message = std::move(message);
                           return std::nullopt;
                         }
                       }
                     });
}

Failure read(const JsonNode& node, Source, std::string& out) { return read_string(node, out); }

template <class T>
JsonResult<T> from_node(const JsonNode& node, Source src) {
  T out{};
  if (auto failure = read(node, src, out)) return tamba::Error(std::move(*failure));
  return out;
}

template <class T>
JsonResult<std::vector<T>> list_from_node(const JsonNode& node, Source src) {
  std::vector<T> out;
  if (auto failure = read_list(node, out, [&](const JsonNode& e, T& v) { return read(e, src, v); }))
    return tamba::Error(std::move(*failure));
  return out;
}

template <class T>
JsonResult<T> from_value(const json::value& value) {
  return from_node<T>(json_tree_from_value(value), Source::value);
}

template <class T>
JsonResult<T> from_text(std::string_view text) {
  auto tree = json_tree_parse(text);
  if (!tree) return std::move(tree).error();
  return from_node<T>(*tree, Source::text);
}

template <class T>
JsonResult<std::vector<T>> list_from_text(std::string_view text) {
  auto tree = json_tree_parse(text);
  if (!tree) return std::move(tree).error();
  return list_from_node<T>(*tree, Source::text);
}

// Compact JSON written straight into one buffer, byte for byte what
// Boost.JSON's serializer prints for the same members: a 64 KiB sync record
// costs one pass instead of a tree of values first.
class Writer {
 public:
  explicit Writer(std::size_t expect) { grow(expect); }

  void text(std::string_view s) {
    ensure(s.size() * 6 + 2);  // every byte escaped at worst
    *p_++ = '"';
    const char* in = s.data();
    const char* end = in + s.size();
    // Eight bytes at a time; a word holding a byte to escape goes byte by byte.
    while (end - in >= 8) {
      std::uint64_t word;
      std::memcpy(&word, in, 8);
      if (needs_escape(word)) {
        put_bytes(in, in + 8);
      } else {
        std::memcpy(p_, in, 8);
        p_ += 8;
      }
      in += 8;
    }
    put_bytes(in, end);
    *p_++ = '"';
  }
  void number(std::int64_t v) {
    ensure(24);
    p_ = std::to_chars(p_, p_ + 24, v).ptr;
  }
  void key(std::string_view k, bool first) {
    ensure(k.size() + 4);
    if (!first) *p_++ = ',';
    *p_++ = '"';
    std::memcpy(p_, k.data(), k.size());  // keys are plain words
    p_ += k.size();
    *p_++ = '"';
    *p_++ = ':';
  }
  void put(char c) {
    ensure(1);
    *p_++ = c;
  }
  // An object's members, in the order given.
  Writer& open() {
    put('{');
    first_ = true;
    return *this;
  }
  Writer& field(std::string_view k, std::string_view v) {
    key(k, std::exchange(first_, false));
    text(v);
    return *this;
  }
  Writer& field(std::string_view k, std::int64_t v) {
    key(k, std::exchange(first_, false));
    number(v);
    return *this;
  }
  void close() { put('}'); }
  std::string take() {
    out_.resize(static_cast<std::size_t>(p_ - out_.data()));
    return std::move(out_);
  }

 private:
  void put_bytes(const char* in, const char* end) {
    for (; in != end; ++in) {
      const auto c = static_cast<unsigned char>(*in);
      if (c >= 0x20 && c != '"' && c != '\\') {
        *p_++ = static_cast<char>(c);
      } else {
        escape(c);
      }
    }
  }
  // Maybe a byte below 0x20, a quote or a backslash in the word (never a
  // miss; a false alarm only takes the byte loop).
  static bool needs_escape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    return ((w - ones * 0x20) & ~w & highs) != 0 || zero_byte(w ^ (ones * '"')) != 0 ||
           zero_byte(w ^ (ones * '\\')) != 0;
  }
  void ensure(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - p_) < n) grow(n);
  }
  void grow(std::size_t n) {
    const std::size_t used = out_.empty() ? 0 : static_cast<std::size_t>(p_ - out_.data());
    out_.resize(std::max(out_.size() * 2, used + n));
    p_ = out_.data() + used;
    limit_ = out_.data() + out_.size();
  }
  void escape(unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    *p_++ = '\\';
    switch (c) {
      case '"':
        *p_++ = '"';
        return;
      case '\\':
        *p_++ = '\\';
        return;
      case '\b':
        *p_++ = 'b';
        return;
      case '\t':
        *p_++ = 't';
        return;
      case '\n':
        *p_++ = 'n';
        return;
      case '\f':
        *p_++ = 'f';
        return;
      case '\r':
        *p_++ = 'r';
        return;
      default:
        *p_++ = 'u';
        *p_++ = '0';
        *p_++ = '0';
        *p_++ = hex[c >> 4];
        *p_++ = hex[c & 15];
    }
  }
  std::string out_;
  bool first_ = true;
  char* p_ = nullptr;
  char* limit_ = nullptr;
};

void write(Writer& w, const Removed& r) {
  w.open().field("device_id", r.device_id).field("at_ms", r.at_ms).close();
}

void write(Writer& w, const DeviceName& r) {
  w.open().field("device_id", r.device_id).field("name", r.name).field("at_ms", r.at_ms);
  w.field("ed25519", r.ed25519).field("sig", r.sig).close();
}

void write(Writer& w, const SyncComputer& r) {
  w.open().field("device_id", r.device_id).field("name", r.name).field("kind", r.kind);
  w.field("ed25519", r.ed25519).field("x25519", r.x25519).field("last_addr", r.last_addr);
  w.field("added_ms", r.added_ms).close();
}

void write(Writer& w, const std::string& s) { w.text(s); }

// Members' texts and their keys, quotes and separators, roughly.
std::size_t expect(const Removed& r) { return r.device_id.size() + 48; }
std::size_t expect(const DeviceName& r) {
  return r.device_id.size() + r.name.size() + r.ed25519.size() + r.sig.size() + 96;
}
std::size_t expect(const SyncComputer& r) {
  return r.device_id.size() + r.name.size() + r.ed25519.size() + r.x25519.size() +
         r.last_addr.size() + 144;
}
std::size_t expect(const std::string& s) { return s.size() + 3; }

template <class T>
std::size_t expect(const std::vector<T>& list) {
  std::size_t n = 2;
  for (const auto& item : list) n += expect(item);
  return n;
}

template <class T>
void write(Writer& w, const std::vector<T>& list) {
  w.put('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) w.put(',');
    write(w, list[i]);
  }
  w.put(']');
}

template <class T>
std::string to_json(const T& value) {
  Writer w(expect(value));
  write(w, value);
  return w.take();
}

}  // namespace

JsonResult<Rendezvous> rendezvous_from_json_value(json::value value) {
  return from_value<Rendezvous>(value);
}
JsonResult<std::vector<Rendezvous>> pair_find_reply_from_json_value(json::value value) {
  return list_from_node<Rendezvous>(json_tree_from_value(value), Source::value);
}
JsonResult<KeyRequest> key_request_from_json_value(json::value value) {
  return from_value<KeyRequest>(value);
}
JsonResult<std::vector<KeyRequest>> key_requests_reply_from_json_value(json::value value) {
  return list_from_node<KeyRequest>(json_tree_from_value(value), Source::value);
}
JsonResult<AccountInfo> account_info_from_json_value(json::value value) {
  return from_value<AccountInfo>(value);
}
JsonResult<RelayPick> relay_pick_from_json_value(json::value value) {
  return from_value<RelayPick>(value);
}
JsonResult<v1::FeedbackPush> feedback_push_from_json_value(json::value value) {
  return from_value<v1::FeedbackPush>(value);
}
JsonResult<v1::FeedbackMessage> feedback_message_from_json_value(json::value value) {
  return from_value<v1::FeedbackMessage>(value);
}
JsonResult<v1::FeedbackAttachment> feedback_attachment_from_json_value(json::value value) {
  return from_value<v1::FeedbackAttachment>(value);
}
JsonResult<v1::FeedbackThread> feedback_thread_from_json_value(json::value value) {
  return from_value<v1::FeedbackThread>(value);
}

JsonResult<SyncData> sync_data_from_json(std::span<const std::uint8_t> text) {
  const std::string_view t(reinterpret_cast<const char*>(text.data()), text.size());
  if (auto direct = sync_data_read_direct(t)) return std::move(*direct);
  return sync_data_from_json_general(t);
}

JsonResult<SyncData> sync_data_from_json_general(std::string_view text) {
  return from_text<SyncData>(text);
}

std::string sync_data_to_json(const SyncData& data) {
  Writer w(expect(data.computers) + expect(data.removed) + expect(data.names) + 40);
  w.put('{');
  w.key("computers", true);
  write(w, data.computers);
  w.key("removed", false);
  write(w, data.removed);
  w.key("names", false);
  write(w, data.names);
  w.put('}');
  return w.take();
}

JsonResult<std::vector<DeviceName>> device_names_from_json(std::string_view text) {
  return list_from_text<DeviceName>(text);
}
std::string device_names_to_json(const std::vector<DeviceName>& names) { return to_json(names); }
JsonResult<std::vector<Removed>> removed_list_from_json(std::string_view text) {
  return list_from_text<Removed>(text);
}
std::string removed_list_to_json(const std::vector<Removed>& list) { return to_json(list); }
JsonResult<std::vector<std::string>> string_list_from_json(std::string_view text) {
  return list_from_text<std::string>(text);
}
std::string string_list_to_json(const std::vector<std::string>& list) { return to_json(list); }
JsonResult<Removed> removed_from_json(std::string_view text) { return from_text<Removed>(text); }
JsonResult<Rendezvous> rendezvous_from_json(std::string_view text) {
  return from_text<Rendezvous>(text);
}
std::string removed_to_json(const Removed& removed) { return to_json(removed); }

}  // namespace tamba::server
