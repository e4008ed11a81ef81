/*
 * Reads JSON, given as a boost::json value or as text, into typed records. Apart from a direct
 * reader that sync data tries first, both forms become a JsonNode tree, so one set of `read`
 * overloads serves them, and `Source` goes along to say which form it was. An overload gives
 * read_record a table of member names and a callback that stores the member with a given index;
 * nested records go through their own overload. The first Failure passed back becomes the error,
 * so a caller gets a complete result or none.
 */
#include "tamba-core/server/records.hpp"

#include <algorithm>
#include <array>
#include <utility>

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
  // -1 in the JSON is stored as 18446744073709551615, and casting the field back to a signed
  // 64-bit number gives -1 again; numbers from 0 up are unchanged. On failure `out` keeps its old
  // value.
  std::int64_t v = 0;
  if (auto failure = read_int64(node, v)) return failure;
  out = static_cast<std::uint64_t>(v);
  return std::nullopt;
}

// A name's place in the table is the index the callback gets, so table and switch must keep the
// same order. A new member needs a row, a case, and a new count in both the array size and the
// "with 5 elements" text. Without its own case, index 5 would land in `default` and be read into
// `relay_provisional`.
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
                         // `default` stands for the last index, 4, and gives the lambda a return
                         // value on each path. The other switches in these readers end the same
                         // way.
                         default:
                           return read_bool(v, r.relay_provisional);
                       }
                     });
}

// The keys and the commitment stay strings. Their length and encoding are not checked here, so
// code that uses them has to decode them and handle bad values.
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
                           // The number is not compared with a set of known kinds; one that this
                           // program has no meaning for reaches the caller as it is.
                           return read_int64(v, r.kind);
                         default:
                           return read_string(v, r.platform);
                       }
                     });
}

// Reached only through the device list of AccountInfo; no function below reads a single device. It
// has to be declared above that reader, whose lambda calls it.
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
                           // Read straight into a signed field, unlike the feedback times further
                           // down, which are unsigned and go through read_u64.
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

// With two members a conditional does the work of the switch: index 0 is `relay` and any other
// index is `provisional`. A third member would need a switch, or it would be read as the flag.
Failure read(const JsonNode& node, Source src, RelayPick& r) {
  static constexpr std::array<Member, 2> m{{{"relay", true}, {"provisional", false}}};
  return read_record(node, src, "struct RelayPick", "struct RelayPick with 2 elements", m,
                     [&](std::size_t i, const JsonNode& v) -> Failure {
                       return i == 0 ? read_string(v, r.relay) : read_bool(v, r.provisional);
                     });
}

// Apart from the device list the members are plain values. They are stored as they come: nothing
// here checks that `account_id` or `email` is present when `signed_in` is true.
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
                           // `src` is captured and passed on, so the devices are read as coming
                           // from the same kind of input as the account around them.
                           return read_list(v, r.devices, [&](const JsonNode& e, AccountDevice& d) {
                             return read(e, src, d);
                           });
                       }
                     });
}

// Used in three ways: for one object, for a list of its own, and for the `removed` list inside
// SyncData. A change to its members affects all three.
Failure read(const JsonNode& node, Source src, Removed& r) {
  static constexpr std::array<Member, 2> m{{{"device_id", true}, {"at_ms", true}}};
  return read_record(node, src, "struct Removed", "struct Removed with 2 elements", m,
                     [&](std::size_t i, const JsonNode& v) -> Failure {
                       return i == 0 ? read_string(v, r.device_id) : read_int64(v, r.at_ms);
                     });
}

// Serves both the `names` list in SyncData and a list that stands alone. `ed25519` and `sig` are
// only copied: the signature is not verified while reading, so a name that parsed is not yet
// proven to come from its device.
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

// Keys and the last address are kept as text, with no check of their form here. `added_ms` is a
// signed 64-bit number, the same reading that `at_ms` gets in Removed and DeviceName.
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
                           // This field is 32 bits wide, while `kind` in KeyRequest and
                           // AccountDevice is read as a 64-bit number. The read function has to
                           // match the field's type.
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

// The three lists are independent here: a device that stands in both `computers` and `removed` is
// kept in both, and settling that is left to the code that uses the data.
Failure read(const JsonNode& node, Source src, SyncData& r) {
  static constexpr std::array<Member, 3> m{
      {{"computers", true}, {"removed", false}, {"names", false}}};
  return read_record(node, src, "struct SyncData", "struct SyncData with 3 elements", m,
                     [&](std::size_t i, const JsonNode& v) -> Failure {
                       // One generic lambda serves all three lists: the element type of the list
                       // picks the overload, so `computers` leads to the SyncComputer reader and
                       // `names` to the DeviceName reader. A list of another type needs its own
                       // `read` declared above.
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

// Fills a wire type from the `v1` namespace rather than a record of this namespace. It stands
// before the message reader, which calls it for each attachment.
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
                           // The field is unsigned, so it takes the signed detour through
                           // read_u64. A negative size in the JSON would come out as a very large
                           // number, not as an error from the cast.
                           return read_u64(v, r.size);
                         default:
                           return read_u64(v, r.created_at);
                       }
                     });
}

// Called from two places: for a message on its own and for the one inside a FeedbackPush. Its
// numbers are unsigned fields and go through read_u64, while `thread_id` and `device_id` are
// strings.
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
                           // The attachment type is spelled out in the lambda, as this list has a
                           // single element type. A Failure from an attachment is returned to
                           // read_list unchanged.
                           return read_list(v, r.attachments,
                                            [&](const JsonNode& e, v1::FeedbackAttachment& a) {
                                              return read(e, src, a);
                                            });
                       }
                     });
}

// The thread's `id` is a string, like `thread_id` in messages and pushes, whereas a message's own
// `id` is a number. The two must not be read with the same function.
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
                           // Index 5, a count held unsigned like the times above it; read_u64
                           // keeps the bits of a negative number instead of clamping it to zero.
                           return read_u64(v, r.unread_user);
                       }
                     });
}

// `message` is the one optional record here. A push that carries one passes through three readers,
// for the push, the message and its attachments, with the same `src` throughout.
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
                           // An explicit null counts as no message, so the optional is cleared and
                           // the reading succeeds. Without this branch the null would go to the
                           // message reader, which is meant for a record.
                           if (v.kind == JsonNode::Kind::null) {
                             r.message.reset();
                             return std::nullopt;
                           }
                           // Read into a local first and moved over only on success, so
                           // `r.message` does not hold a half-read message after a failure.
                           v1::FeedbackMessage message;
                           if (auto failure = read(v, src, message)) return failure;
                           r.message = std::move(message);
                           return std::nullopt;
                         }
                       }
                     });
}

// Gives strings the same signature as the records, so that list_from_node works for a list of
// strings as well. The source is ignored because a string has nothing nested to pass it to.
Failure read(const JsonNode& node, Source, std::string& out) { return read_string(node, out); }

// The unqualified call to `read` picks the overload by the type of `out`. The overloads sit in an
// unnamed namespace and have to be declared above this template to be found.
template <class T>
JsonResult<T> from_node(const JsonNode& node, Source src) {
  // The braces value-initialise the record, so a plain number or flag without an initialiser of
  // its own starts at zero or false and stays so if the callback does not run for it.
  T out{};
  // The failure's content moves into the error, and the partly filled record is dropped with
  // `out`.
  if (auto failure = read(node, src, out)) return tamba::Error(std::move(*failure));
  return out;
}

// For input whose top level is a list rather than an object. As with single records, a failure
// discards the elements read so far.
template <class T>
JsonResult<std::vector<T>> list_from_node(const JsonNode& node, Source src) {
  std::vector<T> out;
  if (auto failure = read_list(node, out, [&](const JsonNode& e, T& v) { return read(e, src, v); }))
    return tamba::Error(std::move(*failure));
  return out;
}

// Converts the boost::json value to the common tree first; the conversion itself has no error to
// check, so what can fail here is the reading of the record.
template <class T>
JsonResult<T> from_value(const json::value& value) {
  return from_node<T>(json_tree_from_value(value), Source::value);
}

template <class T>
JsonResult<T> from_text(std::string_view text) {
  // Malformed text ends here with the parser's own error. The shape of the record is looked at
  // only once the whole text has parsed.
  auto tree = json_tree_parse(text);
  if (!tree) return std::move(tree).error();
  return from_node<T>(*tree, Source::text);
}

template <class T>
JsonResult<std::vector<T>> list_from_text(std::string_view text) {
  auto tree = json_tree_parse(text);
  if (!tree) return std::move(tree).error();
  // `Source::text` must match the way the tree was made; the functions that start from a
  // boost::json value pass `Source::value` instead.
  return list_from_node<T>(*tree, Source::text);
}

}  // namespace

// The templates above are visible in this file only, so other code gets at them through the plain
// functions from here on. Each picks a record type and a form of input and adds no checks of its
// own.
JsonResult<Rendezvous> rendezvous_from_json_value(json::value value) {
  return from_value<Rendezvous>(value);
}
// The reply is itself a list, not an object that holds one. from_value reads single records, so
// the tree is made here and handed to the list reader.
JsonResult<std::vector<Rendezvous>> pair_find_reply_from_json_value(json::value value) {
  return list_from_node<Rendezvous>(json_tree_from_value(value), Source::value);
}
JsonResult<KeyRequest> key_request_from_json_value(json::value value) {
  return from_value<KeyRequest>(value);
}
// Goes the same way as the pairing reply: one malformed request that fails its reader costs the
// caller the whole list, since there is no partial result.
JsonResult<std::vector<KeyRequest>> key_requests_reply_from_json_value(json::value value) {
  return list_from_node<KeyRequest>(json_tree_from_value(value), Source::value);
}
JsonResult<AccountInfo> account_info_from_json_value(json::value value) {
  return from_value<AccountInfo>(value);
}
JsonResult<RelayPick> relay_pick_from_json_value(json::value value) {
  return from_value<RelayPick>(value);
}
// The only public way to the push reader, and only from a parsed value; there is no version that
// takes text.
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

// Tries the direct reader first and falls back to the tree when it yields nothing. Its reason for
// giving up is not passed on, so an error the caller sees comes from the general path.
JsonResult<SyncData> sync_data_from_json(std::span<const std::uint8_t> text) {
  // Views the caller's bytes as characters without copying them, so the span has to stay valid
  // during the call. The length goes along, so no terminating zero is needed.
  const std::string_view t(reinterpret_cast<const char*>(text.data()), text.size());
  if (auto direct = sync_data_read_direct(t)) return std::move(*direct);
  return sync_data_from_json_general(t);
}

// The tree path on its own. For input that both paths accept they should give the same record, so
// a member added to SyncData has to be considered in the direct reader as well.
JsonResult<SyncData> sync_data_from_json_general(std::string_view text) {
  return from_text<SyncData>(text);
}

// Expects a list at the top level, such as the `names` part of SyncData standing alone, and uses
// the same element reader.
JsonResult<std::vector<DeviceName>> device_names_from_json(std::string_view text) {
  return list_from_text<DeviceName>(text);
}
JsonResult<std::vector<Removed>> removed_list_from_json(std::string_view text) {
  return list_from_text<Removed>(text);
}
// Here the element type is std::string, which leads to the small overload above the templates
// instead of a record reader.
JsonResult<std::vector<std::string>> string_list_from_json(std::string_view text) {
  return list_from_text<std::string>(text);
}
// The single-object counterpart of the list function above: text holding one removal goes here,
// and a list of them goes there.
JsonResult<Removed> removed_from_json(std::string_view text) { return from_text<Removed>(text); }
JsonResult<Rendezvous> rendezvous_from_json(std::string_view text) {
  return from_text<Rendezvous>(text);
}

}  // namespace tamba::server
