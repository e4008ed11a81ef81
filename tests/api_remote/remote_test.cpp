// The remote operations against a scripted client actor: the request bytes
// each sends, the outcome of each way a call can end, and the conversions
// of the replies.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <regex>
#include <thread>

#include "api_remote/harness.hpp"
#include "support/hex.hpp"
#include "tamba-core/session/calls/errors.hpp"
#include "tamba-ffi/api/remote_client.hpp"
#include "tamba-ffi/api/remote_convert.hpp"
#include "tamba-ffi/api/voice_ops.hpp"
#include "tamba-ffi/bridge/bodies.hpp"
#include "tamba-proto/wire/codec.hpp"

namespace tamba::ffi::testing {
namespace {

namespace ops = bridge::ops;

std::string hex(const proto::Bytes& b) { return tamba::testing::hex({b.data(), b.size()}); }

// Returns the bytes by value, so they outlive the temporary builder they were chained on.
Bytes args_of(const Args& a) { return a.data(); }

// One bridge call ready to be made. The name only labels a failed check.
struct Op {
  const char* name;
  std::int32_t id;
  Bytes args;
};

// Every future of these operations, with arguments that read.
std::vector<Op> futures() {
  const std::string c = "PC";
  return {
      {"git_status", 91, args_of(Args().str(c).str("/r"))},
      {"git_diff", 89, args_of(Args().str(c).str("/r").str("").str("").i32(0).str("").u32(0))},
      {"git_log", 90, args_of(Args().str(c).str("/r").u32(0).u32(0).flag(false).str(""))},
      {"git_commit_files", 88, args_of(Args().str(c).str("/r").str("abc"))},
      {"git_branches", 87, args_of(Args().str(c).str("/r"))},
      {"token_usage", 162, args_of(Args().str(c).u32(0).i32(0))},
      {"session_viewed", 141, args_of(Args().str(c).str("s"))},
      {"fs_list", 80, args_of(Args().str(c).str("/").u32(0).u32(0).i32(0))},
      {"fs_stat", 84, args_of(Args().str(c).str("/"))},
      {"fs_tree", 86, args_of(Args().str(c).str("/"))},
      {"fs_mkdir", 81, args_of(Args().str(c).str("/").str("d"))},
      {"fs_move", 82, args_of(Args().str(c).str("/a").str("/b"))},
      {"fs_copy", 79, args_of(Args().str(c).str("/a").str("/b"))},
      {"fs_trash", 85, args_of(Args().str(c).str("/a"))},
      {"fs_read", 83, args_of(Args().str(c).str("/a").i64(0).i64(10))},
      {"list_conversations", 107, args_of(Args().str(c).str("").str("").u32(0))},
      {"recent_conversations", 125, args_of(Args().str(c).u32(0))},
      {"search_conversations", 137, args_of(Args().str(c).str("q").str("").u32(0))},
      {"list_ports", 108, args_of(Args().str(c))},
      {"update_app", 171, args_of(Args().str(c))},
      {"remote_features", 128, args_of(Args().str(c))},
      {"voice_status", 181, args_of(Args().str(c))},
      {"voice_model", 179, args_of(Args().str(c).str("m").str("choose").flag(false))},
      {"forward_start", 76, args_of(Args().str(c).u16(8080).flag(false))},
  };
}

TEST(RemoteOps, BeforeTheClientRunsEveryFutureIsNotReady) {
  // Clears the environment explicitly, so the test does not depend on what ran before it.
  remote_env_install(std::nullopt);
  const Bytes not_ready = failure("not_ready", "core not started");
  // Spells the reply out byte by byte, which ties the failure helper used across these tests to
  // the real layout: action 1, then each text behind a four-byte length with the low byte first.
  // Here the lengths are 9 and 16.
  EXPECT_EQ(not_ready, (Bytes{1,   9,   0,   0,   0,   'n', 'o', 't', '_', 'r', 'e', 'a',
                              'd', 'y', 16,  0,   0,   0,   'c', 'o', 'r', 'e', ' ', 'n',
                              'o', 't', ' ', 's', 't', 'a', 'r', 't', 'e', 'd'}));
  // Each of these still posts a reply to its port. An operation that stayed silent would leave its
  // caller waiting.
  for (const auto& op : futures()) EXPECT_EQ(bridge_call(op.id, op.args), not_ready) << op.name;
  // voice_host cannot fail: no host.
  EXPECT_EQ(bridge_call(178, Args().str("").strs({}).data()), (Bytes{0, 0}));
  // The synchronous ones start nothing.
  EXPECT_EQ((*bridge::body_of<ops::voice_start>())("PC"), 0);
  // Transfers report "not started" the way voice_start does, with id 0 in place of an error.
  EXPECT_EQ((*bridge::body_of<ops::upload_file>())("PC", "/tmp/a", ""), 0);
  EXPECT_EQ((*bridge::body_of<ops::download_file>())("PC", "/a", "/tmp/a"), 0);
  // The lists come back empty without an environment, so a caller may ask for them at any time.
  EXPECT_TRUE((*bridge::body_of<ops::transfers>())().empty());
  EXPECT_TRUE((*bridge::body_of<ops::forwards>())().empty());
}

// What one operation is expected to hand to the actor: the service name, the feature it depends on
// and the encoded request. Blanks in the payload are allowed and are removed before comparing.
struct Sent {
  const char* what;
  std::int32_t id;
  Bytes args;
  const char* method;
  const char* feature;
  const char* payload;  // hex
};

// Fields at their default must stay off the wire, as protobuf encoders leave them out. Pairs of
// rows show the difference: diff with group 0 is just the path, 0a0170, and group 4 adds 2004,
// which is field 4 with value 4.
TEST(RemoteOps, EachOperationSendsOnlyItsNonDefaultFields) {
  const std::string c = "PC";
  // Signed and unsigned values differ in length. The i32 -1 is widened to 64 bits and takes ten
  // varint bytes (ff nine times, then 01), while the u32 0xFFFFFFFF takes five (ffffffff0f).
  // Mixing up the types would show here.
  const std::vector<Sent> cases = {
      {"usage, number2 -1", 162, args_of(Args().str(c).u32(0).i32(-1)), "agent.usage",
       "token_usage", "10ffffffffffffffffff01"},
      {"usage, both 0", 162, args_of(Args().str(c).u32(0).i32(0)), "agent.usage", "token_usage",
       ""},
      {"log", 90, args_of(Args().str(c).str("a").u32(0xFFFFFFFF).u32(0).flag(false).str("")),
       "git.log", "git", "0a016110ffffffff0f"},
      {"diff, group 0", 89, args_of(Args().str(c).str("p").str("").str("").i32(0).str("").u32(0)),
       "git.diff", "git", "0a0170"},
      {"diff, group 4", 89, args_of(Args().str(c).str("p").str("").str("").i32(4).str("").u32(0)),
       "git.diff", "git", "0a01702004"},
      {"status, no path", 91, args_of(Args().str(c).str("")), "git.status", "git", ""},
      {"branches", 87, args_of(Args().str(c).str("p")), "git.branches", "git_branches", "0a0170"},
      {"commit files", 88, args_of(Args().str(c).str("p").str("h")), "git.commit_files", "git",
       "0a01701201 68"},
      {"list, number1 -1", 80, args_of(Args().str(c).str("").u32(0xFFFFFFFF).u32(0).i32(0)),
       "fs.list", "files", "10ffffffff0f"},
      {"list, order 3", 80, args_of(Args().str(c).str("/").u32(0).u32(0).i32(3)), "fs.list",
       "files", "0a012f2003"},
      {"mkdir", 81, args_of(Args().str(c).str("d").str("n")), "fs.mkdir", "file_ops",
       "0a016412016e"},
      {"move", 82, args_of(Args().str(c).str("a").str("b")), "fs.move", "file_ops", "0a0161120162"},
      {"tree", 86, args_of(Args().str(c).str("t")), "fs.tree", "tree", "0a0174"},
      {"recent, number 0", 125, args_of(Args().str(c).u32(0)), "agent.recent", "recent", ""},
      {"search", 137, args_of(Args().str(c).str("q").str("").u32(0xFFFFFFFF)), "agent.search",
       "search", "0a017118ffffffff0f"},
      {"conversations", 107, args_of(Args().str(c).str("x").str("y").u32(2)), "agent.conversations",
       "conversations", "0a0178120179 1802"},
      {"ports", 108, args_of(Args().str(c)), "tcp.ports", "tunnel", ""},
      {"update", 171, args_of(Args().str(c)), "app.update", "update", ""},
      {"viewed, no session", 141, args_of(Args().str(c).str("")), "session.viewed", "viewed", ""},
      {"voice status", 181, args_of(Args().str(c)), "voice.status", "voice", ""},
      {"model, Download is no action", 179,
       args_of(Args().str(c).str("m").str("Download").flag(false)), "voice.model", "voice",
       "0a016d"},
      {"model, download with flag", 179, args_of(Args().str(c).str("m").str("download").flag(true)),
       "voice.model", "voice", "0a016d10011801"},
  };
  // A new environment for each row, so the actor's lists hold this row's request alone and index 0
  // is the right one.
  for (const auto& k : cases) {
    InstalledEnv env;
    env.actor.on_call = answer(proto::v1::Reply{});
    const Bytes reply = bridge_call(k.id, k.args);
    // Stops the test before the first byte of an empty reply is read.
    ASSERT_FALSE(reply.empty()) << k.what;
    EXPECT_EQ(reply[0], 0) << k.what;  // an empty reply payload is the all-default record
    // Needed for more than the data race. The actor answers inside its sink before it stores the
    // request, so the reply can be back here first. The sink keeps this lock until the request is
    // stored, so taking it waits for that.
    std::lock_guard lk(env.actor.mu);
    ASSERT_EQ(env.actor.calls.size(), 1u) << k.what;
    const proto::v1::Call& call = env.actor.calls[0].call;
    EXPECT_EQ(env.actor.calls[0].device_id, c) << k.what;
    EXPECT_EQ(call.service, k.method) << k.what;
    EXPECT_EQ(call.id, 0u) << k.what;  // the actor numbers calls
    // Features are recorded once per call, in step with the calls themselves, so index 0 belongs
    // to the request checked above.
    EXPECT_EQ(env.actor.call_features[0], k.feature) << k.what;
    std::string want = k.payload;
    std::erase(want, ' ');
    EXPECT_EQ(hex(call.payload), want) << k.what;
  }
}

// Builds the computer's answer to a call. An empty code together with an empty error stands for
// success, and the payload is then decoded.
proto::v1::Reply reply_with(std::string code, std::string error,
                            std::vector<std::uint8_t> payload) {
  proto::v1::Reply r;
  r.error_code = std::move(code);
  r.error = std::move(error);
  r.payload = proto::Bytes(std::move(payload));
  return r;
}

TEST(RemoteOps, OutcomesOfACall) {
  // One operation stands in for all of them, because the cases are about the answer and not about
  // the request.
  const Bytes git_status = Args().str("PC").str("").data();
  struct Case {
    const char* what;
    std::function<void(core::calls::RemoteCallRequest&)> actor;
    Bytes want;  // empty: success
  };
  // A closed slot is made by moving the reply out into a local that dies with the lambda. Either
  // the code or the text alone is enough for a failure, and a payload beside them is ignored. The
  // last case, f8 01 05, is field 31 with the varint 5: a field the record does not know is
  // skipped, so newer computers stay readable.
  const std::vector<Case> cases = {
      {"the slot closes", [](core::calls::RemoteCallRequest& r) { auto gone = std::move(r.reply); },
       failure("disconnected", core::calls::remote_err_disconnected().message)},
      {"the actor refuses",
       [](core::calls::RemoteCallRequest& r) {
         // The slot takes a refusal as well as a reply. The refusal's own code and message reach
         // the caller unchanged.
         r.reply.send(core::calls::remote_err_not_paired());
       },
       failure("not_paired", core::calls::remote_err_not_paired().message)},
      {"an error code alone", answer(reply_with("busy", "", {})), failure("busy", "")},
      {"an error text alone", answer(reply_with("", "broken", {})), failure("", "broken")},
      {"an error beside a payload", answer(reply_with("x", "y", {0x0a, 0x01, 0x61})),
       failure("x", "y")},
      {"an unknown field", answer(reply_with("", "", {0xf8, 0x01, 0x05})), {}},
  };
  for (const auto& k : cases) {
    InstalledEnv env;
    env.actor.on_call = k.actor;
    const Bytes reply = bridge_call(91, git_status);
    // An empty expectation marks success. Only the action byte is checked there, as the record's
    // fields are not the subject.
    if (k.want.empty()) {
      ASSERT_FALSE(reply.empty()) << k.what;
      EXPECT_EQ(reply[0], 0) << k.what;
    } else {
      EXPECT_EQ(reply, k.want) << k.what;
    }
  }
  // A field of wire type 6 does not decode.
  InstalledEnv env;
  // The low three bits of a protobuf tag are the wire type and the rest is the field: 0x0e is 14,
  // so field 1 with type 6, which protobuf does not define.
  env.actor.on_call = answer(reply_with("", "", {0x0e}));
  ui::Reply r(bridge_call(91, git_status));
  EXPECT_EQ(r.action(), 1);
  EXPECT_EQ(r.str(), "bad_request");
  // Only the start of the message is fixed. What follows is the decoder's own detail.
  EXPECT_EQ(r.str().rfind("failed to decode Protobuf message: ", 0), 0u);
}

// Runs on a clock moved by hand, so a 60 s deadline is tested in moments, and checks both sides of
// it: silence one second before, the timeout at the exact second.
TEST(RemoteOps, EachWaitsItsMethodsDeadline) {
  struct Case {
    std::int32_t id;
    Bytes args;
    std::chrono::seconds deadline;
  };
  const std::vector<Case> cases = {
      {91, Args().str("PC").str("").data(), 20s},
      {137, Args().str("PC").str("q").str("").u32(0).data(), 4s},
      {171, Args().str("PC").data(), 60s},
  };
  for (const auto& k : cases) {
    // Declared before the environment and so destroyed after it, because the environment keeps a
    // pointer to it.
    core::rt::ManualClock clock;
    InstalledEnv env(&clock);
    // Started without waiting for the reply. No answer is scripted, so the request stays pending
    // and a blocking call would hang before the clock could move.
    const std::int64_t port = bridge_start(k.id, k.args);
    ASSERT_TRUE(env.actor.wait_calls(1));
    while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
    // Time may move only once something sleeps on the clock, hence the loop above. Moved earlier,
    // the deadline would be counted from the later time and the timeout would not come when
    // expected. For git status this step is 19 s and the next one the last second.
    clock.advance(k.deadline - 1s);
    // The 50 ms are real time, in which a reply sent too early would show up.
    EXPECT_TRUE(ui::drain(port, 50ms).empty()) << k.id;
    clock.advance(1s);
    EXPECT_EQ(ui::wait_one(port), failure("timeout", core::calls::remote_err_timeout().message))
        << k.id;
  }
}

TEST(RemoteOps, RecordsGoOutFieldByField) {
  InstalledEnv env;
  proto::v1::UpdateStarted u;
  u.current = "1.1.26";
  u.version = "1.1.27";
  // The record travels encoded inside the reply's payload, as a computer would send it, so this
  // covers decoding and the conversion to the bridge layout together.
  env.actor.on_call = answer(reply_with("", "", proto::encode(u)));
  EXPECT_EQ(bridge_call(171, Args().str("PC").data()),
            Args().u8(0).str("1.1.26").str("1.1.27").data());
}

TEST(GitKinds, WireValuesMapToTheirIndexes) {
  struct Row {
    std::int64_t wire;
    std::int32_t change_kind, ref_kind, group;
  };
  // Each map has its own fallback for values it does not know, such as 9 and -1: index 0 for
  // changes, 1 for refs, 0 for groups. Known change and ref kinds move down by one, so change 8
  // becomes 7 and ref 4 becomes 3, while groups 1 to 4 keep their number.
  const std::vector<Row> rows = {
      {0, 0, 1, 0}, {1, 0, 0, 1}, {2, 1, 1, 2}, {3, 2, 2, 3}, {4, 3, 3, 4},
      {5, 4, 1, 0}, {7, 6, 1, 0}, {8, 7, 1, 0}, {9, 0, 1, 0}, {-1, 0, 1, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(git_change_kind_index(r.wire), r.change_kind) << r.wire;
    EXPECT_EQ(git_ref_kind_index(r.wire), r.ref_kind) << r.wire;
    EXPECT_EQ(git_group_index(r.wire), r.group) << r.wire;
  }
}

TEST(GitKinds, RepliesConvertThroughTheMaps) {
  proto::v1::GitCommitFilesResult m;
  m.files.resize(2);
  // Both values of the first file are unknown and must fall back to 0. The second file has known
  // ones, so a conversion that always gave 0 would be noticed.
  m.files[0].kind = 9;
  m.files[0].group = 7;
  m.files[1].kind = 8;
  m.files[1].group = 4;
  // Converted once before the commit is set: a missing commit stays missing and does not turn into
  // an empty record.
  EXPECT_FALSE(git_commit_files_to_api(m).commit.has_value());
  m.commit.emplace();
  m.commit->time_ms = INT64_MIN;  // 2^63 on the wire: the same 64 bits
  m.commit->refs.resize(1);       // no kind: index 1
  const auto r = git_commit_files_to_api(m);
  EXPECT_EQ(r.files[0].kind, 0);
  EXPECT_EQ(r.files[0].group, 0);
  EXPECT_EQ(r.files[1].kind, 7);
  EXPECT_EQ(r.files[1].group, 4);
  ASSERT_TRUE(r.commit.has_value());
  EXPECT_EQ(r.commit->time_ms, INT64_MIN);
  EXPECT_EQ(r.commit->refs.at(0).kind, 1);
}

TEST(RemoteConvert, FilesUsageAndPorts) {
  proto::v1::FsEntry link;
  // A target kind counts for a symbolic link only. The plain file below carries the same value 2
  // and must come out with no target kind.
  link.kind = 3;
  link.target_kind = 2;
  proto::v1::FsEntry file;
  file.kind = 1;
  file.target_kind = 2;
  proto::v1::FsEntry odd;
  // A kind outside the known ones becomes "other" and does not fail the listing.
  odd.kind = 7;
  EXPECT_EQ(fs_entry_to_api(link).kind, "symlink");
  EXPECT_EQ(fs_entry_to_api(link).target_kind, "dir");
  EXPECT_EQ(fs_entry_to_api(file).target_kind, "");
  EXPECT_EQ(fs_entry_to_api(odd).kind, "other");
  proto::v1::FsTreeListing tree;
  EXPECT_TRUE(fs_tree_to_api(tree)->paths.empty());
  // One more than 2^24. The declared size has no effect until there is packed data, which the next
  // checks show one after the other.
  tree.packed_len = 16'777'217;
  EXPECT_TRUE(fs_tree_to_api(tree)->paths.empty());  // nothing packed: nothing to unpack
  // These three bytes only make the field non-empty. The error expected is about the declared size
  // and not about their content.
  tree.packed = proto::Bytes(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(fs_tree_to_api(tree).error(), (ApiError{"bad_request", "output too large"}));
  proto::v1::FsListing listing;
  // An unknown order falls back to 0.
  listing.order = 9;
  EXPECT_EQ(fs_listing_to_api(listing).order, 0);

  proto::v1::TokenUsageResult usage;
  usage.entries.resize(1);
  // Counts are unsigned on the wire and signed in the API. Too large a count is capped at the
  // signed maximum, where a plain cast would give -1.
  usage.entries[0].input_tokens = UINT64_MAX;
  usage.entries[0].turns = 4294967295u;
  const auto u = token_usage_to_api(usage);
  EXPECT_EQ(u.entries[0].input_tokens, INT64_MAX);
  EXPECT_EQ(u.entries[0].turns, 4294967295u);

  proto::v1::PortList ports;
  ports.ports.resize(2);
  // Ports keep their low 16 bits: 70000 becomes 4464, and 65536 wraps to exactly 0. Neither is
  // dropped from the list, so positions stay as sent.
  ports.ports[0].port = 70000;
  ports.ports[1].port = 65536;
  const auto p = ports_to_api(ports);
  EXPECT_EQ(p[0].port, 4464);
  EXPECT_EQ(p[1].port, 0);

  proto::v1::VoiceStatus voice;
  // The model has no download set. The API record still has one, with an empty phase and a total
  // of 0, so readers need no check for its absence.
  voice.models.resize(1);
  const auto v = voice_status_to_api(voice);
  EXPECT_EQ(v.models[0].download.phase, "");
  EXPECT_EQ(v.models[0].download.total, 0u);
}

// The length asked for stays between 1 and 16'777'216. A 0 is raised to 1, 20'000'000 is cut to
// the maximum, and -1 also gives the maximum, not the minimum.
TEST(FsRead, AsksForTheClampedLength) {
  struct Case {
    std::int64_t length;
    std::uint64_t asked;
  };
  for (const auto& k :
       std::vector<Case>{{0, 1}, {1, 1}, {20'000'000, 16'777'216}, {-1, 16'777'216}}) {
    InstalledEnv env;
    const Bytes reply = bridge_call(83, Args().str("PC").str("/f").i64(5).i64(k.length).data());
    // The scripted actor refuses streams with "busy" unless told otherwise. The read ends at once,
    // after its open was recorded, and that open is all this test needs.
    EXPECT_EQ(reply, failure("busy", core::calls::remote_err_busy().message));
    std::lock_guard lk(env.actor.mu);
    ASSERT_EQ(env.actor.opens.size(), 1u);
    const core::Open& open = env.actor.opens[0];
    EXPECT_EQ(open.service, "fs.read");
    EXPECT_EQ(open.window, 262144u);
    // The request is decoded again and its fields compared, so a wrong length is reported as a
    // number and not as differing bytes.
    auto req = proto::decode_slice<proto::v1::FsReadRequest>(
        std::span<const std::uint8_t>(open.payload.data(), open.payload.size()));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->path, "/f");
    EXPECT_EQ(req->offset, 5u);
    EXPECT_EQ(req->length, k.asked) << k.length;
  }
}

// UiForward: device, remote port, local port, count, error, code, token.
struct ForwardRead {
  std::uint16_t remote = 0, local = 0;
  std::string token;
};
// The fields follow each other without names, so those not kept must still be read, in order, to
// get to the token.
ForwardRead read_forward(ui::Reply& r) {
  ForwardRead f;
  (void)r.str();
  f.remote = static_cast<std::uint16_t>(r.u8() | r.u8() << 8);
  f.local = static_cast<std::uint16_t>(r.u8() | r.u8() << 8);
  (void)r.u32();
  (void)r.str();
  (void)r.str();
  f.token = r.str();
  return f;
}

// Binding to port 0 lets the system choose an unused port. The acceptor closes on return, which
// frees the port again.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(Forwards, PortZeroIsRefusedBeforeAskingTheComputer) {
  InstalledEnv env;
  EXPECT_EQ(bridge_call(76, Args().str("PC").u16(0).flag(false).data()),
            failure("bad_request", "port 0"));
  // No feature query shows that the port was checked first, without involving the actor.
  EXPECT_EQ(env.actor.feature_queries, 0u);
}

TEST(Forwards, AWebTokenIs26Base32CharactersAndOutlivesItsForward) {
  InstalledEnv env;
  // Starting a forward asks the actor for the computer's features, and without "tunnel" among them
  // it would not be allowed.
  env.actor.features = {"tunnel"};
  const std::uint16_t port = free_port();
  // Kept in a variable because the same request is sent twice, and the token must be the same for
  // the same computer and port.
  const Bytes start = Args().str("PC").u16(port).flag(false).data();
  ui::Reply first(bridge_call(76, start));
  ASSERT_EQ(first.action(), 0);
  const ForwardRead a = read_forward(first);
  // The whole text has to match, so the length is checked along with the alphabet of A to Z and 2
  // to 7.
  EXPECT_TRUE(std::regex_match(a.token, std::regex("[A-Z2-7]{26}"))) << a.token;
  EXPECT_EQ(a.remote, port);
  ASSERT_EQ((*bridge::body_of<ops::forwards>())().size(), 1u);

  (*bridge::body_of<ops::forward_stop>())("PC", port);
  // Stopping takes effect before the call returns, so the list can be checked without waiting.
  EXPECT_TRUE((*bridge::body_of<ops::forwards>())().empty());
  ui::Reply again(bridge_call(76, start));
  ASSERT_EQ(again.action(), 0);
  // A web page opened with the old token keeps working when its forward is started again.
  EXPECT_EQ(read_forward(again).token, a.token);
  (*bridge::body_of<ops::forward_stop>())("PC", port);

  // An exact forward carries none.
  ui::Reply exact(bridge_call(76, Args().str("PC").u16(free_port()).flag(true).data()));
  ASSERT_EQ(exact.action(), 0);
  EXPECT_EQ(read_forward(exact).token, "");
}

TEST(Forwards, SwitchedOffTunnelIsNotAllowed) {
  InstalledEnv env;
  // The computer advertises both names. This operation passes the list on as it is, without
  // dropping "tunnel" because of "tunnel_off".
  env.actor.features = {"tunnel_off", "tunnel"};
  ui::Reply features(bridge_call(128, Args().str("PC").data()));
  ASSERT_EQ(features.action(), 0);
  EXPECT_EQ(features.u32(), 2u);  // the list as advertised
  EXPECT_EQ(features.str(), "tunnel_off");
  // Changed between two finished calls, so no query is reading the list at this moment.
  env.actor.features = {"tunnel_off"};
  ui::Reply r(bridge_call(76, Args().str("PC").u16(free_port()).flag(false).data()));
  EXPECT_EQ(r.action(), 1);
  EXPECT_EQ(r.str(), "not_allowed");
}

TEST(VoiceModel, ActionTextsAreExact) {
  EXPECT_EQ(voice_model_action("download"), 1);
  EXPECT_EQ(voice_model_action("cancel"), 2);
  EXPECT_EQ(voice_model_action("remove"), 3);
  EXPECT_EQ(voice_model_action("choose"), 4);
  EXPECT_EQ(voice_model_action("keep_loaded"), 5);
  // Neither case nor blanks are forgiven. Any other text maps to 0, which as a default is left out
  // of the request, so "Download" arrives as a request without an action.
  EXPECT_EQ(voice_model_action("Download"), 0);
  EXPECT_EQ(voice_model_action("download "), 0);
}

TEST(VoiceHost, CandidatesInTheOrderOfTheirKeys) {
  // Makes a candidate that is linked, online and offers voice. Each one then differs only in the
  // key it is there to test.
  auto c = [](std::string id, std::string path, std::uint32_t latency,
              std::optional<bool> flag = std::nullopt) {
    VoiceCandidate v;
    v.device_id = std::move(id);
    v.link_state = VoiceCandidate::kLinked;
    v.online_state = VoiceCandidate::kOnline;
    v.features = {"voice"};
    v.path = std::move(path);
    v.latency_ms = latency;
    v.voice = flag;
    return v;
  };
  auto ids = [](const std::vector<VoiceCandidate>& v) {
    std::vector<std::string> out;
    for (const auto& x : v) out.push_back(x.device_id);
    return out;
  };
  // This candidate and the next have the best path and a low latency, yet neither may appear in
  // any result: one is not online, the other has voice switched off.
  VoiceCandidate offline = c("off", "lan", 1);
  offline.online_state = 1;
  VoiceCandidate no_voice = c("nv", "lan", 1);
  no_voice.features = {"voice_off"};
  // Given in an order that matches neither expected result, so an implementation that did not sort
  // would fail.
  const std::vector<VoiceCandidate> all = {c("relay", "relay", 5),
                                           c("lan0", "lan", 0),
                                           c("lan9", "lan", 9),
                                           c("no", "local", 1, false),
                                           c("cur", "relay", 50),
                                           offline,
                                           no_voice,
                                           c("pref", "direct", 1)};
  // The current computer comes first even on a relay at 50 ms, then the preferred one. After them
  // the path decides, and within a path the latency, where 0 ranks behind a measured 9. An
  // explicit false for voice puts "no" last despite its local path.
  EXPECT_EQ(ids(voice_host_order(all, "cur", {"pref"})),
            (std::vector<std::string>{"cur", "pref", "lan9", "lan0", "relay", "no"}));
  // An empty current id matches nobody.
  EXPECT_EQ(ids(voice_host_order(all, "", {})),
            (std::vector<std::string>{"lan9", "lan0", "pref", "relay", "cur", "no"}));
}

}  // namespace
}  // namespace tamba::ffi::testing

namespace tamba::ffi::testing {
namespace {

namespace msg = core::client::msg;

// The client's handle over a channel the test reads as the actor.
struct FakeClient {
  // Declared first and therefore destroyed last, after the channel and the events that its tasks
  // may still use.
  core::rt::Runtime runtime{2};
  // The test plays the actor: commands wait in this unbounded channel until next() takes them out,
  // so sending one never blocks the operation.
  core::rt::Receiver<core::client::ClientMsg> commands;
  std::mutex mu;
  std::vector<UiCoreEvent> events;

  FakeClient() {
    auto [tx, rx] = core::rt::unbounded_channel<core::client::ClientMsg>();
    commands = std::move(rx);
    core::client::ClientHandle handle(std::move(tx), nullptr, nullptr);
    // The environment comes from the same function that wraps a real client handle, so these tests
    // cover that wiring too. Events arrive on other threads, hence the lock.
    remote_env_install(remote_env_of_client(handle, runtime.executor(), [this](UiCoreEvent e) {
      std::lock_guard lk(mu);
      events.push_back(std::move(e));
    }));
  }
  // The event callback holds a pointer to this object, so the environment is removed before the
  // members are destroyed.
  ~FakeClient() { remote_env_install(std::nullopt); }

  // Takes commands in order until one of type M comes up. Others on the way are dropped, and a
  // request among them loses its reply slot with it, so a test has to ask for commands in the
  // order they are sent. It gives up after 500 tries with 5 ms pauses, at most about 2.5 s.
  template <class M>
  M next() {
    for (int i = 0; i < 500; ++i) {
      if (auto m = commands.try_recv()) {
        if (auto* want = std::get_if<M>(&*m)) return std::move(*want);
        continue;
      }
      std::this_thread::sleep_for(5ms);
    }
    throw std::runtime_error("no such command");
  }
};

TEST(RemoteClient, CallsTravelAsTheActorsCommandsAndTheirAnswersComeBack) {
  FakeClient client;
  // Started without waiting, because the answer has to come from this same thread further down.
  const std::int64_t port = bridge_start(91, Args().str("PC").str("/r").data());
  auto call = client.next<msg::RemoteCall>().request;
  EXPECT_EQ(call.device_id, "PC");
  EXPECT_EQ(call.feature, "git");
  EXPECT_EQ(call.call.service, "git.status");
  // The actor numbers it.
  EXPECT_EQ(call.call.id, 0u);
  // Field 1, length 2, then the two characters of "/r" (2f 72).
  EXPECT_EQ(hex(call.call.payload), "0a022f72");
  proto::v1::GitStatusResult status;
  // The path before the branch is left unset, which is why the first text read below is empty.
  status.branch = "main";
  call.reply.send(reply_with("", "", proto::encode(status)));
  ui::Reply r(ui::wait_one(port));
  EXPECT_EQ(r.action(), 0);
  EXPECT_EQ(r.str(), "");
  EXPECT_EQ(r.str(), "main");

  const std::int64_t refused = bridge_start(91, Args().str("PC").str("").data());
  auto second = client.next<msg::RemoteCall>().request;
  // A refusal by the actor itself, sent as an error and not as a reply from the computer. Its code
  // and text must arrive unchanged.
  second.reply.send(core::calls::RemoteError{"not_paired", "Not paired with this computer"});
  EXPECT_EQ(ui::wait_one(refused), failure("not_paired", "Not paired with this computer"));
}

TEST(RemoteClient, FeaturesComeFromTheActorAndForwardsAreReportedAsEvents) {
  FakeClient client;
  const std::int64_t port = bridge_start(76, Args().str("PC").u16(free_port()).flag(false).data());
  // The first thing a forward start needs from the actor. It goes no further until this query is
  // answered.
  auto q = client.next<msg::RemoteFeatures>().request;
  EXPECT_EQ(q.device_id, "PC");
  q.reply.send(std::vector<std::string>{"tunnel"});
  EXPECT_EQ(ui::wait_one(port)[0], 0);
  {
    // The event was stored before the reply came back, so there is no wait here. There must be
    // exactly one for one started forward.
    std::lock_guard lk(client.mu);
    ASSERT_EQ(client.events.size(), 1u);
    const auto* f = std::get_if<core_event::Forwards>(&client.events[0].event);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->forwards.size(), 1u);
  }
  // FakeClient only removes the environment and does not stop forwards as InstalledEnv does. It
  // has to happen here, while the environment is still installed and the operations can find the
  // table.
  for (const auto& f : (*bridge::body_of<ops::forwards>())())
    (*bridge::body_of<ops::forward_stop>())(f.device_id, f.remote_port);
}

}  // namespace
}  // namespace tamba::ffi::testing
