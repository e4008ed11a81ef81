/*
 * Runs wake attempts as a small state machine over three maps: facts_ (what each computer
 * reported), attempts_ (those under way) and last_ (the state last announced). wake() opens an
 * attempt and makes the first send pass; check() then repeats the sends, asks for dials and ends
 * the attempt on success or at its deadline. State changes go through emit(), which builds the
 * event from the maps, so a method must update them before calling it. Nothing is sent from here:
 * the work is collected in a WakeOut for the caller. The free functions at the end turn power
 * status into display text.
 */
#include "tamba-core/engine/wake/book.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "tamba-crypto/encoding.hpp"
#include "tamba-i18n/lang.hpp"
#include "tamba-proto/entry/entry.hpp"

namespace tamba::core::wake {
namespace {

// The result is in host byte order, so that a prefix mask covers the leading octets.
std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// Some interface of each sits in one IPv4 network with the same prefix.
bool share_network(const pb::WakeInfo& a, const pb::WakeInfo& b) {
  for (const auto& x : a.interfaces) {
    const auto xa = parse_ipv4(x.ipv4);
    // Prefix 0 would give an empty mask that matches every address, and a shift by 32 or more is
    // undefined, so only 1 to 30 count.
    if (!xa || x.prefix < 1 || x.prefix > 30) continue;
    const std::uint32_t mask = ~(~0u >> x.prefix);
    for (const auto& y : b.interfaces) {
      const auto ya = parse_ipv4(y.ipv4);
      if (ya && y.prefix == x.prefix && (*xa & mask) == (*ya & mask)) return true;
    }
  }
  return false;
}

bool lowercase_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Replaces each {} with the next argument, left to right. Inserted text is not scanned again, so a
// session name containing {} stays as it is; placeholders beyond the last argument are kept
// literally.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string pick(std::string_view zh, std::string_view en) {
  return std::string(i18n::i18n_pick(zh, en));
}

// The text of a reason code shared by both statuses; empty when it has none.
std::string reason_code_text(const std::string& code, const std::string& error) {
  if (code == "off") return pick("已关闭", "Off");
  if (code == "paused") return pick("远程访问已暂停", "Remote access is paused");
  if (code == "failed") return fill(pick("系统拒绝了（{}）", "The system refused ({})"), {error});
  if (code == "battery") return pick("正在使用电池", "Running on battery");
  if (code == "no_devices") return pick("还没有配对的设备", "No devices are paired yet");
  return {};
}

std::string reason_text(const pb::AwakeReason& r) {
  const std::string& label = r.session.empty() ? r.session_id : r.session;
  if (r.kind == "reachable") return pick("始终可连接", "Always reachable");
  if (r.kind == "lid") return pick("盖子已合上", "The lid is closed");
  if (r.kind == "working") return fill(pick("{} 正在工作", "{} is working"), {label});
  if (r.kind == "waiting") return fill(pick("{} 正在等你", "{} is waiting for you"), {label});
  if (r.kind == "viewing") {
    if (!r.device.empty())
      return fill(pick("{} 正在查看 {}", "{} is viewing {}"), {r.device, label});
    return fill(pick("有设备正在查看 {}", "A device is viewing {}"), {label});
  }
  // Any kind not matched above ends up with this text.
  return fill(pick("{} 一直在输出", "{} has been writing output"), {label});
}

}  // namespace

std::string wake_setting_key(const std::string& device_id) { return "wake:" + device_id; }

std::optional<WakeView::Peer> WakeBook::peer(const std::string& device_id) const {
  for (auto& p : view_.link_table())
    if (p.device_id == device_id) return p;
  return std::nullopt;
}

// A stored value that is missing or does not decode leaves the computer without facts, but its
// state is still emitted, with can_wake false.
WakeOut WakeBook::load() {
  WakeOut out;
  for (const auto& p : view_.link_table()) {
    const auto text = view_.setting(wake_setting_key(p.device_id));
    if (text && lowercase_hex(*text)) {
      if (const auto bytes = crypto::hex_decode(*text)) {
        auto info = proto::decode_wake_info(*bytes);
        if (info) facts_[p.device_id] = std::move(*info);
      }
    }
    emit(p.device_id, "", "", out);
  }
  return out;
}

WakeOut WakeBook::store(const std::string& device_id, const pb::WakeInfo& info) {
  WakeOut out;
  // Facts equal to those held cause neither a settings write nor an event.
  if (const auto it = facts_.find(device_id); it != facts_.end() && it->second == info) return out;
  // A failed write is not reported; the facts in memory change all the same.
  out.settings.emplace_back(wake_setting_key(device_id),
                            crypto::hex_encode(proto::encode_wake_info(info)));
  facts_[device_id] = info;
  const auto last = last_.find(device_id);
  // Runs after facts_ is updated, because emit reads can_wake, network_wake and wifi_only from it.
  // The last announced state is kept, while its detail is cleared.
  emit(device_id, last == last_.end() ? std::string() : last->second.state, "", out);
  return out;
}

WakeOut WakeBook::wake(const std::string& device_id) {
  WakeOut out;
  if (const auto p = peer(device_id); p && p->live) {
    emit(device_id, "awake", "", out);
    return out;
  }
  const auto it = facts_.find(device_id);
  if (it == facts_.end() || it->second.interfaces.empty()) {
    emit(device_id, "failed", "unknown", out);
    return out;
  }
  const auto now = clock_.now();
  // The attempt must exist before send_pass, which records into it what was tried. Starting at 0
  // s, the deadline is 90 s and send_pass moves next_send to 15 s; next_connect stays at 0 s, so
  // the next check may dial at once. Asking again during an attempt starts it afresh.
  attempts_[device_id] = Attempt{{}, now + kWakeAttemptLength, now, now};
  send_pass(device_id, out);
  // An empty list means that neither this device nor a helper could reach the target's network.
  // The attempt is erased first so that the failure event carries no deadline.
  if (attempts_[device_id].tried.empty()) {
    attempts_.erase(device_id);
    emit(device_id, "failed", "not_on_network", out);
    return out;
  }
  if (peer(device_id)) out.reconnect_soon.push_back(device_id);
  emit(device_id, "waking", "", out);
  return out;
}

// Uses two routes side by side: packets from this device if it shares the target's network, and a
// request to each suitable helper computer. Both are only queued in out.
void WakeBook::send_pass(const std::string& target, WakeOut& out) {
  const auto it = facts_.find(target);
  if (it == facts_.end()) return;
  const auto interfaces = it->second.interfaces;
  std::vector<std::string> labels;
  if (view_.same_network(interfaces)) {
    labels.push_back("phone");
    out.packets.push_back(interfaces);
  }
  for (const auto& h : view_.link_table()) {
    if (h.device_id == target || !h.live || h.kind != 1) continue;
    const auto hf = facts_.find(h.device_id);
    // A helper counts only if it has reported its own interfaces and one of them shares a network
    // with the target.
    if (hf == facts_.end() || !share_network(hf->second, it->second)) continue;
    pb::WakeRequest req;
    req.targets = interfaces;
    out.requests.emplace_back(h.device_id, std::move(req));
    labels.push_back(h.name);
  }
  const auto at = attempts_.find(target);
  if (at == attempts_.end()) return;
  at->second.next_send = clock_.now() + kWakeSendEvery;
  // Later passes find mostly the same routes, so a label is added only once, in the order of first
  // use.
  for (auto& l : labels)
    if (std::find(at->second.tried.begin(), at->second.tried.end(), l) == at->second.tried.end())
      at->second.tried.push_back(std::move(l));
}

void WakeBook::settle(const std::string& device_id, WakeOut& out) {
  // Without an attempt under way nothing is announced, so an ordinary link coming up produces no
  // wake event here.
  if (attempts_.erase(device_id) != 0) emit(device_id, "awake", "", out);
}

WakeOut WakeBook::settle_awake(const std::string& device_id) {
  WakeOut out;
  settle(device_id, out);
  return out;
}

WakeOut WakeBook::check() {
  WakeOut out;
  if (attempts_.empty() || view_.through_daemon()) return out;
  // The ids are copied because settle and the deadline branch erase from attempts_, which would
  // invalidate the iterator of a loop over the map.
  std::vector<std::string> ids;
  for (const auto& [id, a] : attempts_) ids.push_back(id);
  for (const auto& c : ids) {
    const auto p = peer(c);
    if (!p || p->live) {
      settle(c, out);
      continue;
    }
    auto& a = attempts_.at(c);
    const auto now = clock_.now();
    // Tested before the resend, so an expired attempt sends nothing more. With checks on time,
    // passes fall at 0, 15, 30, 45, 60 and 75 s, and the check at 90 s reports no_answer.
    if (now >= a.deadline) {
      attempts_.erase(c);
      emit(c, "failed", "no_answer", out);
      continue;
    }
    if (now >= a.next_send) {
      send_pass(c, out);
      // Emitted after the pass because tried may have grown; if nothing visible changed, emit
      // drops the event.
      emit(c, "waking", "", out);
    }
    auto& b = attempts_.at(c);
    if (now < b.next_connect) continue;
    // The next dial time moves on even when a connection is already being made and no new dial is
    // requested.
    b.next_connect = now + kWakeConnectEvery;
    if (!view_.connecting(c)) out.connect.push_back(c);
  }
  return out;
}

WakeOut WakeBook::forget(const std::string& device_id) {
  WakeOut out;
  out.settings.emplace_back(wake_setting_key(device_id), "");
  facts_.erase(device_id);
  attempts_.erase(device_id);
  // Dropping the last state keeps publish_all from replaying a forgotten computer and makes its
  // next emit count as new.
  last_.erase(device_id);
  return out;
}

WakeOut WakeBook::publish_all() const {
  WakeOut out;
  for (const auto& [id, s] : last_) out.events.push_back(s);
  return out;
}

void WakeBook::emit(const std::string& device_id, std::string state, std::string detail,
                    WakeOut& out) {
  WakeState s;
  s.device_id = device_id;
  s.state = std::move(state);
  s.detail = std::move(detail);
  if (const auto a = attempts_.find(device_id); a != attempts_.end()) {
    s.tried = a->second.tried;
    // Turns the deadline into the scale of now_ms: with 90 s left and now_ms at 1000000,
    // deadline_ms is 1090000. A deadline already past counts as zero time left.
    const auto left = std::max(a->second.deadline - clock_.now(), rt::Clock::Duration::zero());
    s.deadline_ms = static_cast<std::int64_t>(clock_.now_ms()) +
                    std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  }
  if (const auto f = facts_.find(device_id); f != facts_.end()) {
    const auto& itfs = f->second.interfaces;
    s.network_wake = f->second.network_wake;
    s.can_wake = !itfs.empty();
    // The emptiness test is needed because all_of is true for an empty list.
    s.wifi_only = !itfs.empty() &&
                  std::all_of(itfs.begin(), itfs.end(), [](const auto& i) { return i.wifi; });
  }
  // An event goes out only when some field differs from the last one for this computer, which lets
  // callers emit freely.
  if (const auto l = last_.find(device_id); l != last_.end() && l->second == s) return;
  last_[device_id] = s;
  out.events.push_back(std::move(s));
}

std::pair<bool, std::string> keep_awake_status(const pb::Power& power) {
  if (power.holding) {
    if (power.reasons.empty()) return {true, {}};
    // Only the first reason is spelled out: with three reasons the text is the first one followed
    // by "and 2 more".
    std::string text = reason_text(power.reasons.front());
    if (power.reasons.size() > 1)
      text = fill(pick("{}，还有 {} 项", "{}, and {} more"),
                  {text, std::to_string(power.reasons.size() - 1)});
    return {true, text};
  }
  std::string text = reason_code_text(power.blocked, power.error);
  // Reached for an empty blocked code and for one that reason_code_text does not know.
  if (text.empty()) text = pick("没有进行中的工作", "Nothing is in progress");
  return {false, text};
}

std::pair<bool, std::string> lid_status(const pb::Power& power) {
  if (power.lid_holding) return {true, {}};
  const std::string& code = power.lid_blocked;
  // Off gives no text here, so the shared "Off" wording is not used for the lid.
  if (code.empty() || code == "off") return {false, {}};
  if (code == "hot") return {false, pick("电脑温度过高", "The computer is too hot")};
  if (code == "auth")
    return {false, pick("尚未获得许可：请先关闭再重新打开",
                        "Not allowed yet: turn this off and on again")};
  if (code == "no_lid") return {false, pick("这台电脑没有盖子", "This computer has no lid")};
  if (code == "low_battery")
    return {false, fill(pick("电量低于 {}%", "Battery below {}%"), {"10"})};
  // An unknown code yields false with empty text.
  return {false, reason_code_text(code, power.lid_error)};
}

}  // namespace tamba::core::wake
