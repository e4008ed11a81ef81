// JSON records: object and array forms, defaults, required members, the
// int64 and int32 rules, repeated keys in text, and the compact writers.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "tamba-core/server/records.hpp"

namespace tamba::server {
namespace {

namespace json = boost::json;

template <class R>
std::string error_of(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

TEST(ServerRecords, RendezvousForms) {
  auto only =
      rendezvous_from_json_value(json::parse(R"({"token":"t","relay":"wss://r","extra":[1,{}]})"));
  ASSERT_TRUE(only.ok()) << error_of(only);
  EXPECT_EQ(*only, (Rendezvous{"t", "wss://r", "", "", false}));
  EXPECT_EQ(error_of(rendezvous_from_json_value(json::parse(R"({"token":"t"})"))),
            "missing field `relay`");
  auto arr = rendezvous_from_json_value(json::parse(R"(["t","wss://r"])"));
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(*arr, *only);
  EXPECT_EQ(error_of(rendezvous_from_json_value(json::parse(R"(["t"])"))),
            "invalid length 1, expected struct Rendezvous with 5 elements");
  EXPECT_EQ(error_of(rendezvous_from_json_value(json::parse(R"(["t","r","d","c",true,6])"))),
            "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(error_of(rendezvous_from_json(R"( ["t","r","d","c",true,6] )")), "trailing characters");
  EXPECT_EQ(error_of(rendezvous_from_json_value(json::parse("\"t\""))),
            "invalid type: string \"t\", expected struct Rendezvous");
  // A parsed value holds a key once: the last value given wins.
  auto twice = rendezvous_from_json_value(json::parse(R"({"token":"a","token":"b","relay":"r"})"));
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->token, "b");
  EXPECT_EQ(error_of(rendezvous_from_json(R"({"token":"a","token":"b","relay":"r"})")),
            "duplicate field `token`");
  auto list =
      pair_find_reply_from_json_value(json::parse(R"([{"token":"a","relay":"r"},["b","s"]])"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_FALSE(pair_find_reply_from_json_value(json::parse(R"({"token":"a","relay":"r"})")).ok());
}

TEST(ServerRecords, RemovedFromTextRefusesRepeatedKey) {
  EXPECT_EQ(error_of(removed_from_json(R"({"device_id":"a","device_id":"b","at_ms":1})")),
            "duplicate field `device_id`");
  // Undeclared keys may repeat.
  EXPECT_TRUE(removed_from_json(R"({"x":1,"x":2,"device_id":"a","at_ms":1})").ok());
  EXPECT_TRUE(removed_from_json(" \n{\"device_id\":\"a\",\"at_ms\":1}\t ").ok());
  EXPECT_FALSE(removed_from_json(R"({"device_id":"a","at_ms":1} x)").ok());
  EXPECT_EQ(removed_to_json(Removed{"abc", 5}), R"({"device_id":"abc","at_ms":5})");
  EXPECT_EQ(removed_to_json(Removed{"abc", 5}).size(), 29u);
}

TEST(ServerRecords, KeyRequestNumbers) {
  const char* base = R"({"device_id":"d","ed25519":"e","x25519":"x","kind":)";
  struct Case {
    const char* kind;
    bool ok;
  };
  const Case cases[] = {{"2", true},
                        {"-7", true},
                        {"4294967296", true},
                        {"2.0", false},
                        {"\"2\"", false},
                        {"null", false},
                        {"1e2", false},
                        {"9223372036854775807", true},
                        {"9223372036854775808", false}};
  for (const auto& c : cases) {
    std::string text = std::string(base) + c.kind + "}";
    auto r = key_request_from_json_value(json::parse(text));
    EXPECT_EQ(r.ok(), c.ok) << c.kind << ": " << error_of(r);
  }
  auto no_kind =
      key_request_from_json_value(json::parse(R"({"device_id":"d","ed25519":"e","x25519":"x"})"));
  EXPECT_EQ(error_of(no_kind), "missing field `kind`");
  auto minimal = key_request_from_json_value(json::parse(std::string(base) + "3}"));
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->commit, "");
  EXPECT_EQ(minimal->platform, "");
  auto list = key_requests_reply_from_json_value(json::parse("[" + std::string(base) + "3}]"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);
}

TEST(ServerRecords, DefaultedMemberOfWrongTypeFails) {
  EXPECT_FALSE(
      account_info_from_json_value(json::parse(R"({"devices":[{"id":"a","kind":1,"name":null}]})"))
          .ok());
  auto info =
      account_info_from_json_value(json::parse(R"({"devices":[{"id":"a","kind":1,"me":true}]})"));
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->devices.at(0).me);
  EXPECT_FALSE(relay_pick_from_json_value(json::parse(R"({"provisional":true})")).ok());
  EXPECT_TRUE(relay_pick_from_json_value(json::parse(R"({"relay":"r"})")).ok());
}

TEST(ServerRecords, SyncComputerKindIs32Bits) {
  auto text = [](const char* kind) {
    return std::string(R"({"computers":[{"device_id":"d","name":"n","kind":)") + kind +
           R"(,"ed25519":"e","x25519":"x"}]})";
  };
  auto as_bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::string big = text("4294967296"), ok = text("-2147483648");
  EXPECT_FALSE(sync_data_from_json(as_bytes(big)).ok());
  EXPECT_TRUE(sync_data_from_json(as_bytes(ok)).ok());
  std::string none = "{}", empty = R"({"computers":[]})";
  EXPECT_EQ(error_of(sync_data_from_json(as_bytes(none))), "missing field `computers`");
  auto e = sync_data_from_json(as_bytes(empty));
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->removed.empty() && e->names.empty());
}

TEST(ServerRecords, SyncDataRoundTrip) {
  SyncData data;
  data.computers.push_back({"D1", "box \"one\"", -3, "e", "x", "", 0});
  data.computers.push_back({"D2", "", 0, "", "", "10.0.0.2:9", 17});
  data.removed.push_back({"R", -1});
  data.names.push_back({"N", "phone", 5, "", ""});
  std::string text = sync_data_to_json(data);
  EXPECT_EQ(text.rfind(R"({"computers":[{"device_id":"D1","name":"box \"one\"","kind":-3,)", 0), 0u)
      << text;
  auto back =
      sync_data_from_json({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  ASSERT_TRUE(back.ok()) << error_of(back);
  EXPECT_EQ(*back, data);
  auto names = device_names_from_json(device_names_to_json(data.names));
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, data.names);
  auto removed = removed_list_from_json(removed_list_to_json(data.removed));
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, data.removed);
  auto strings = string_list_from_json(string_list_to_json({"a", "b\n"}));
  ASSERT_TRUE(strings.ok());
  EXPECT_EQ(*strings, (std::vector<std::string>{"a", "b\n"}));
  EXPECT_FALSE(string_list_from_json("[1]").ok());
}

TEST(ServerRecords, FeedbackRecords) {
  for (const char* empty : {"{}"}) {
    EXPECT_TRUE(feedback_message_from_json_value(json::parse(empty)).ok());
    EXPECT_TRUE(feedback_attachment_from_json_value(json::parse(empty)).ok());
    EXPECT_TRUE(feedback_thread_from_json_value(json::parse(empty)).ok());
    EXPECT_TRUE(account_info_from_json_value(json::parse(empty)).ok());
    auto push = feedback_push_from_json_value(json::parse(empty));
    ASSERT_TRUE(push.ok());
    EXPECT_FALSE(push->message.has_value());
  }
  auto null_message =
      feedback_push_from_json_value(json::parse(R"({"t":"feedback","message":null,"kind":"k"})"));
  ASSERT_TRUE(null_message.ok());
  EXPECT_FALSE(null_message->message.has_value());
  EXPECT_EQ(null_message->kind, "k");
  auto with = feedback_push_from_json_value(json::parse(
      R"({"unread_user":2,"message":{"id":7,"body":"hi","attachments":[{"size":3}]}})"));
  ASSERT_TRUE(with.ok()) << error_of(with);
  ASSERT_TRUE(with->message.has_value());
  EXPECT_EQ(with->message->id, 7u);
  EXPECT_EQ(with->message->attachments.at(0).size, 3u);
  EXPECT_FALSE(feedback_message_from_json_value(json::parse(R"({"id":1.5})")).ok());
  EXPECT_FALSE(
      feedback_message_from_json_value(json::parse(R"({"attachments":[{"size":"3"}]})")).ok());
}

}  // namespace
}  // namespace tamba::server
