// The feedback operations' direct route against the stand-in rendezvous
// service: paths, headers, bodies, limits, how replies are read and which
// error pair each failure becomes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/service_fixture.hpp"
#include "tamba-ffi/api/feedback.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::ffi {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using core::server::testing::run;
using core::server::testing::Service;

// Each test gets a service of its own, a manual clock, a client aimed at that service and a fresh
// folder. The usual order is to script a reply, run one task, then read what the service recorded.
class FeedbackDirect : public ::testing::Test {
 protected:
  // English is set first, because the tests compare the accept-language header and the error texts
  // word for word.
  void SetUp() override {
    i18n::i18n_set_lang(i18n::Lang::en);
    client = core::server::ServerClient::create(service.base(), "", crypto::identity_generate(), 1,
                                                {"remote", "Debian 12", "", "community", true},
                                                service.options(&clock));
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/feedback-test-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The requests to feedback paths, as "METHOD path?query".
  std::vector<json::object> feedback_requests() {
    // Other paths are filtered out, so the tests can count requests and ask for none without
    // regard to what else the client sends. The records are copied and outlive the service's list.
    std::vector<json::object> out;
    for (const auto& r : service.requests()) {
      const auto& o = r.as_object();
      if (o.at("path").as_string().starts_with("/v1/feedback")) out.push_back(o);
    }
    return out;
  }
  // The question mark appears only with a query, so a plain path compares as it stands.
  std::string target(const json::object& r) {
    std::string t(r.at("path").as_string());
    if (!r.at("query").as_string().empty()) t += "?" + std::string(r.at("query").as_string());
    return t;
  }
  void reply(std::string method, std::string path, json::value body, int status = 200) {
    service.script({{"method", method}, {"path", path}, {"status", status}, {"json", body}});
  }
  // Folds a result into its error code and text. A success becomes "<ok>", so a call that should
  // have failed shows up as an ordinary mismatch.
  template <class T>
  std::pair<std::string, std::string> failure(core::server::ServerResult<T> r) {
    if (r) return {"<ok>", ""};
    return core::server::server_feedback_code_text(r.error());
  }
  std::string file(const std::string& name, std::size_t size) {
    const std::string p = (dir / name).string();
    // The stream is a temporary, closed at the end of this statement, so the file is complete when
    // its path is returned. Size 0 still creates the file.
    std::ofstream(p, std::ios::binary) << std::string(size, 'a');
    return p;
  }

  // Members are destroyed in reverse order, so the fixture lets go of its client before the clock
  // its options point to and before the service.
  Service service;
  core::rt::ManualClock clock{1'800'000'000'000ULL};
  std::shared_ptr<core::server::ServerClient> client;
  fs::path dir;
};

// The thread's own unread count is 2, unlike the 4 one reply gives beside it, so a mix-up of the
// two would show.
const json::value kThread = {{"id", "t1"}, {"status", "open"}, {"unread_user", 2}};
const json::value kMessage = {{"id", 9}, {"thread_id", "t1"}, {"body", "hi"}};

// The limit is held within 1 to 200: 0 goes out as 1 and 500 as 200. A before id of 0 or -4 is
// left out, while 7 is appended after the limit.
TEST_F(FeedbackDirect, FetchClampsTheLimitAndAddsOnlyAPositiveBeforeId) {
  struct Case {
    std::int64_t limit, before;
    std::string target;
  } cases[] = {
      {0, 0, "/v1/feedback?after_id=3&limit=1"},
      {1, -4, "/v1/feedback?after_id=3&limit=1"},
      {200, 0, "/v1/feedback?after_id=3&limit=200"},
      {500, 7, "/v1/feedback?after_id=3&limit=200&before_id=7"},
  };
  for (const auto& c : cases) {
    reply("GET", "/v1/feedback", json::object{{"thread", kThread}});
    ASSERT_TRUE(run(feedback_fetch_task(client, 3, c.before, c.limit)));
    // The service's record grows with each pass, so the last entry is the one this case sent.
    auto sent = feedback_requests().back();
    EXPECT_EQ(target(sent), c.target);
    EXPECT_EQ(sent.at("headers").at("accept-language"), "en");
    EXPECT_TRUE(sent.at("headers").at("authorization").as_string().starts_with("Bearer "));
  }
}

TEST_F(FeedbackDirect, FetchReadsWhatItCanAndFailsOnAThreadOfTheWrongKind) {
  reply("GET", "/v1/feedback",
        json::object{{"thread", kThread}, {"messages", json::array{kMessage}}, {"unread_user", 4}});
  auto full = run(feedback_fetch_task(client, 0, 0, 50));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->thread->id, "t1");
  EXPECT_EQ(full->thread->unread_user, 2u);
  ASSERT_EQ(full->messages.size(), 1u);
  EXPECT_EQ(full->messages[0].body, "hi");
  EXPECT_EQ(full->unread_user, 4);

  // A null thread and messages that are not an array both read as absent, and the fetch still
  // succeeds.
  reply("GET", "/v1/feedback", json::object{{"thread", nullptr}, {"messages", "no"}});
  auto lean = run(feedback_fetch_task(client, 0, 0, 50));
  ASSERT_TRUE(lean);
  EXPECT_FALSE(lean->thread);
  EXPECT_TRUE(lean->messages.empty());

  // One element of the wrong kind empties the whole list: the valid message before the 5 is
  // dropped too.
  reply("GET", "/v1/feedback", json::object{{"messages", json::array{kMessage, 5}}});
  auto bad_element = run(feedback_fetch_task(client, 0, 0, 50));
  ASSERT_TRUE(bad_element);
  EXPECT_TRUE(bad_element->messages.empty());

  // Unlike null, a number in place of the thread fails the fetch.
  reply("GET", "/v1/feedback", json::object{{"thread", 5}});
  EXPECT_EQ(failure(run(feedback_fetch_task(client, 0, 0, 50))).first, "unreachable");
}

// A 404 is read by its error word: "gone" means the feature is missing, while "not_found" keeps
// the server's code and message. A 500 without a message gets a text built around its code.
TEST_F(FeedbackDirect, FetchRefusalsBecomeTheirPairs) {
  const std::string unsupported = "This relay server doesn't support online feedback yet";
  struct Case {
    int status;
    json::value body;
    std::pair<std::string, std::string> pair;
  } cases[] = {
      {405, json::object{}, {"unsupported", unsupported}},
      {404, json::object{{"error", "gone"}}, {"unsupported", unsupported}},
      {404,
       json::object{{"error", "not_found"}, {"message", "No thread"}},
       {"not_found", "No thread"}},
      {500, json::object{{"error", "boom"}}, {"boom", "The server refused the request (boom)"}},
  };
  for (const auto& c : cases) {
    reply("GET", "/v1/feedback", c.body, c.status);
    EXPECT_EQ(failure(run(feedback_fetch_task(client, 0, 0, 1))), c.pair) << c.status;
  }
}

TEST_F(FeedbackDirect, SendPostsItsBodyInOrderAndNeedsBothRecords) {
  reply("POST", "/v1/feedback/messages", json::object{{"thread", kThread}, {"message", kMessage}});
  auto sent = run(feedback_send_task(client, "hello", {"a1", "a2"}, "Desk", ""));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->message.id, 9u);
  // The body is compared as text, so the order of its keys counts. The empty version argument is
  // sent as 1.1.27.
  EXPECT_EQ(feedback_requests().back().at("body"),
            R"({"body":"hello","attachment_ids":["a1","a2"],"device_name":"Desk",)"
            R"("platform":"linux","app_version":"1.1.27"})");

  // With the message record missing, a reply of status 200 still counts as a failure.
  reply("POST", "/v1/feedback/messages", json::object{{"thread", kThread}});
  EXPECT_EQ(failure(run(feedback_send_task(client, "x", {}, "", "2.0"))).first, "unreachable");

  reply("POST", "/v1/feedback/messages/42/recall",
        json::object{{"thread", kThread}, {"message", kMessage}});
  // The message id travels in the path, and the body is an empty object.
  ASSERT_TRUE(run(feedback_recall_task(client, 42)));
  EXPECT_EQ(feedback_requests().back().at("body"), "{}");

  // Marking as read needs no record back: a null body is a success.
  reply("POST", "/v1/feedback/read", nullptr);
  ASSERT_TRUE(run(feedback_mark_read_task(client)));
  EXPECT_EQ(target(feedback_requests().back()), "/v1/feedback/read");
}

// The limit is 10 * 1024 * 1024 = 10485760 bytes and is itself allowed. One byte more, an empty
// file and a missing file each fail.
TEST_F(FeedbackDirect, UploadLimitsAreCheckedBeforeAnythingIsSent) {
  const json::value attachment = {{"attachment", {{"id", "f1"}, {"size", 10485760}}}};
  EXPECT_EQ(failure(run(feedback_upload_task(client, file("empty", 0), "", "", "", ""))),
            (std::pair<std::string, std::string>{"bad_request", "Can't upload an empty file"}));
  EXPECT_EQ(failure(run(feedback_upload_task(client, file("big", 10485761), "", "", "", ""))),
            (std::pair<std::string, std::string>{"payload_too_large",
                                                 "Attachments can't be larger than 10 MB"}));
  EXPECT_EQ(
      failure(run(feedback_upload_task(client, (dir / "none").string(), "", "", "", ""))).first,
      "unreachable");
  // Covers all three failures above: none of them reached the service.
  EXPECT_TRUE(feedback_requests().empty());

  reply("POST", "/v1/feedback/attachments", attachment);
  auto up =
      run(feedback_upload_task(client, file("exact", 10485760), "r.txt", "text/plain", "", ""));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->id, "f1");
  ASSERT_EQ(feedback_requests().size(), 1u);
  EXPECT_EQ(feedback_requests()[0].at("body").as_string().size(), 10485760u);
}

TEST_F(FeedbackDirect, UploadNamesTheFileAndDescribesTheDevice) {
  reply("POST", "/v1/feedback/attachments", {{"attachment", {{"id", "f2"}}}});
  // The blank name gives way to the file's own name, and the empty type to
  // application/octet-stream.
  ASSERT_TRUE(run(feedback_upload_task(client, file("a b.png", 3), "  ", "", "Zoë's Mac", "")));
  auto r = feedback_requests().back();
  EXPECT_EQ(target(r), "/v1/feedback/attachments?filename=a b.png");  // as the service decodes it
  const auto& h = r.at("headers").as_object();
  EXPECT_EQ(h.at("content-type"), "application/octet-stream");
  // The name is percent-encoded byte by byte from UTF-8: ë becomes C3 AB, the apostrophe 27 and
  // the space 20.
  EXPECT_EQ(h.at("x-device-name"), "Zo%C3%AB%27s%20Mac");
  EXPECT_EQ(h.at("x-platform"), "linux");
  EXPECT_EQ(h.at("x-app-version"), "1.1.27");
  EXPECT_TRUE(h.at("authorization").as_string().starts_with("Bearer "));

  // An empty device name is left out; a reply without the record fails.
  reply("POST", "/v1/feedback/attachments", json::object{});
  EXPECT_EQ(
      failure(run(feedback_upload_task(client, file("n", 1), "n", "image/png", "", "3"))).first,
      "unreachable");
  // Copied, since the vector it comes from is a temporary that is gone after this statement.
  const json::object h2 = feedback_requests().back().at("headers").as_object();
  EXPECT_FALSE(h2.contains("x-device-name"));
  EXPECT_EQ(h2.at("content-type"), "image/png");
  EXPECT_EQ(h2.at("x-app-version"), "3");
}

TEST_F(FeedbackDirect, DownloadFiltersTheIdAndMovesTheFileIntoPlace) {
  // Filtering "///" leaves no id, so the call fails before any request.
  EXPECT_EQ(failure(run(feedback_download_task(client, "///", (dir / "x").string()))).first,
            "unreachable");
  EXPECT_TRUE(feedback_requests().empty());

  service.script({{"path", "/v1/feedback/attachments/x"}, {"text", "PDF-BYTES"}});
  const fs::path dest = dir / "dl" / "report.pdf";
  // The dots and the slash are dropped, so "../x" asks for x. The folder "dl" does not exist yet
  // and is made on the way.
  auto n = run(feedback_download_task(client, "../x", dest.string()));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 9u);
  EXPECT_EQ(target(feedback_requests().back()), "/v1/feedback/attachments/x");
  std::ifstream in(dest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "PDF-BYTES");
  // The temporary file takes the destination's name with its extension replaced: report.pdf is
  // written as report.part.
  EXPECT_FALSE(fs::exists(dir / "dl" / "report.part"));

  // A stale temporary file is replaced.
  std::ofstream(dir / "dl" / "note.part") << "old and longer";
  // The reply has 3 bytes and the stale file 14, so writing over it without truncating would leave
  // old text at the end.
  service.script({{"path", "/v1/feedback/attachments/n1"}, {"text", "new"}});
  ASSERT_TRUE(run(feedback_download_task(client, "n1", (dir / "dl" / "note").string())));
  std::ifstream note(dir / "dl" / "note");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(note), {}), "new");

  // A refusal writes nothing.
  service.script({{"path", "/v1/feedback/attachments/gone"},
                  {"status", 404},
                  {"json", {{"error", "not_found"}, {"message", "Gone"}}}});
  EXPECT_EQ(failure(run(feedback_download_task(client, "gone", (dir / "g.bin").string()))),
            (std::pair<std::string, std::string>{"not_found", "Gone"}));
  EXPECT_FALSE(fs::exists(dir / "g.bin"));
  EXPECT_FALSE(fs::exists(dir / "g.part"));

  // A destination that cannot be written leaves no temporary file.
  service.script({{"path", "/v1/feedback/attachments/d"}, {"text", "x"}});
  // A file cannot be renamed onto a directory, so the download fails although the service
  // answered.
  fs::create_directories(dir / "taken.bin");  // a directory where the file goes
  EXPECT_EQ(failure(run(feedback_download_task(client, "d", (dir / "taken.bin").string()))).first,
            "unreachable");
  EXPECT_FALSE(fs::exists(dir / "taken.part"));
}

}  // namespace
}  // namespace tamba::ffi
