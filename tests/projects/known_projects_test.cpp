/*
 * Exercises the per-device store of project lists on a real database file, opened afresh for each
 * test in a temporary directory. Lists go in through put and come back through get, while plain
 * SQL on known_projects inspects or plants the row underneath. The stored form and the timestamp
 * are thus checked apart from the code that reads them back.
 */
#include "tamba-core/session/projects/known_projects.hpp"

#include <gtest/gtest.h>

#include "log/temp_dir.hpp"
#include "tamba-core/service/store/store.hpp"
#include "tamba-proto/entry/entry.hpp"

namespace tamba::core::projects {
namespace {
namespace v1 = proto::v1;

// Fills in non-default values, a negative sort_order and a nested worktree among them, so that a
// field lost in storage breaks the equality checks.
v1::Project project(std::string id, std::uint32_t ahead) {
  v1::Project p;
  p.id = id;
  p.name = "name " + id;
  p.path = "/src/" + id;
  p.created_at_ms = 17;
  p.sort_order = -2;
  p.missing = true;
  p.device_id = "DEV";
  v1::Worktree w;
  w.path = p.path;
  w.branch = "main";
  w.ahead = ahead;
  w.main = true;
  p.worktrees.push_back(w);
  return p;
}

class KnownProjects : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(dir_ / "quorlet.db");
    ASSERT_TRUE(opened.ok());
    db_ = std::move(opened).value();
  }
  // Gives -1 when the device has no row, which differs from the times the tests store.
  std::int64_t at_ms(std::string_view device) {
    auto stmt = db_.prepare("SELECT at_ms FROM known_projects WHERE device_id = ?1");
    stmt->bind(1, device);
    return *stmt->step() ? *stmt->column_int64(0) : -1;
  }
  // Declared before db_ and so destroyed after it: the database handle is gone before its
  // directory.
  tamba::test::TempDir dir_;
  store::sql::Db db_;
};

TEST_F(KnownProjects, PutGetReplaceForget) {
  EXPECT_EQ(convo_known_projects_get(db_, "A"), std::nullopt);  // nothing, not an empty list

  const ProjectList first = {project("p1", 1), project("p2", 2)};
  convo_known_projects_put(db_, "A", first, 1000);
  EXPECT_EQ(convo_known_projects_get(db_, "A"), first);
  EXPECT_EQ(at_ms("A"), 1000);

  const ProjectList second = {project("p3", 3)};
  convo_known_projects_put(db_, "A", second, 2000);
  EXPECT_EQ(convo_known_projects_get(db_, "A"), second);
  EXPECT_EQ(at_ms("A"), 2000);

  convo_known_projects_put(db_, "B", {}, 3000);  // an empty list is a list
  EXPECT_EQ(convo_known_projects_get(db_, "B"), ProjectList{});

  convo_known_projects_forget(db_, "A");
  EXPECT_EQ(convo_known_projects_get(db_, "A"), std::nullopt);
  EXPECT_EQ(convo_known_projects_get(db_, "B"), ProjectList{});
}

TEST_F(KnownProjects, StoredValueIsASessionListOfProjectsOnly) {
  // Without a time argument the row gets the current time, as the last check confirms.
  convo_known_projects_put(db_, "A", {project("p1", 1)});
  auto stmt = db_.prepare("SELECT list, at_ms FROM known_projects WHERE device_id = 'A'");
  ASSERT_TRUE(*stmt->step());
  auto decoded = proto::decode_session_list(*stmt->column_blob(0));
  ASSERT_TRUE(decoded.ok());
  v1::SessionList want;
  want.projects = {project("p1", 1)};
  EXPECT_EQ(*decoded, want);
  EXPECT_GT(*stmt->column_int64(1), 1'600'000'000'000);  // now, in ms
}

TEST_F(KnownProjects, UndecodableRowReadsAsNothingAndIsOverwritten) {
  // The byte ff announces a further varint byte that never comes, so the blob cannot be decoded.
  ASSERT_TRUE(db_.exec("INSERT INTO known_projects VALUES ('A', x'ff', 1)").ok());
  EXPECT_EQ(convo_known_projects_get(db_, "A"), std::nullopt);
  convo_known_projects_put(db_, "A", {project("p1", 1)});
  EXPECT_EQ(convo_known_projects_get(db_, "A")->size(), 1u);
}

}  // namespace
}  // namespace tamba::core::projects
