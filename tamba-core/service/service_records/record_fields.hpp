// Every JSON record's members, declared once: key, where the value lives
// and whether the member must be there. The reader, the writer and the
// direct sync reader all walk these lists, in this order, which is the
// order the writer prints.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>

#include "tamba-core/service/service_records/records.hpp"

namespace tamba::core::service_records::fields {

// Ties a JSON key to a member of T through a pointer to member. V, the member's type, lets the
// readers and the writer choose the value's form at compile time. The key is a view, so its text
// must outlive the field; the string literals used below do.
template <class T, class V>
struct Field {
  std::string_view key;
  V T::*member;
  bool required;
};

template <class T, class V>
constexpr Field<T, V> required(std::string_view key, V T::*member) {
  return {key, member, true};
}
// May be left out; it then keeps its default.
template <class T, class V>
constexpr Field<T, V> defaulted(std::string_view key, V T::*member) {
  return {key, member, false};
}

// `name` (as the error texts give it) and `list`, a tuple of fields.
template <class T>
struct Record;

// True for a type with a Record specialization. The primary template is declared but not defined,
// so for other types the test is simply false instead of a build error.
template <class T>
concept Described = requires {
  Record<T>::list;
};

// Counts required and defaulted fields alike: 2 for Removed, 6 for KeyRequest. The reader puts it
// in its error texts.
template <class T>
inline constexpr std::size_t kCount = std::tuple_size_v<std::decay_t<decltype(Record<T>::list)>>;

// Calls `f` with each field in order.
template <class T, class F>
constexpr void each(F&& f) {
  // The comma fold runs strictly left to right. The writer's member order and the bit positions
  // the direct sync reader gives to SyncData's lists both depend on that.
  std::apply([&](const auto&... field) { (f(field), ...); }, Record<T>::list);
}

// Calls `f` with field `i` and returns what it returns.
template <class T, class R, class F>
R at(std::size_t i, F&& f) {
  return std::apply(
      [&](const auto&... field) {
        // Returned as it is when i is past the last field; for a reader's Failure that means no
        // failure, so i must be below kCount<T>.
        R out{};
        // Turns a run-time index into a field: k counts the fields passed, and the fold stops at
        // the first match. With i = 1 on Removed, device_id is passed at k = 0 and f runs on
        // at_ms.
        std::size_t k = 0;
        (void)((k++ == i ? (out = f(field), true) : false) || ...);
        return out;
      },
      Record<T>::list);
}

// clang-format off
template <> struct Record<Rendezvous> {
  static constexpr std::string_view name = "Rendezvous";
  static constexpr std::tuple list{
      required("token", &Rendezvous::token),
      required("relay", &Rendezvous::relay),
      defaulted("device_id", &Rendezvous::device_id),
      defaulted("relay_cert", &Rendezvous::relay_cert),
      defaulted("relay_provisional", &Rendezvous::relay_provisional)};
};

// Order and the required flag are independent: commit may be left out although required members
// stand on both sides of it.
template <> struct Record<KeyRequest> {
  static constexpr std::string_view name = "KeyRequest";
  static constexpr std::tuple list{
      required("device_id", &KeyRequest::device_id),
      required("ed25519", &KeyRequest::ed25519),
      required("x25519", &KeyRequest::x25519),
      defaulted("commit", &KeyRequest::commit),
      required("kind", &KeyRequest::kind),
      defaulted("platform", &KeyRequest::platform)};
};

template <> struct Record<AccountDevice> {
  static constexpr std::string_view name = "AccountDevice";
  static constexpr std::tuple list{
      required("id", &AccountDevice::id),
      required("kind", &AccountDevice::kind),
      defaulted("platform", &AccountDevice::platform),
      defaulted("model", &AccountDevice::model),
      defaulted("last_seen_at", &AccountDevice::last_seen_at),
      defaulted("online", &AccountDevice::online),
      defaulted("me", &AccountDevice::me),
      defaulted("name", &AccountDevice::name)};
};

template <> struct Record<RelayPick> {
  static constexpr std::string_view name = "RelayPick";
  static constexpr std::tuple list{
      required("relay", &RelayPick::relay),
      defaulted("provisional", &RelayPick::provisional)};
};

// Nothing is required here, so an empty object lacks no member and leaves signed_in false and
// devices empty.
template <> struct Record<AccountInfo> {
  static constexpr std::string_view name = "AccountInfo";
  static constexpr std::tuple list{
      defaulted("signed_in", &AccountInfo::signed_in),
      defaulted("account_id", &AccountInfo::account_id),
      defaulted("email", &AccountInfo::email),
      defaulted("has_password", &AccountInfo::has_password),
      defaulted("devices", &AccountInfo::devices)};
};

template <> struct Record<Removed> {
  static constexpr std::string_view name = "Removed";
  static constexpr std::tuple list{
      required("device_id", &Removed::device_id),
      required("at_ms", &Removed::at_ms)};
};

// The defaulted flag matters only to reading. The writer prints every member, so an empty sig
// still appears as "sig":"".
template <> struct Record<DeviceName> {
  static constexpr std::string_view name = "DeviceName";
  static constexpr std::tuple list{
      required("device_id", &DeviceName::device_id),
      required("name", &DeviceName::name),
      required("at_ms", &DeviceName::at_ms),
      defaulted("ed25519", &DeviceName::ed25519),
      defaulted("sig", &DeviceName::sig)};
};

// The direct sync reader takes only texts, int64 and int32 in the entries of SyncData's lists; a
// member of another type fails to compile there. It tries the members in this order first and
// searches the list only when a key differs, so other orders are still read.
template <> struct Record<SyncComputer> {
  static constexpr std::string_view name = "SyncComputer";
  static constexpr std::tuple list{
      required("device_id", &SyncComputer::device_id),
      required("name", &SyncComputer::name),
      required("kind", &SyncComputer::kind),
      required("ed25519", &SyncComputer::ed25519),
      required("x25519", &SyncComputer::x25519),
      defaulted("last_addr", &SyncComputer::last_addr),
      defaulted("added_ms", &SyncComputer::added_ms)};
};

// In the direct reader these get the bits 1, 2 and 4, and the required mask is 1: {"computers":[]}
// is enough, while a text with only removed is not.
template <> struct Record<SyncData> {
  static constexpr std::string_view name = "SyncData";
  static constexpr std::tuple list{
      required("computers", &SyncData::computers),
      defaulted("removed", &SyncData::removed),
      defaulted("names", &SyncData::names)};
};

template <> struct Record<v1::FeedbackAttachment> {
  using T = v1::FeedbackAttachment;
  static constexpr std::string_view name = "FeedbackAttachment";
  static constexpr std::tuple list{
      defaulted("id", &T::id),
      defaulted("filename", &T::filename),
      defaulted("mime", &T::mime),
      defaulted("kind", &T::kind),
      defaulted("size", &T::size),
      defaulted("created_at", &T::created_at)};
};

template <> struct Record<v1::FeedbackMessage> {
  using T = v1::FeedbackMessage;
  static constexpr std::string_view name = "FeedbackMessage";
  static constexpr std::tuple list{
      defaulted("id", &T::id),
      defaulted("thread_id", &T::thread_id),
      defaulted("sender_role", &T::sender_role),
      defaulted("sender_name", &T::sender_name),
      defaulted("device_id", &T::device_id),
      defaulted("body", &T::body),
      defaulted("created_at", &T::created_at),
      defaulted("recalled_at", &T::recalled_at),
      defaulted("attachments", &T::attachments)};
};

template <> struct Record<v1::FeedbackThread> {
  using T = v1::FeedbackThread;
  static constexpr std::string_view name = "FeedbackThread";
  static constexpr std::tuple list{
      defaulted("id", &T::id),
      defaulted("status", &T::status),
      defaulted("created_at", &T::created_at),
      defaulted("updated_at", &T::updated_at),
      defaulted("last_message_at", &T::last_message_at),
      defaulted("unread_user", &T::unread_user)};
};

// No feedback record has a required member, so a left-out key is not reported as missing; code
// that relies on one, such as thread_id, has to check the value itself.
template <> struct Record<v1::FeedbackPush> {
  using T = v1::FeedbackPush;
  static constexpr std::string_view name = "FeedbackPush";
  static constexpr std::tuple list{
      defaulted("kind", &T::kind),
      defaulted("thread_id", &T::thread_id),
      defaulted("status", &T::status),
      defaulted("unread_user", &T::unread_user),
      defaulted("message", &T::message)};
};
// clang-format on

}  // namespace tamba::core::service_records::fields
