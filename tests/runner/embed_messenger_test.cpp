// The messenger's link to the user interface and the method channels on it,
// driven from the other end of a socket pair.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "runner/embed/fl_engine.h"
#include "runner/embed/fl_method_channel.h"

namespace {

// Drives a messenger through a real socket: the fixture gives one end of a socket pair to the
// messenger and plays the user interface on the other. Requests are built as raw bytes and written
// to the peer; next_frame() runs the main loop on the same thread until an answer arrives, then
// takes it apart. Kind 1 is a start frame, 2 a message and 3 a response, which repeats the id of
// the message it answers; id 0 asks for no response. Handlers run only while a helper pumps the
// main loop, so their records need no locking.
struct Frame {
  uint8_t kind;
  uint32_t id;
  std::string name;
  std::string payload;
};

// Layout: a four-byte length that does not count itself, kind in one byte, id in four, the name's
// size in two, then name and payload, with numbers in the host's byte order. For kind 2, name a/b
// and payload ping the length is 1 + 4 + 2 + 3 + 4 = 14.
std::string frame_bytes(uint8_t kind, uint32_t id, const std::string& name,
                        const std::string& payload) {
  std::string body;
  body += static_cast<char>(kind);
  body.append(reinterpret_cast<const char*>(&id), 4);
  uint16_t name_length = static_cast<uint16_t>(name.size());
  body.append(reinterpret_cast<const char*>(&name_length), 2);
  body += name + payload;
  uint32_t length = static_cast<uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&length), 4) + body;
}

std::string bytes_string(GBytes* bytes) {
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return std::string(data, size);
}

class MessengerLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the messenger exists, so a value inherited from the environment cannot affect
    // the tests.
    g_unsetenv("QUORLET_UI_SOCKET");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    messenger_ = fl_binary_messenger_new();
    // From here the messenger looks after this end; the fixture closes only peer_.
    fl_binary_messenger_attach_fd(messenger_, fds[0]);
    peer_ = fds[1];
  }

  void TearDown() override {
    g_clear_object(&messenger_);
    if (peer_ >= 0) close(peer_);
  }

  void write_peer(const std::string& bytes) {
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Runs the main loop until the peer has `n` bytes or the time is up.
  bool pump_until_readable(int ms = 2000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      pollfd p{peer_, POLLIN, 0};
      // poll also reports a hang-up without being asked for it, which peer_sees_eof() relies on.
      if (poll(&p, 1, 5) > 0) return true;
    }
    return false;
  }

  void pump_for(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
  }

  // Collects short reads until n bytes are there. It blocks without running the main loop, so the
  // messenger must already have written all of them. End of stream or an error gives an empty
  // string.
  std::string read_exact(size_t n) {
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
      ssize_t got = read(peer_, out.data() + done, n - done);
      if (got <= 0) return {};
      done += static_cast<size_t>(got);
    }
    return out;
  }

  // Reads exactly one frame, so a second one stays in the socket for the next call. After the
  // length, kind is at offset 0, id at 1, the name's size at 5 and the name at 7; what remains is
  // payload. No data in time gives nullopt.
  std::optional<Frame> next_frame() {
    if (!pump_until_readable()) return std::nullopt;
    std::string head = read_exact(4);
    if (head.size() != 4) return std::nullopt;
    uint32_t length;
    memcpy(&length, head.data(), 4);
    std::string body = read_exact(length);
    Frame f{};
    f.kind = static_cast<uint8_t>(body[0]);
    memcpy(&f.id, body.data() + 1, 4);
    uint16_t name_length;
    memcpy(&name_length, body.data() + 5, 2);
    f.name = body.substr(7, name_length);
    f.payload = body.substr(7 + name_length);
    return f;
  }

  bool peer_sees_eof() {
    if (!pump_until_readable()) return false;
    char c;
    return read(peer_, &c, 1) == 0;
  }

  FlBinaryMessenger* messenger_ = nullptr;
  // -1 means no open descriptor. A test that closes it early has to assign a new value, or
  // TearDown would close the same number twice.
  int peer_ = -1;
};

struct Seen {
  std::string channel;
  std::string message;
  bool respond = true;
  std::string response = "pong";
  int calls = 0;
};

void record_cb(FlBinaryMessenger* messenger, const gchar* channel, GBytes* message,
               FlBinaryMessengerResponseHandle* handle, gpointer user_data) {
  Seen* seen = static_cast<Seen*>(user_data);
  seen->calls++;
  seen->channel = channel;
  seen->message = bytes_string(message);
  if (seen->respond) {
    g_autoptr(GBytes) reply = g_bytes_new(seen->response.data(), seen->response.size());
    EXPECT_TRUE(fl_binary_messenger_send_response(messenger, handle, reply, nullptr));
    g_autoptr(GError) error = nullptr;
    // The first response uses up the handle, so a second attempt must fail.
    EXPECT_FALSE(fl_binary_messenger_send_response(messenger, handle, reply, &error));
  }
}

TEST_F(MessengerLink, MessagesReachTheirChannelAndAreAnsweredOnce) {
  Seen seen;
  fl_binary_messenger_set_message_handler_on_channel(messenger_, "a/b", record_cb, &seen, nullptr);
  write_peer(frame_bytes(2, 7, "a/b", "ping"));
  auto reply = next_frame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, 3);
  EXPECT_EQ(reply->id, 7u);
  EXPECT_EQ(reply->name, "");
  EXPECT_EQ(reply->payload, "pong");
  EXPECT_EQ(seen.channel, "a/b");
  EXPECT_EQ(seen.message, "ping");
}

// The messenger has to answer in both cases: for a handler that returns without responding and for
// a channel with no handler. An id left unanswered would keep the sender waiting.
TEST_F(MessengerLink, UnansweredMessagesGetAnEmptyResponse) {
  Seen seen;
  seen.respond = false;
  fl_binary_messenger_set_message_handler_on_channel(messenger_, "quiet", record_cb, &seen,
                                                     nullptr);
  struct Case {
    const char* channel;
    uint32_t id;
  } cases[] = {{"quiet", 3}, {"nobody/listens", 4}};
  for (const Case& c : cases) {
    write_peer(frame_bytes(2, c.id, c.channel, "x"));
    auto reply = next_frame();
    ASSERT_TRUE(reply) << c.channel;
    EXPECT_EQ(reply->kind, 3) << c.channel;
    EXPECT_EQ(reply->id, c.id) << c.channel;
    EXPECT_EQ(reply->payload, "") << c.channel;
  }
  EXPECT_EQ(seen.calls, 1);
}

// record_cb answers both messages and expects success each time, but the first has id 0, so the
// first frame the peer gets is the answer to 9.
TEST_F(MessengerLink, FramesSplitAcrossWritesAndMessagesWithoutIdGetNoResponse) {
  Seen seen;
  fl_binary_messenger_set_message_handler_on_channel(messenger_, "c", record_cb, &seen, nullptr);
  std::string both = frame_bytes(2, 0, "c", "first") + frame_bytes(2, 9, "c", "second");
  for (char byte : both) {
    write_peer(std::string(1, byte));
    g_main_context_iteration(nullptr, FALSE);
  }
  auto reply = next_frame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 9u);
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.message, "second");
}

TEST_F(MessengerLink, SendsMessagesAndStartFrames) {
  g_autoptr(GBytes) message = g_bytes_new("hi", 2);
  fl_binary_messenger_send_on_channel(messenger_, "quorlet/desktop", message);
  fl_binary_messenger_send_start(messenger_, message);
  auto sent = next_frame();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->kind, 2);
  EXPECT_EQ(sent->id, 0u);
  EXPECT_EQ(sent->name, "quorlet/desktop");
  EXPECT_EQ(sent->payload, "hi");
  auto start = next_frame();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->kind, 1);
  EXPECT_EQ(start->payload, "hi");
}

class MessengerLinkRejects : public MessengerLink,
                             public ::testing::WithParamInterface<std::string> {};

// Writes the length as given instead of computing it, so it can disagree with the body.
std::string raw_frame(uint32_t length, const std::string& body) {
  return std::string(reinterpret_cast<const char*>(&length), 4) + body;
}

TEST_P(MessengerLinkRejects, MalformedFramesByClosingTheLink) {
  write_peer(GetParam());
  EXPECT_TRUE(peer_sees_eof());
  EXPECT_FALSE(fl_binary_messenger_is_attached(messenger_));
}

// Lengths 0 and 3 cannot hold the seven bytes before the name. The third is 67108865, one byte
// over 64 MiB, and only eight bytes follow, so it must be refused from the length alone. The last
// claims a name of 255 bytes (ff 00 on a little-endian host) with two left; its literal is split
// because \x00ab would be read as one escape, and the explicit 9 keeps the zero bytes.
INSTANTIATE_TEST_SUITE_P(Frames, MessengerLinkRejects,
                         ::testing::Values(raw_frame(0, std::string(8, '\0')),
                                           raw_frame(3, std::string(8, '\0')),
                                           raw_frame((64u << 20) + 1, std::string(8, '\0')),
                                           // A name longer than its frame.
                                           raw_frame(9, std::string("\2\0\0\0\0\xff"
                                                                    "\x00"
                                                                    "ab",
                                                                    9))));

TEST_F(MessengerLink, WithoutTheInterfaceMessagesGoNowhere) {
  close(peer_);
  peer_ = -1;
  // Gives the messenger time to notice the hang-up; with the peer closed there is no descriptor
  // left to poll.
  pump_for(20);
  EXPECT_FALSE(fl_binary_messenger_is_attached(messenger_));
  g_autoptr(GBytes) message = g_bytes_new("hi", 2);
  fl_binary_messenger_send_on_channel(messenger_, "quorlet/desktop", message);
}

// Method channels on the link.

std::string call_bytes(FlMethodCodec* codec, const char* method, FlValue* args) {
  g_autoptr(GBytes) bytes = fl_method_codec_encode_method_call(codec, method, args);
  return bytes_string(bytes);
}

// The method name selects one way of answering: at once, with an error, after the handler has
// returned, or as not implemented. user_data counts the calls.
void echo_cb(FlMethodChannel*, FlMethodCall* call, gpointer user_data) {
  int* calls = static_cast<int*>(user_data);
  (*calls)++;
  const gchar* name = fl_method_call_get_name(call);
  if (g_strcmp0(name, "echo") == 0) {
    fl_method_call_respond_success(call, fl_method_call_get_args(call), nullptr);
  } else if (g_strcmp0(name, "fail") == 0) {
    fl_method_call_respond_error(call, "bad", "it failed", nullptr, nullptr);
  } else if (g_strcmp0(name, "later") == 0) {
    // Kept beyond the handler and answered from the main loop.
    g_idle_add(
        [](gpointer data) {
          // This reference was added when the callback was queued and keeps the call alive after
          // echo_cb returns; it is dropped once the answer is sent.
          FlMethodCall* kept = FL_METHOD_CALL(data);
          g_autoptr(FlValue) done = fl_value_new_string("done");
          fl_method_call_respond_success(kept, done, nullptr);
          g_object_unref(kept);
          return G_SOURCE_REMOVE;
        },
        g_object_ref(call));
  } else {
    fl_method_call_respond_not_implemented(call, nullptr);
  }
}

// Requests get ids 101 to 105. The fifth names its method with an integer, so the channel sends an
// empty payload without calling echo_cb, and the count stays at 4. An unknown method gets the same
// empty payload, but through the handler.
TEST_F(MessengerLink, MethodChannelAnswersCalls) {
  g_autoptr(FlStandardMethodCodec) standard = fl_standard_method_codec_new();
  FlMethodCodec* codec = FL_METHOD_CODEC(standard);
  g_autoptr(FlMethodChannel) channel = fl_method_channel_new(messenger_, "quorlet/attach", codec);
  int calls = 0;
  fl_method_channel_set_method_call_handler(channel, echo_cb, &calls, nullptr);

  g_autoptr(FlValue) args = fl_value_new_map();
  fl_value_set_string_take(args, "x", fl_value_new_float(2.5));
  g_autoptr(FlValue) done = fl_value_new_string("done");
  g_autoptr(GBytes) echoed = fl_method_codec_encode_success_envelope(codec, args);
  g_autoptr(GBytes) failed =
      fl_method_codec_encode_error_envelope(codec, "bad", "it failed", nullptr);
  g_autoptr(GBytes) later = fl_method_codec_encode_success_envelope(codec, done);
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {call_bytes(codec, "echo", args), bytes_string(echoed)},
      {call_bytes(codec, "fail", nullptr), bytes_string(failed)},
      {call_bytes(codec, "later", nullptr), bytes_string(later)},
      {call_bytes(codec, "unknown", nullptr), ""},
      {std::string("\x03\x01\x00\x00\x00\x00", 6), ""},  // not a call: its name is no string
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    write_peer(frame_bytes(2, ++id, "quorlet/attach", c.request));
    auto reply = next_frame();
    ASSERT_TRUE(reply) << id;
    EXPECT_EQ(reply->id, id);
    EXPECT_EQ(reply->payload, c.answer) << id;
  }
  EXPECT_EQ(calls, 4);

  fl_method_channel_set_method_call_handler(channel, nullptr, nullptr, nullptr);
  write_peer(frame_bytes(2, 200, "quorlet/attach", call_bytes(codec, "echo", args)));
  auto reply = next_frame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, "");
  EXPECT_EQ(calls, 4);
}

TEST_F(MessengerLink, MethodChannelInvokesWithoutAwaiting) {
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  g_autoptr(FlMethodChannel) channel =
      fl_method_channel_new(messenger_, "quorlet/desktop", FL_METHOD_CODEC(codec));
  fl_method_channel_invoke_method(channel, "reopen", nullptr);
  auto sent = next_frame();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->kind, 2);
  EXPECT_EQ(sent->id, 0u);
  EXPECT_EQ(sent->name, "quorlet/desktop");
  // Two bytes of tag and size, six of name and a null for the missing arguments. The explicit 9
  // keeps that final zero byte.
  EXPECT_EQ(sent->payload, std::string("\x07\x06reopen\x00", 9));
}

// The engine brings its own messenger, so the fixture's is left unused and peer_ is moved to a new
// pair, which makes next_frame() read what the engine sends.
TEST_F(MessengerLink, EngineStartsOnceWithArgumentsAndPlugins) {
  g_autoptr(FlDartProject) project = fl_dart_project_new();
  const char* argv[] = {"--a", "", "b c", nullptr};
  fl_dart_project_set_dart_entrypoint_arguments(project, const_cast<char**>(argv));
  g_autoptr(FlEngine) engine = fl_engine_new(project);
  FlBinaryMessenger* messenger = fl_engine_get_binary_messenger(engine);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  fl_binary_messenger_attach_fd(messenger, fds[0]);
  close(peer_);
  peer_ = fds[1];
  fl_engine_add_plugin(engine, "One");
  fl_engine_add_plugin(engine, "Two");
  EXPECT_TRUE(fl_engine_start(engine));
  EXPECT_FALSE(fl_engine_start(engine));
  auto start = next_frame();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->kind, 1);
  g_autoptr(GBytes) payload = g_bytes_new(start->payload.data(), start->payload.size());
  g_autoptr(FlValue) value = fl_standard_message_codec_decode_message(payload, nullptr);
  ASSERT_NE(value, nullptr);
  FlValue* args = fl_value_lookup_string(value, "args");
  FlValue* plugins = fl_value_lookup_string(value, "plugins");
  ASSERT_NE(args, nullptr);
  ASSERT_NE(plugins, nullptr);
  ASSERT_EQ(fl_value_get_length(args), 3u);
  EXPECT_STREQ(fl_value_get_string(fl_value_get_list_value(args, 1)), "");
  EXPECT_STREQ(fl_value_get_string(fl_value_get_list_value(args, 2)), "b c");
  ASSERT_EQ(fl_value_get_length(plugins), 2u);
  EXPECT_STREQ(fl_value_get_string(fl_value_get_list_value(plugins, 1)), "Two");
}

}  // namespace
