// JSON records: object and array forms, defaults, required members, the
// int64 and int32 rules, repeated keys in text, and the compact writers.
#include <gtest/gtest.h>

#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tamba-core/service/service_records/records.hpp"
#include "tamba-core/service/service_records/sync_read.hpp"

namespace tamba::core::service_records {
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
  EXPECT_EQ(error_of(rendezvous_from_json_value(json::parse("\"t\""))),
            "invalid type: string \"t\", expected struct Rendezvous");
  // A parsed value holds a key once: the last value given wins.
  auto twice = rendezvous_from_json_value(json::parse(R"({"token":"a","token":"b","relay":"r"})"));
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->token, "b");
  auto list =
      pair_find_reply_from_json_value(json::parse(R"([{"token":"a","relay":"r"},["b","s"]])"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_FALSE(pair_find_reply_from_json_value(json::parse(R"({"token":"a","relay":"r"})")).ok());
}

TEST(ServerRecords, RemovedFromTextRefusesRepeatedKey) {
  EXPECT_EQ(error_of(removed_list_from_json(R"([{"device_id":"a","device_id":"b","at_ms":1}])")),
            "duplicate field `device_id`");
  // Undeclared keys may repeat.
  EXPECT_TRUE(removed_list_from_json(R"([{"x":1,"x":2,"device_id":"a","at_ms":1}])").ok());
  EXPECT_TRUE(removed_list_from_json(" \n[{\"device_id\":\"a\",\"at_ms\":1}]\t ").ok());
  EXPECT_EQ(error_of(removed_list_from_json(R"([{"device_id":"a","at_ms":1}] x)")),
            "trailing characters");
  EXPECT_EQ(error_of(removed_list_from_json(R"([["a",1,2]])")), "trailing characters");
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

// Texts that need every kind of escape, at every place in a word of eight.
std::vector<std::string> awkward_texts() {
  std::vector<std::string> out{"", "plain", "caf\xc3\xa9 \xe7\x94\xb5\xe8\x84\x91", "\x7f"};
  for (int c = 0; c < 0x20; ++c) out.push_back(std::string(1, static_cast<char>(c)));
  for (char c : {'"', '\\', '\n', '\x01'})
    for (std::size_t at = 0; at < 17; ++at) {
      std::string s(17, 'a');
      s[at] = c;
      out.push_back(s);
    }
  return out;
}

json::object computer_object(const SyncComputer& c) {
  return {{"device_id", c.device_id}, {"name", c.name},     {"kind", c.kind},
          {"ed25519", c.ed25519},     {"x25519", c.x25519}, {"last_addr", c.last_addr},
          {"added_ms", c.added_ms}};
}

SyncData awkward_record() {
  SyncData data;
  std::int64_t n = -2;
  for (const auto& t : awkward_texts()) {
    data.computers.push_back({t, t, static_cast<std::int32_t>(n), t, t, t, n * 1'000'000'007});
    data.removed.push_back({t, n});
    data.names.push_back({t, t, n, t, t});
    ++n;
  }
  return data;
}

TEST(ServerRecords, WritersPrintWhatBoostJsonPrints) {
  const auto data = awkward_record();
  json::array computers, removed, names, strings;
  for (const auto& c : data.computers) computers.push_back(computer_object(c));
  for (const auto& r : data.removed)
    removed.push_back({{"device_id", r.device_id}, {"at_ms", r.at_ms}});
  for (const auto& d : data.names)
    names.push_back({{"device_id", d.device_id},
                     {"name", d.name},
                     {"at_ms", d.at_ms},
                     {"ed25519", d.ed25519},
                     {"sig", d.sig}});
  for (const auto& t : awkward_texts()) strings.push_back(json::string(t));
  json::object record{{"computers", computers}, {"removed", removed}, {"names", names}};
  EXPECT_EQ(sync_data_to_json(data), json::serialize(record));
  EXPECT_EQ(device_names_to_json(data.names), json::serialize(names));
  EXPECT_EQ(removed_list_to_json(data.removed), json::serialize(removed));
  EXPECT_EQ(string_list_to_json(awkward_texts()), json::serialize(strings));
  EXPECT_EQ(removed_to_json(data.removed[0]), json::serialize(removed[0]));
  // Numbers of every length, at both ends of each.
  std::vector<Removed> numbers;
  json::array number_values;
  auto add_number = [&](std::int64_t v) {
    numbers.push_back({"", v});
    number_values.push_back({{"device_id", ""}, {"at_ms", v}});
  };
  add_number(std::numeric_limits<std::int64_t>::min());
  add_number(std::numeric_limits<std::int64_t>::max());
  for (std::int64_t p = 1;; p *= 10) {
    for (std::int64_t v : {p - 1, p, -p, 1 - p}) add_number(v);
    if (p > std::numeric_limits<std::int64_t>::max() / 10) break;
  }
  EXPECT_EQ(removed_list_to_json(numbers), json::serialize(number_values));
  // Bytes that are not UTF-8 pass as they are, as with Boost.JSON.
  EXPECT_EQ(string_list_to_json({"\x7f\xff"}),
            json::serialize(json::array{json::string("\x7f\xff")}));
}

TEST(ServerRecords, DirectSyncReaderAgreesWithTheGeneralOne) {
  const std::string written = sync_data_to_json(awkward_record());
  const std::string c = R"({"device_id":"d","name":"n","kind":1,"ed25519":"e","x25519":"x"})";
  std::vector<std::string> texts{
      written,
      " \n{ \"computers\" : [ " + c + " ] , \"names\":[] }\t",
      R"({"removed":[{"at_ms":5,"device_id":"r\u00e9\ud83d\ude00"}],"computers":[]})",
      R"({"computers":[["d","n",1,"e","x"]]})",  // array form
      R"(["computers"])",                        // array form of the record
      R"({"computers":[],"later":1})",           // a key it does not declare
      R"({"computers":[{"extra":{"a":[1]},"device_id":"d","name":"n","kind":1,"ed25519":"e","x25519":"x"}]})",
      R"({"computers":[],"computers":[]})",  // repeated
      R"({"computers":[{"device_id":"d","device_id":"d","name":"n","kind":1,"ed25519":"e","x25519":"x"}]})",
      R"({"computers":[{"name":"n","kind":1,"ed25519":"e","x25519":"x"}]})",  // missing
      R"({"computers":[{"device_id":"d","name":"n","kind":2147483648,"ed25519":"e","x25519":"x"}]})",
      R"({"computers":[{"device_id":"d","name":"n","kind":1,"ed25519":"e","x25519":"x","added_ms":18446744073709551615}]})",
      R"({"computers":[{"device_id":"d","name":"n","kind":1.0,"ed25519":"e","x25519":"x"}]})",
      R"({"computers":[{"device_id":null,"name":"n","kind":1,"ed25519":"e","x25519":"x"}]})",
      R"({"computers":[]} x)",
      R"({"computers":[)",
      "{\"computers\":[{\"device_id\":\"\xff\",\"name\":\"n\",\"kind\":1,\"ed25519\":\"e\","
      "\"x25519\":\"x\"}]}",
      "",
  };
  // What the direct reader leaves to the general one must come out the
  // same: numbers, escapes, bytes and punctuation at the edges of JSON.
  auto with_name = [&](const std::string& name_json) {
    return R"({"computers":[{"device_id":"d","name":)" + name_json +
           R"(,"kind":1,"ed25519":"e","x25519":"x"}]})";
  };
  auto with_added = [&](const std::string& number) {
    return R"({"computers":[{"device_id":"d","name":"n","kind":1,"ed25519":"e","x25519":"x","added_ms":)" +
           number + "}]}";
  };
  for (const char* number :
       {"-0", "01", "-", "1e3", "1E3", "2.5", "-9223372036854775808", "-9223372036854775809",
        "9223372036854775807", "9223372036854775808", "99999999999999999999", "12x", "+1", "0"})
    texts.push_back(with_added(number));
  for (const char* name : {R"("a\/b")",
                           R"("\u00E9\u0000")",
                           R"("\ud83d\ude00")",
                           R"("\ud83d")",
                           R"("\ude00")",
                           R"("\ud83d\u0041")",
                           R"("\x")",
                           R"("\u12")",
                           R"("\u12G4")",
                           "\"\x7f\"",
                           "\"tab\tin\"",
                           "\"\xc0\xaf\"",
                           "\"\xed\xa0\x80\"",
                           "\"\xf4\x90\x80\x80\"",
                           "\"\xe2\x82\"",
                           "\"abcdefghijklmnopqrstuvwxyz\xe2\x82\xac\"",
                           "\"abcdefghijklmno\x01pqrstuvw\"",
                           "\"abcdefghijklmnopqrstuvw\\\\\"",
                           "null",
                           "5",
                           R"("unterminated)"})
    texts.push_back(with_name(name));
  for (const char* t : {
           R"({"computers":[],})",
           R"({"computers":[{"device_id":"d","name":"n","kind":1,"ed25519":"e","x25519":"x"},]})",
           R"({"computers":[{}]})",
           R"({"computers":[{"device_id":"d","name":"n","kind":1,"ed25519":"e","x25519":"x",}]})",
           R"({"computers" []})",
           R"({"comp\u0075ters":[]})",  // an escaped key
           R"({"":[],"computers":[]})",
           R"({"computers":[],"removed":[{"device_id":"r","at_ms":1}],"removed":[]})",
           R"({"computers":[],"names":[{"device_id":"n","name":"x","at_ms":1,"sig":"s"}]})",
           R"({"computers":[],"names":[{"device_id":"n","name":"x"}]})",
           R"({"computers":[]}/**/)",
           "\xef\xbb\xbf{\"computers\":[]}",
       })
    texts.push_back(t);
  texts.push_back(std::string("{\"computers\":[]}\0", 17));
  for (const auto& t : texts) {
    auto general = sync_data_from_json_general(t);
    auto direct = sync_data_read_direct(t);
    if (direct) {
      ASSERT_TRUE(general.ok()) << t;
      EXPECT_EQ(*direct, *general) << t;
    }
    auto bytes =
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
    auto both = sync_data_from_json(bytes);
    EXPECT_EQ(error_of(both), error_of(general)) << t;
    if (both.ok() && general.ok()) {
      EXPECT_EQ(*both, *general) << t;
    }
  }
  // Its own writer's output never needs the general reader.
  ASSERT_TRUE(sync_data_read_direct(written));
  EXPECT_EQ(*sync_data_read_direct(written), awkward_record());
  EXPECT_TRUE(sync_data_read_direct(texts[1]));
  EXPECT_TRUE(sync_data_read_direct(texts[2]));
  // The forms a writer of JSON may well use take the direct path too.
  for (const auto& t :
       {with_added("-9223372036854775808"), with_added("0"),
        with_name(R"("a\/b\u00E9\ud83d\ude00\"\\\b\f\n\r\t")"),
        with_name("\"caf\xc3\xa9 abcdefghijklmnopqrstuvwxyz\""),
        std::string(R"({"names":[{"sig":"s","at_ms":1,"name":"x","device_id":"n"}],)"
                    R"( "computers" : [ ] })")})
    EXPECT_TRUE(sync_data_read_direct(t)) << t;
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
}  // namespace tamba::core::service_records
