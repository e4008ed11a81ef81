/*
 * Turns a received JSON text frame into a kind plus typed events, and builds the JSON strings the
 * device sends back. read_control_frame parses the text, picks a branch by the string member "t"
 * and fills the events through small member readers that give a default instead of an error.
 * Nothing here keeps state or touches the network, so the calls need no order among themselves. A
 * frame that can't be understood comes back as ignored with no events, which leaves the session
 * free to carry on.
 */
#include "tamba-core/service/control/control_frames.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tamba::core::control {
namespace {

namespace json = boost::json;

// Null means the key is absent. A key that is present with a JSON null gives a non-null pointer,
// so callers must still check the type.
const json::value* member(const json::object& o, std::string_view key) {
  return o.if_contains(key);
}

std::string text(const json::object& o, std::string_view key) {
  const auto* v = member(o, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool flag(const json::object& o, std::string_view key) {
  const auto* v = member(o, key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// Accepts whole numbers only: 7 reads as 7, while 7.0, "7" and a value above INT64_MAX read as 0.
// The caller can't tell such a 0 from one that was sent.
std::int64_t integer(const json::object& o, std::string_view key) {
  const auto* v = member(o, key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return 0;
}

PeerEndpoint peer_endpoint(const json::object& o) {
  return {text(o, "device_id"), text(o, "endpoint"), text(o, "relay")};
}

// Reads the greeting's own members; "iroh_peers" is left to read_control_frame, which makes
// separate events of it.
Hello hello(const json::object& o) {
  Hello h;
  if (const auto* a = member(o, "online_peers"); a != nullptr && a->is_array())
    for (const auto& e : a->get_array())
      if (e.is_string()) h.online_peers.emplace_back(e.get_string());
  h.account_required = flag(o, "account_required");
  h.account_id = text(o, "account_id");
  h.account_email = text(o, "account_email");
  if (const auto* a = member(o, "asleep_peers"); a != nullptr && a->is_array()) {
    for (const auto& e : a->get_array()) {
      const auto* peer = e.if_object();
      if (peer == nullptr) continue;
      const auto* id = member(*peer, "device_id");
      // An entry without a string id names no device and is dropped, whereas a missing "why" just
      // leaves that text empty.
      if (id == nullptr || !id->is_string()) continue;
      h.asleep_peers.push_back({std::string(id->get_string()), text(*peer, "why")});
    }
  }
  h.feedback_unread = integer(o, "feedback_unread");
  return h;
}

}  // namespace

// Reports failure through the kind, not an error: bad JSON, a non-object or a missing "t" returns
// the initial ignored frame.
ControlFrame read_control_frame(std::string_view frame_text) {
  ControlFrame out;
  json::error_code ec;
  json::value v = json::parse(frame_text, ec);
  if (ec || !v.is_object()) return out;
  const auto& o = v.get_object();
  const auto* t = member(o, "t");
  if (t == nullptr || !t->is_string()) return out;
  std::string_view type = t->get_string();
  // Set before the branches, so most of them only add events. A branch that rejects its frame must
  // return {} to get back to ignored.
  out.kind = ControlFrame::Kind::events;
  auto& ev = out.events;
  if (type == "ping") {
    out.kind = ControlFrame::Kind::ping;
  } else if (type == "hello") {
    out.kind = ControlFrame::Kind::hello;
    ev.emplace_back(hello(o));
    // These follow the Hello in the vector, so the receiver learns the greeting first and then one
    // PeerEndpoint per object entry; entries of other types are skipped.
    if (const auto* a = member(o, "iroh_peers"); a != nullptr && a->is_array())
      for (const auto& e : a->get_array())
        if (const auto* peer = e.if_object()) ev.emplace_back(peer_endpoint(*peer));
  } else if (type == "presence") {
    ev.emplace_back(Presence{text(o, "device_id"), flag(o, "online"), text(o, "asleep")});
  } else if (type == "peer_iroh") {
    ev.emplace_back(peer_endpoint(o));
  } else if (type == "incoming") {
    ev.emplace_back(Incoming{text(o, "from"), text(o, "token"), text(o, "relay"),
                             text(o, "relay_cert"), text(o, "purpose") == "pair"});
  } else if (type == "unpaired") {
    ev.emplace_back(Unpaired{text(o, "device_id"), text(o, "proof"), integer(o, "ts")});
  } else if (type == "sync") {
    ev.emplace_back(Sync{integer(o, "version")});
  } else if (type == "key_request") {
    const auto* r = member(o, "request");
    // Unlike the lenient text members, an absent or invalid request discards the whole frame.
    if (r == nullptr) return {};
    auto request = service_records::key_request_from_json_value(*r);
    if (!request) return {};
    ev.emplace_back(KeyRequestEvent{std::move(request).value()});
  } else if (type == "key_grant") {
    ev.emplace_back(KeyGrant{});
  } else if (type == "key_denied") {
    ev.emplace_back(KeyDenied{});
  } else if (type == "key_request_done") {
    ev.emplace_back(KeyRequestDone{text(o, "device_id")});
  } else if (type == "signed_out") {
    ev.emplace_back(SignedOut{});
  } else if (type == "pairing_check") {
    ev.emplace_back(PairingCheck{text(o, "device_id")});
  } else if (type == "feedback") {
    // Takes the whole frame value, since the push's members are read from the top level and not
    // from a nested object.
    auto push = service_records::feedback_push_from_json_value(v);
    if (!push) return {};
    ev.emplace_back(Feedback{std::move(push).value()});
  } else {
    return {};
  }
  return out;
}

std::string control_ping_frame() { return R"({"t":"ping"})"; }
std::string control_pong_frame() { return R"({"t":"pong"})"; }

std::string control_sleeping_frame(std::string_view why) {
  json::object o;
  o["t"] = "sleeping";
  o["why"] = why;
  return json::serialize(o);
}

std::string control_links_frame(const std::vector<server::LinkEntry>& links) {
  json::array list;
  for (const auto& l : links) {
    json::object e;
    e["device"] = l.first;
    e["path"] = l.second;
    // Zero is left out, so a link entry without "rtt" stands for a number of 0.
    if (l.number != 0) e["rtt"] = l.number;
    list.push_back(std::move(e));
  }
  json::object o;
  o["t"] = "links";
  o["links"] = std::move(list);
  return json::serialize(o);
}

std::string control_iroh_frame(std::string_view endpoint, std::string_view relay) {
  json::object o;
  o["t"] = "iroh";
  o["endpoint"] = endpoint;
  o["relay"] = relay;
  return json::serialize(o);
}

std::string control_url(std::string_view base, std::string_view token,
                        std::string_view access_query) {
  std::string url(base);
  if (auto at = url.find("https://"); at != std::string::npos) url.replace(at, 8, "wss://");
  if (auto at = url.find("http://"); at != std::string::npos) url.replace(at, 7, "ws://");
  url += "/v1/control?auth=";
  url += token;
  url += access_query;
  return url;
}

}  // namespace tamba::core::control
