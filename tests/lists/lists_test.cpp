// A computer's session and project lists, driven by scripted SessionList,
// SessionsChanged and ProjectResult messages.
#include <gtest/gtest.h>

#include <filesystem>

#include "log/temp_dir.hpp"
#include "tamba-core/service/store/store.hpp"
#include "tamba-core/session/lists/lists.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::lists {
namespace {

namespace v1 = proto::v1;
namespace fs = std::filesystem;

// The list calls and cache rows here share this one device id, so a lookup by device finds what an
// earlier call stored.
constexpr std::string_view kDev = "DEVICEAAAAAAAAAA";

SessionInfo session(std::string id, std::uint64_t started, std::string conversation = "") {
  SessionInfo s;
  s.id = std::move(id);
  s.started_at_ms = started;
  s.conversation = std::move(conversation);
  return s;
}

// Keeps the list's order, so one comparison checks both which sessions are present and how they
// are sorted.
std::vector<std::string> ids(const std::vector<SessionInfo>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

v1::Project project(std::string id, std::string name) {
  v1::Project p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

// Gives each test a fresh database and empty lists. Members are destroyed in reverse order, so
// store_ goes before the directory its file lives in.
class ListsTest : public ::testing::Test {
 protected:
  // env_.store points into the optional, so store_ must not be emplaced again or reset while env_
  // is in use. A failed open ends SetUp with a fatal failure, and the test body is then not run.
  void SetUp() override {
    auto opened = store::store_open(dir_ / "main.db");
    ASSERT_TRUE(opened.ok());
    store_.emplace(std::move(opened).value());
    env_.store = &*store_;
  }

  // Counts rows, not projects: a device's whole project list is one row, so two projects still
  // give 1. A test that deletes the row first can tell from 0 or 1 whether a later call wrote.
  int project_writes() {
    auto stmt = store_->prepare("SELECT count(*) FROM known_projects");
    (void)stmt->step();
    return static_cast<int>(*stmt->column_int64(0));
  }

  tamba::test::TempDir dir_;
  std::optional<store::sql::Db> store_;
  // Only the store is set for each test. A test that needs the cache or views points env_ at its
  // own locals, which must live through the list calls.
  ListsEnv env_;
  ComputerLists lists_;
};

TEST_F(ListsTest, DeltaBeforeAnyListChangesNothing) {
  SessionsChanged change;
  // The delta names a real session, so the empty result comes from having no full list to apply it
  // to, not from an empty change.
  change.sessions = {session("a", 1)};
  EXPECT_FALSE(lists_sessions_changed_in(lists_, kDev, change, env_));
  EXPECT_FALSE(lists_.stored);
}

TEST_F(ListsTest, DeltasApplyInOrderAndListsStayNewestFirst) {
  SessionList list;
  // Start times 10, 30, 20 arrive unsorted and must come out as 30, 20, 10. The ended sessions are
  // sorted the same way, by start time.
  list.sessions = {session("old", 10), session("new", 30), session("mid", 20)};
  list.ended = {session("e1", 1), session("e2", 2)};
  auto first = lists_session_list_in(lists_, kDev, list, env_);
  EXPECT_EQ(ids(first.sessions.sessions), (std::vector<std::string>{"new", "mid", "old"}));
  EXPECT_EQ(ids(first.sessions.ended), (std::vector<std::string>{"e2", "e1"}));

  SessionsChanged change;
  // "old" is both gone and sent again. It survives only if removals are applied before additions;
  // the other order would drop the new entry. Its new start of 5 still sorts it last.
  change.gone = {"mid", "old"};
  change.sessions = {session("old", 5), session("late", 40)};  // "old" gone and back
  change.ended_gone = {"e1"};
  // "mid" leaves the live list through gone and enters the ended one here. Its start of 20 puts it
  // ahead of e2, which started at 2.
  change.ended = {session("mid", 20)};
  v1::SessionActivity act;
  act.id = "new";
  act.last_output_ms = 99;
  act.preview = "$ make";
  // The second activity names a session that is not listed. It must be passed over without adding
  // an entry.
  change.activity = {act, v1::SessionActivity{"nobody", 1, "x", std::nullopt}};
  change.paused = true;
  auto got = lists_sessions_changed_in(lists_, kDev, change, env_);
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(got->sessions.sessions), (std::vector<std::string>{"late", "new", "old"}));
  EXPECT_EQ(ids(got->sessions.ended), (std::vector<std::string>{"mid", "e2"}));
  // Index 1 is "new": "late", started at 40, has taken the front place from it.
  EXPECT_EQ(got->sessions.sessions[1].preview, "$ make");
  EXPECT_EQ(got->sessions.sessions[1].last_output_ms, 99u);
  EXPECT_TRUE(got->sessions.paused);
  // The merged result is also kept in lists_, where the next delta finds its base.
  EXPECT_EQ(ids(lists_.last_sessions), (std::vector<std::string>{"late", "new", "old"}));

  // Absent optional parts keep what was stored.
  SessionsChanged quiet;
  auto again = lists_sessions_changed_in(lists_, kDev, quiet, env_);
  EXPECT_TRUE(again->sessions.paused);
}

TEST_F(ListsTest, SameProjectsTwiceGiveOneEventAndOneWrite) {
  SessionList list;
  list.projects = {project("p1", "app"), project("p2", "site")};
  auto first = lists_session_list_in(lists_, kDev, list, env_);
  ASSERT_TRUE(first.projects);
  // The incoming projects carry no device id; the event's copies are given the caller's.
  EXPECT_EQ((*first.projects)[0].device_id, kDev);
  EXPECT_EQ(project_writes(), 1);
  (void)store_->exec("DELETE FROM known_projects");

  // The row was deleted just above, so the count of 0 checked below shows that neither this
  // repeated list nor the delta without projects wrote it again.
  EXPECT_FALSE(lists_session_list_in(lists_, kDev, list, env_).projects);
  SessionsChanged no_projects;
  EXPECT_FALSE(lists_sessions_changed_in(lists_, kDev, no_projects, env_)->projects);
  EXPECT_EQ(project_writes(), 0);

  // A worktree change is a change.
  SessionsChanged changed;
  changed.projects = v1::Projects{list.projects};
  // Ids and names stay equal and only p2 gains a worktree, so the comparison has to look inside
  // each project to notice.
  changed.projects->projects[1].worktrees.push_back(v1::Worktree{});
  auto got = lists_sessions_changed_in(lists_, kDev, changed, env_);
  ASSERT_TRUE(got->projects);
  EXPECT_EQ(got->projects->size(), 2u);
  EXPECT_EQ(project_writes(), 1);
  // Reading the row back shows that the stored list and the one in the event are the same, device
  // ids included.
  auto stored = projects::convo_known_projects_get(*store_, kDev);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *got->projects);
}

TEST_F(ListsTest, ViewsTakeTheirSessionsFeatures) {
  rt::SeededRandom random(3);
  session_view::SessionView a = session_view::session_view_new(std::string(kDev), "a", 1, "Phone",
                                                               1, 24, 80, false, 0, random);
  session_view::SessionView b = session_view::session_view_new(std::string(kDev), "b", 2, "Phone",
                                                               1, 24, 80, false, 0, random);
  // The list below has no session "b", so this value must be left alone rather than cleared.
  b.features = {"kept"};
  session_view::SessionView* views[] = {&a, &b};
  env_.views = views;
  SessionList list;
  list.sessions = {session("a", 1)};
  list.sessions[0].features = {"reflow", "send_images"};
  lists_session_list_in(lists_, kDev, list, env_);
  EXPECT_TRUE(session_view::session_has_feature(a, "reflow"));
  EXPECT_EQ(b.features, (std::vector<std::string>{"kept"}));
}

TEST_F(ListsTest, CacheRowsFollowTheLists) {
  rt::ManualClock clock;
  auto cache = std::move(convo::convo_cache_open(dir_ / "conversations.db",
                                                 std::vector<std::uint8_t>(32, 7), clock))
                   .value();
  env_.cache = &cache;
  // Three rows are seeded, and "uncached" gets none. Whether a listed session updates a row
  // depends on its conversation as well as its id.
  convo::convo_reset(cache, kDev, "live", "conv-1", nullptr);
  convo_reset(cache, kDev, "other", "conv-old", nullptr);
  convo_reset(cache, kDev, "done", "conv-3", nullptr);
  SessionList list;
  // "live" matches its row's conversation. "other" now reports conv-new while its row holds
  // conv-old, so that row must not be taken over.
  list.sessions = {session("live", 1, "conv-1"), session("other", 2, "conv-new")};
  list.sessions[0].preview = "fresh";
  list.ended = {session("done", 3, "conv-3"), session("uncached", 4, "x")};
  list.ended[0].ended_at_ms = 1'700'000'100'000ULL;
  lists_session_list_in(lists_, kDev, list, env_);
  EXPECT_EQ(convo::convo_read_conv(cache, kDev, "live")->info.preview, "fresh");
  EXPECT_EQ(convo::convo_read_conv(cache, kDev, "other")->conversation, "conv-old");  // not its row
  // An ended session marks its existing row as ended; one without a row does not get one created.
  EXPECT_NE(convo::convo_read_conv(cache, kDev, "done")->ended_ms, 0);
  EXPECT_FALSE(convo::convo_read_conv(cache, kDev, "uncached"));
}

TEST_F(ListsTest, ProjectResultsAnswerTheOldestOperation) {
  v1::ProjectResult r;
  r.project = project("p", "n");
  // With no operation waiting, a result has nothing to answer and gives no event.
  EXPECT_FALSE(lists_project_result_in(lists_, kDev, r));
  // Results are matched by queue order, not by content: the first entry, request 1, is answered
  // and removed, which leaves "rename" for the cut below.
  lists_.pending_projects = {{1, "add"}, {2, "rename"}};
  auto got = lists_project_result_in(lists_, kDev, r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.request_id, 1u);
  EXPECT_EQ(got->second.project->device_id, kDev);

  // The error text checked below is translated, so the language is fixed before it is compared.
  i18n::i18n_set_lang(i18n::Lang::en);
  // Cutting hands back the operations still waiting and empties the queue, so a late result cannot
  // be matched to one of them.
  auto cut = lists_project_changes_cut(lists_);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].op, "rename");
  EXPECT_TRUE(lists_.pending_projects.empty());
  EXPECT_EQ(lists_cut_off_error().error_code, "disconnected");
  EXPECT_EQ(lists_cut_off_error().error,
            "The connection dropped; the change may not have been made");
}

}  // namespace
}  // namespace tamba::core::lists
