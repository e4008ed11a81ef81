/*
 * Turns account calls into background tasks and folds their results back into one status, the
 * settings and the peer table. A call such as check goes through begin, which publishes a busy
 * status, then spawns a task whose result returns through handle, which publishes again. Control
 * events enter by control_step and start the same kind of tasks. Syncing needs a key kept sealed
 * in the settings: a first device makes it, a later one waits with a link code until approve on
 * another device grants it. With the key, sync_status_refresh exchanges data and take_sync_data
 * stores new computers for connect_sync to join.
 */
#include "tamba-core/engine/client_account/account_owner.hpp"

#include <algorithm>

#include <sodium.h>

#include "tamba-core/engine/client_account/sync_merge.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/service/account/sync_crypto.hpp"
#include "tamba-crypto/encoding.hpp"
#include "tamba-i18n/lang.hpp"
#include "tamba-proto/entry/entry.hpp"

namespace tamba::core::client_account {
namespace {

constexpr std::string_view kTarget = "tamba_core::client_account";
using crypto::Base64;

std::string pick(std::string_view zh, std::string_view en) {
  return std::string(i18n::i18n_current_lang() == i18n::Lang::zh ? zh : en);
}

// A missing or unreadable list setting reads as the empty list.
template <class T>
T list_or_empty(tamba::Result<T> r) {
  return r.ok() ? std::move(r).value() : T{};
}

// sodium_memzero is used because a plain memset on memory that is not read again may be dropped by
// the optimizer.
void wipe(std::span<std::uint8_t> bytes) noexcept { sodium_memzero(bytes.data(), bytes.size()); }

// The word ends up in status_.done and tells the user interface which action finished. Kinds
// outside the list give an empty word, so a failed background result shows its error without
// claiming that an action ended.
std::string_view word_of(AccountResultKind kind) {
  switch (kind) {
    case AccountResultKind::check:
      return "check";
    case AccountResultKind::code_sent:
      return "code";
    case AccountResultKind::signed_in:
      return "sign_in";
    case AccountResultKind::password_changed:
      return "password";
    case AccountResultKind::deleted:
      return "delete";
    default:
      return "";
  }
}

// The request's keys, when they decode and match its device id.
std::optional<crypto::PeerKeys> request_keys(const service_records::KeyRequest& r) {
  auto ed = crypto::base64_decode(r.ed25519, Base64::url_unpadded);
  auto x = crypto::base64_decode(r.x25519, Base64::url_unpadded);
  if (!ed || !x) return std::nullopt;
  auto keys = crypto::peer_keys_from_slices(*ed, *x);
  if (!keys) return std::nullopt;
  // The device id must be the fingerprint of the very keys sent, so a request cannot carry one
  // device's id with another device's keys.
  if (crypto::key_fingerprint_of(*keys) != r.device_id) return std::nullopt;
  return std::move(keys).value();
}

std::string kind_word(std::int32_t kind) {
  if (kind == 1) return pick("电脑", "Computer");
  if (kind == 3) return pick("平板", "Tablet");
  return pick("手机", "Phone");
}

}  // namespace

AccountOwner::AccountOwner(core::store::sql::Db& store, crypto::DeviceIdentity identity,
                           Client client, std::string device_name, ResultSender post)
    : store_(store),
      identity_(std::move(identity)),
      client_(std::move(client)),
      device_name_(std::move(device_name)),
      sender_(std::move(post)) {
  // Runs last, since held_key reads both store_ and identity_.
  load_stored();
}

// What a previous run left: the signed-in e-mail, the sync link state and,
// while waiting, the link code to show again.
void AccountOwner::load_stored() {
  const std::string email = setting("account_email");
  if (email.empty()) return;
  status_.email = email;
  status_.signed_in = true;
  // A held key wins over a leftover waiting mark. The link code is rebuilt from the stored secret,
  // so it is the same code the user saw before the restart.
  if (held_key()) {
    status_.sync_state = "ready";
  } else if (setting("sync_waiting") == "1") {
    status_.sync_state = "waiting";
    if (auto secret = stored_link_secret()) {
      status_.link_code = account::link_code_encode(*secret);
      wipe(std::span<std::uint8_t>(secret->data(), secret->size()));
    }
  } else {
    status_.sync_state = "none";
  }
}

// Keeps no handle on the task: whatever it has to report comes back through the sender given to
// it.
template <class T>
void AccountOwner::spawn(rt::Task<T> task) {
  rt::spawn_with_lang(rt::core_runtime().executor(), std::move(task));
}

// A missing setting and an empty one read alike, which is why writing "" is enough to clear a
// setting elsewhere in this class.
std::string AccountOwner::setting(std::string_view key) const {
  return core::store::store_get_setting(store_, key).value_or(std::string());
}

// A failed write is logged and the caller goes on with the status in memory. The log names the key
// and leaves out the value, because values include the link secret in plain hex.
void AccountOwner::set(std::string_view key, std::string_view value) {
  if (auto r = core::store::store_set_setting(store_, key, value); !r)
    log::warn(kTarget, "cannot store an account setting", {{"key", std::string(key)}});
}

// Appends a copy, so later changes to status_ leave the published ones as they were.
void AccountOwner::publish() { published_.push_back(status_); }

// Read and checked against this identity at each call, with no copy kept in the object, so a new
// or cleared setting counts from the next call on.
std::optional<crypto::Secret32> AccountOwner::held_key() const {
  return account::sync_key_check(identity_, setting("sync_key"));
}

std::optional<account::LinkSecret> AccountOwner::stored_link_secret() const {
  auto bytes = crypto::hex_decode(setting("sync_link"));
  // Ten bytes are 20 hex digits in the setting. Another length reads as no secret, which also
  // keeps the copy below within bounds, as std::copy checks none.
  if (!bytes || bytes->size() != 10) return std::nullopt;
  account::LinkSecret s{};
  std::copy(bytes->begin(), bytes->end(), s.begin());
  // Clears the decoded buffer only; the returned copy is the caller's to wipe.
  wipe(*bytes);
  return s;
}

// Gate for the actions that show progress: true means that a busy status is out and the caller
// must start its task, whose result ends the busy state. Without a client the action finishes
// here, with its word and the error no_server in one published status.
bool AccountOwner::begin(std::string_view word) {
  if (!client_) {
    status_.error = pick("需要先在 设置 → 连接 里设置中继服务器",
                         "Set up a relay server first in Settings → Connection");
    status_.error_code = "no_server";
    status_.busy = false;
    status_.done = std::string(word);
    publish();
    // The word belongs to one published status; left in place, the next publish would report the
    // action as finished again.
    status_.done.clear();
    return false;
  }
  status_.error.clear();
  status_.error_code.clear();
  status_.done.clear();
  status_.busy = true;
  publish();
  return true;
}

// Does not publish; handle does so after it returns.
void AccountOwner::fail(std::string_view word, const AccountError& error) {
  status_.busy = false;
  status_.done = std::string(word);
  status_.error = error.text;
  status_.error_code = error.code;
}

void AccountOwner::check(std::string email) {
  if (begin("check")) spawn(task_check(client_, std::move(email), sender_));
}

void AccountOwner::send_code(std::string email, std::string_view purpose) {
  if (begin("code"))
    spawn(task_send_code(client_, std::move(email), purpose_number(purpose), sender_));
}

void AccountOwner::login_verify(std::string email, std::string code) {
  if (begin("sign_in"))
    spawn(task_sign_in_code(client_, std::move(email), std::move(code), std::nullopt, sender_));
}

void AccountOwner::verify_set_password(std::string email, std::string code, std::string password) {
  if (begin("sign_in"))
    spawn(task_sign_in_code(client_, std::move(email), std::move(code), std::move(password),
                            sender_));
}

void AccountOwner::sign_in_password(std::string email, std::string password) {
  if (begin("sign_in"))
    spawn(task_sign_in_password(client_, std::move(email), std::move(password), sender_));
}

void AccountOwner::change_password(std::string current, std::string next) {
  if (begin("password"))
    spawn(task_change_password(client_, std::move(current), std::move(next), sender_));
}

// Skips begin, so no busy status is shown. The local state stays until the logged_out result
// reaches handle.
void AccountOwner::logout() { spawn(task_logout(client_, sender_)); }

void AccountOwner::delete_account() {
  if (!begin("delete")) return;
  // The proof derived from the sync key goes along when the key is held. Without it the deletion
  // is still requested, unlike remove_device, which stops there.
  std::optional<std::string> auth;
  if (auto key = held_key())
    auth = crypto::base64_encode(account::sync_auth_derive(*key), Base64::standard_padded);
  spawn(task_delete(client_, std::move(auth), sender_));
}

void AccountOwner::remove_device(std::string device_id) {
  if (!client_) return;
  auto key = held_key();
  if (!key) {
    status_.error =
        pick("这台设备还没有同步密钥，不能移出其他设备",
             "This device doesn't have the sync key yet, so it can't remove other devices.");
    publish();
    return;
  }
  status_.busy = true;
  publish();
  spawn(task_remove_device(
      client_, std::move(device_id),
      crypto::base64_encode(account::sync_auth_derive(*key), Base64::standard_padded), sender_));
}

// When signed out it only publishes the current status. Otherwise the task is told whether this
// device holds the key and whether it waits for one, and a holder exchanges its sync data too.
void AccountOwner::refresh() {
  if (!status_.signed_in) {
    publish();
    return;
  }
  if (!client_) return;
  bool holds = held_key().has_value();
  spawn(task_refresh(client_, holds, status_.sync_state == "waiting", sender_));
  if (holds) sync_status_refresh();
}

// Finds the request that belongs to the typed code. The waiting device sent a hash over its link
// secret and its public keys (see after_sign_in); the same hash is computed here for each pending
// request, and the first match is granted. A code typed wrongly therefore matches no request and
// ends in the error at the bottom.
void AccountOwner::approve(std::string_view link_code) {
  auto secret = account::link_code_parse(link_code);
  if (!secret) {
    status_.error = pick("链接码是 16 个字母和数字，请再核对一下",
                         "A link code is 16 letters and digits. Check it and try again.");
    publish();
    return;
  }
  for (const auto& request : pending_) {
    auto keys = request_keys(request);
    if (!keys) continue;
    auto commit = crypto::base64_decode(request.commit, Base64::standard_padded);
    if (!commit) continue;
    auto expected = account::sync_label_hash(*secret, *keys);
    // Compared in constant time, so the duration does not tell how many leading bytes agree.
    if (!crypto::ct_equal(*commit, expected)) continue;
    auto key = held_key();
    if (!key) return;
    proto::v1::SyncGrant grant;
    grant.sync_key = proto::Bytes::copy(key->span());
    // The secret travels back inside the sealed grant: take_grants on the other device accepts the
    // key only when it finds its own secret there.
    grant.link_secret = proto::Bytes::copy(*secret);
    auto now = static_cast<std::int64_t>(client_->clock().now_ms());
    // One voucher for each computer stored here, made out to the new device's keys, so that it can
    // join those computers through connect_sync.
    for (const auto& peer : core::store::store_list_peers(store_))
      if (peer.kind == 1)
        grant.vouchers.push_back(
            account::sync_voucher_make(identity_, peer.device_id, *keys,
                                       kind_word(static_cast<std::int32_t>(request.kind)), now));
    auto sealed = account::sync_grant_seal(identity_, *keys, grant);
    wipe(std::span<std::uint8_t>(secret->data(), secret->size()));
    if (!sealed) return;
    // A copy is needed: request refers into pending_, and the erase below would leave it dangling.
    // For the same reason the loop has to end with the return.
    std::string id = request.device_id;
    std::erase_if(pending_, [&](const auto& r) { return r.device_id == id; });
    std::erase_if(status_.key_requests, [&](const auto& r) { return r.id == id; });
    status_.error.clear();
    spawn(task_grant(
        client_, id, std::move(sealed).value(),
        crypto::base64_encode(account::sync_auth_derive(*key), Base64::standard_padded), sender_));
    publish();
    return;
  }
  status_.error = pick("链接码不对，或者这台设备的请求已经失效",
                       "Incorrect link code, or the device's request has expired");
  publish();
}

void AccountOwner::decline(std::string request_id) {
  if (!client_) return;
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const auto& r) { return r.device_id == request_id; });
  if (it == pending_.end()) return;
  auto key = held_key();
  if (!key) return;
  // Erased only once the key is known to be there, so a decline that cannot be sent leaves the
  // request listed. request_id is moved into the task last, after both lists were searched with
  // it.
  pending_.erase(it);
  std::erase_if(status_.key_requests, [&](const auto& r) { return r.id == request_id; });
  status_.error.clear();
  // An empty grant stands for the refusal; the call is otherwise the one approve makes.
  spawn(task_grant(client_, std::move(request_id), std::nullopt,
                   crypto::base64_encode(account::sync_auth_derive(*key), Base64::standard_padded),
                   sender_));
  publish();
}

// Gathers the peers, the removals and the signed device name and hands them to the exchange task
// along with the key. Without a client or a key it does nothing, so callers may call it freely.
void AccountOwner::sync_status_refresh() {
  if (!client_) return;
  auto key = held_key();
  if (!key) return;
  auto now = static_cast<std::int64_t>(client_->clock().now_ms());
  std::int64_t at = now;
  // The setting holds the device name, a tab and the time at which that name was first stored.
  // While the name is the same the old time is signed again; a new name gets the current time.
  // With "Pad\t1000" stored, the name Pad signs 1000 however late it is, while Phone signs now and
  // replaces the setting.
  std::string stored = setting("sync_name");
  auto tab = stored.find('\t');
  if (tab != std::string::npos && stored.substr(0, tab) == device_name_) {
    std::string_view digits = std::string_view(stored).substr(tab + 1);
    bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
      digits.remove_prefix(1);
    std::int64_t value = 0;
    bool good = !digits.empty();
    for (char ch : digits) {
      // The test comes before the multiplication, so value cannot overflow. At 922337203685477580
      // a further 7 passes and gives INT64_MAX, while an 8 is refused.
      if (ch < '0' || ch > '9' || value > (INT64_MAX - (ch - '0')) / 10) {
        good = false;
        break;
      }
      value = value * 10 + (ch - '0');
    }
    // Text that is not a whole number counts as 0: "12x" stops at the x and gives 0, not 12, and a
    // lone sign gives 0 as well.
    at = good ? (negative ? -value : value) : 0;
  } else {
    set("sync_name", device_name_ + "\t" + std::to_string(now));
  }
  service_records::SyncData local;
  for (const auto& peer : core::store::store_list_peers(store_)) {
    // These computers are known from the sync data but not usable here yet, so this device does
    // not report them as its own.
    if (not_paired_.contains(peer.device_id)) continue;
    local.computers.push_back({peer.device_id, peer.name, peer.kind,
                               crypto::base64_encode(peer.keys.ed25519, Base64::url_unpadded),
                               crypto::base64_encode(peer.keys.x25519, Base64::url_unpadded),
                               peer.last_addr, peer.paired_at_ms});
  }
  local.removed = list_or_empty(service_records::removed_list_from_json(setting("sync_removed")));
  local.names.push_back(account::sign_device_name(identity_, device_name_, at));
  spawn(server_sync_blob_exchange(client_, *key, std::move(local), sender_));
}

// The time is kept with the id so that take_sync_data can weigh the removal against the time a
// computer was added. The list is stored first; if no exchange can start now, a later one carries
// it.
void AccountOwner::sync_removed_save(std::string device_id) {
  auto list = list_or_empty(service_records::removed_list_from_json(setting("sync_removed")));
  list.push_back(
      {std::move(device_id), static_cast<std::int64_t>(client_ ? client_->clock().now_ms() : 0)});
  set("sync_removed", service_records::removed_list_to_json(list));
  sync_status_refresh();
}

// Branches that change the status fall through to the publish at the end. Those that only start a
// task return early, because handle publishes when the result arrives.
void AccountOwner::control_step(const control::ControlEvent& event) {
  namespace ctl = control;
  const bool waiting = !setting("sync_waiting").empty();
  if (std::holds_alternative<ctl::Hello>(event)) {
    // What changed while the connection was down: the sync status, and a
    // grant that may have come for a device still waiting for one.
    if (!status_.signed_in || !client_) return;
    sync_status_refresh();
    if (waiting) spawn(task_refresh(client_, false, true, sender_));
    return;
  }
  if (std::holds_alternative<ctl::Sync>(event)) {
    sync_status_refresh();
  } else if (const auto* r = std::get_if<ctl::KeyRequestEvent>(&event)) {
    // Works on a copy and hands it over whole, so that take_key_requests checks it and rebuilds
    // both lists together. A repeated request from one device replaces its earlier one.
    auto requests = pending_;
    std::erase_if(requests, [&](const auto& p) { return p.device_id == r->request.device_id; });
    requests.push_back(r->request);
    take_key_requests(std::move(requests));
  } else if (std::holds_alternative<ctl::KeyGrant>(event)) {
    // The grant itself is fetched: it is sealed for this device alone.
    if (waiting && client_) spawn(task_refresh(client_, false, true, sender_));
    return;
  } else if (std::holds_alternative<ctl::KeyDenied>(event)) {
    status_.sync_state = "denied";
  } else if (const auto* d = std::get_if<ctl::KeyRequestDone>(&event)) {
    auto requests = pending_;
    std::erase_if(requests, [&](const auto& p) { return p.device_id == d->device_id; });
    take_key_requests(std::move(requests));
    refresh();
  } else if (std::holds_alternative<ctl::SignedOut>(event)) {
    // The session has ended but the sealed key stays, so signing in again on this device is ready
    // at once, without a new approval.
    sync_state_clear(true);
  } else {
    return;
  }
  publish();
}

// Forgets the account. keep_key is true when the session ended from outside, and false after a
// logout or a deletion, when the sync key and the account id go too.
void AccountOwner::sync_state_clear(bool keep_key) {
  if (client_) client_->control().reconnect.raise();
  for (const char* key : {"account_email", "sync_waiting", "vouchers", "sync_link", "sync_removed",
                          "sync_name", "sync_names"})
    set(key, "");
  if (!keep_key) {
    set("sync_key", "");
    set("account_id", "");
  }
  // Resets the whole status, busy, error and done included; a caller that wants to report
  // something must set it afterwards.
  status_ = AccountStatus{};
  pending_.clear();
}

// Settles how this device gets the sync key: it still holds one, it is the first device and makes
// one, or it has to wait for a grant. handle must have set signed_in before, or the refresh at the
// end would only publish.
void AccountOwner::after_sign_in(const SignInReply& reply) {
  if (held_key()) {
    status_.sync_state = "ready";
  } else if (reply.first_device) {
    crypto::Secret32 key;
    crypto::random_fill(key.span());
    set("sync_key", account::sync_key_seal(identity_, key));
    status_.sync_state = "ready";
  } else {
    status_.sync_state = "waiting";
    set("sync_waiting", "1");
    // The secret and the waiting mark are stored before the request goes out, since take_grants
    // needs both to accept the answer, even after a restart.
    account::LinkSecret secret = account::link_secret_new();
    set("sync_link", crypto::hex_encode(secret));
    status_.link_code = account::link_code_encode(secret);
    auto commit = account::sync_label_hash(secret, crypto::identity_public_keys(identity_));
    // Clears the local copy; the stored one remains until a grant is accepted or the state is
    // cleared.
    wipe(std::span<std::uint8_t>(secret.data(), secret.size()));
    spawn(task_key_request(client_, crypto::base64_encode(commit, Base64::standard_padded)));
  }
  refresh();
  if (client_) client_->control().reconnect.raise();
}

void AccountOwner::take_account_record(const service_records::AccountInfo& info) {
  status_.busy = false;
  // The record says the session is over while this device believed it was signed in. Returning
  // here keeps the fresh status free of the record's other fields.
  if (!info.signed_in && status_.signed_in) {
    sync_state_clear(true);
    return;
  }
  status_.has_password = info.has_password;
  status_.devices = info.devices;
  if (!info.email.empty()) status_.email = info.email;
  // The id is filled in only when none is stored; it never replaces one.
  if (!info.account_id.empty() && setting("account_id").empty()) set("account_id", info.account_id);
  names_apply();
}

// Replaces pending_ and the list shown to the user together, so both hold the same requests. Those
// whose keys do not decode or match their id are dropped from both.
void AccountOwner::take_key_requests(std::vector<service_records::KeyRequest> requests) {
  std::erase_if(requests, [](const auto& r) { return !request_keys(r); });
  pending_ = std::move(requests);
  status_.key_requests.clear();
  for (const auto& r : pending_)
    status_.key_requests.push_back({r.device_id, kind_word(static_cast<std::int32_t>(r.kind)), 0});
}

// Accepts the first grant that opens, contains this device's link secret and holds a key of 32
// bytes. Accepting it clears the waiting mark, so a grant that arrives twice cannot replace the
// key.
void AccountOwner::take_grants(const std::vector<KeyGrantEnvelope>& grants) {
  if (setting("sync_waiting").empty() || grants.empty()) return;
  auto mine = stored_link_secret();
  for (const auto& g : grants) {
    auto opened = account::sync_grant_open(identity_, g.from, g.sealed);
    if (!opened) continue;
    auto given = opened->link_secret.span();
    // Without a stored secret the comparison is false, so no grant is accepted.
    bool same =
        mine && crypto::ct_equal(given, std::span<const std::uint8_t>(mine->data(), mine->size()));
    if (!same || opened->sync_key.size() != 32) {
      log::warn(kTarget, "ignoring a grant without our link secret");
      status_.error = pick(
          "收到一份无法验证的授权，已忽略。请在已登录的设备上重新输入这台设备的链接码",
          "An approval that couldn't be verified was ignored. On a signed-in device, enter this "
          "device's link code again.");
      continue;
    }
    // The fixed-size span demands exactly 32 bytes; the size check above guarantees it.
    crypto::Secret32 key(std::span<const std::uint8_t, 32>(opened->sync_key.span().data(), 32));
    set("sync_key", account::sync_key_seal(identity_, key));
    set("sync_waiting", "");
    set("sync_link", "");
    status_.link_code.clear();
    // New vouchers are added to those already stored. They must be in place before the exchange
    // below, whose result leads take_sync_data to connect_sync, which looks for them.
    auto vouchers = list_or_empty(service_records::string_list_from_json(setting("vouchers")));
    for (const auto& v : opened->vouchers)
      vouchers.push_back(crypto::base64_encode(proto::encode_voucher(v), Base64::standard_padded));
    set("vouchers", service_records::string_list_to_json(vouchers));
    status_.sync_state = "ready";
    if (mine) wipe(std::span<std::uint8_t>(mine->data(), mine->size()));
    sync_status_refresh();
    return;
  }
  if (mine) wipe(std::span<std::uint8_t>(mine->data(), mine->size()));
}

// Stores the account's device names, then adds the computers that are new here. Known peers are
// left as they are, and so are computers that a removal from either list covers.
void AccountOwner::take_sync_data(const service_records::SyncData& data) {
  set("sync_names", service_records::device_names_to_json(data.names));
  names_apply();
  const std::string own = crypto::identity_device_id(identity_);
  auto removed = list_or_empty(service_records::removed_list_from_json(setting("sync_removed")));
  auto known = core::store::store_list_peers(store_);
  std::vector<std::string> stored;
  for (const auto& c : data.computers) {
    if (c.device_id == own) continue;
    if (std::any_of(known.begin(), known.end(),
                    [&](const auto& p) { return p.device_id == c.device_id; }))
      continue;
    if (sync_removed_covers(data.removed, c.device_id, c.added_ms) ||
        sync_removed_covers(removed, c.device_id, c.added_ms))
      continue;
    auto ed = crypto::base64_decode(c.ed25519, Base64::url_unpadded);
    auto x = crypto::base64_decode(c.x25519, Base64::url_unpadded);
    if (!ed || !x) continue;
    auto keys = crypto::peer_keys_from_slices(*ed, *x);
    // As with key requests, the id must be the fingerprint of the keys, or the entry is skipped.
    if (!keys || crypto::key_fingerprint_of(*keys) != c.device_id) continue;
    // The row is marked as a computer that was not paired here; connect_sync later picks it by its
    // paired_at_ms of 0.
    core::store::PeerRow row{c.device_id, c.name, 1, *keys, 0, 0, c.last_addr};
    if (!core::store::store_upsert_peer(store_, row)) continue;
    stored.push_back(c.device_id);
  }
  if (stored.empty()) return;
  peers_changed_ = true;
  // A computer this device holds a voucher for is joined; the others wait
  // for a pairing here.
  for (auto& id : stored) {
    if (!connect_sync(id))
      not_paired_[id] =
          pick("在这台电脑上配对一次即可使用", "Pair with this computer once to use it");
  }
}

// True means only that a join was started; its outcome comes later as a joined result. Vouchers
// that cannot be read or name another computer are passed over.
bool AccountOwner::connect_sync(std::string device_id) {
  if (!client_) return false;
  std::optional<core::store::PeerRow> computer;
  for (auto& peer : core::store::store_list_peers(store_))
    if (peer.device_id == device_id && peer.paired_at_ms == 0) computer = std::move(peer);
  if (!computer) return false;
  for (const auto& text :
       list_or_empty(service_records::string_list_from_json(setting("vouchers")))) {
    auto bytes = crypto::base64_decode(text, Base64::standard_padded);
    if (!bytes) continue;
    auto voucher = proto::decode_voucher(*bytes);
    if (!voucher || voucher->computer_id != device_id) continue;
    // Made before the voucher is moved into the target below, as it reads from it.
    auto greeting =
        join_greeting(device_name_, static_cast<std::int32_t>(client_->kind()), *voucher);
    JoinTarget target{device_id, computer->name, computer->keys, computer->last_addr,
                      std::move(voucher).value()};
    spawn(
        task_connect_and_sync(client_, identity_, std::move(greeting), std::move(target), sender_));
    return true;
  }
  return false;
}

void AccountOwner::take_joined(const AccountResult& r) {
  peers_changed_ = true;
  if (r.error || !r.peer) {
    join_failed(r.device_id, r.error ? r.error->text : cannot_reach_text());
    return;
  }
  // A row that cannot be written ends here, so the voucher is not spent and the join can be tried
  // again.
  if (!core::store::store_upsert_peer(store_, *r.peer)) return;
  joined(r.device_id);
}

void AccountOwner::joined(const std::string& device_id) {
  auto vouchers = list_or_empty(service_records::string_list_from_json(setting("vouchers")));
  std::erase_if(vouchers, [&](const std::string& text) {
    auto bytes = crypto::base64_decode(text, Base64::standard_padded);
    // Unreadable entries stay in the list; only vouchers naming this computer are removed.
    if (!bytes) return false;
    auto voucher = proto::decode_voucher(*bytes);
    return voucher && voucher->computer_id == device_id;
  });
  set("vouchers", service_records::string_list_to_json(vouchers));
  // Must come before the refresh, which leaves out the computers in not_paired_; the joined one is
  // then reported with the others.
  not_paired_.erase(device_id);
  sync_status_refresh();
}

// The voucher is kept, so connect_sync can try again. Until a join works, the text stays with the
// computer and it is left out of the sync data.
void AccountOwner::join_failed(const std::string& device_id, std::string text) {
  not_paired_[device_id] = std::move(text);
}

// Runs after a new device list and after new names, so their order of arrival does not matter.
// This device shows its local name; a device without a synced name gets an empty one.
void AccountOwner::names_apply() {
  auto names = list_or_empty(service_records::device_names_from_json(setting("sync_names")));
  const std::string own = crypto::identity_device_id(identity_);
  for (auto& d : status_.devices) {
    if (d.id == own) {
      d.name = device_name_;
      continue;
    }
    auto it = std::find_if(names.begin(), names.end(),
                           [&](const auto& n) { return n.device_id == d.id; });
    d.name = it != names.end() ? it->name : std::string();
  }
}

void AccountOwner::handle(AccountResult r) {
  // Tested before the error branch, because a failed join belongs to one computer and is shown
  // with it, not as the error of the whole account.
  if (r.kind == AccountResultKind::joined) {
    take_joined(r);
  } else if (r.error) {
    fail(word_of(r.kind), *r.error);
  } else {
    switch (r.kind) {
      case AccountResultKind::check:
        status_.busy = false;
        status_.done = "check";
        status_.check_email = r.email;
        status_.check_exists = r.exists;
        status_.check_has_password = r.has_password;
        break;
      case AccountResultKind::code_sent:
        status_.busy = false;
        status_.done = "code";
        status_.code_sent_to = r.email;
        break;
      case AccountResultKind::signed_in:
        status_.busy = false;
        status_.done = "sign_in";
        status_.signed_in = true;
        status_.email = r.sign_in.email;
        status_.has_password = r.sign_in.has_password;
        status_.code_sent_to.clear();
        status_.check_email.clear();
        status_.check_exists = status_.check_has_password = false;
        set("account_email", r.sign_in.email);
        set("account_id", r.sign_in.account_id);
        // Comes after signed_in and the account settings are set, as it ends in a refresh that
        // relies on them.
        after_sign_in(r.sign_in);
        break;
      case AccountResultKind::password_changed:
        status_.busy = false;
        status_.done = "password";
        status_.has_password = true;
        break;
      case AccountResultKind::deleted:
        sync_state_clear(false);
        // Set after the clearing, which would otherwise wipe the word.
        status_.done = "delete";
        break;
      case AccountResultKind::account_record:
        take_account_record(r.account);
        break;
      case AccountResultKind::key_requests:
        take_key_requests(std::move(r.key_requests));
        break;
      case AccountResultKind::key_grants:
        take_grants(r.grants);
        break;
      case AccountResultKind::sync_data:
        take_sync_data(r.sync);
        break;
      case AccountResultKind::logged_out:
        sync_state_clear(false);
        break;
      case AccountResultKind::message:
        status_.busy = false;
        // A plain message uses the error text without a code or a finished action.
        status_.error = r.message;
        status_.error_code.clear();
        break;
      case AccountResultKind::joined:
        break;
    }
  }
  publish();
  // Cleared after publishing, so that the finished action is reported in a single status.
  status_.done.clear();
}

}  // namespace tamba::core::client_account
