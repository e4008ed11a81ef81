// Merging this device's view into the shared sync record: removals and
// their 180-day window, computers and their names, signed device names
// checked, replaced, expired and cut to 64.
#include <gtest/gtest.h>

#include "tamba-core/engine/client_account/sync_merge.hpp"
#include "tamba-core/service/account/sync_crypto.hpp"

namespace tamba::core::client_account {
namespace {

using service_records::DeviceName;
using service_records::Removed;
using service_records::SyncComputer;
using service_records::SyncData;

// Calls sync_data_merge on small hand-built records and checks its two outcomes: the first record,
// which it rewrites in place, and the returned flag, which tells whether that record changed. The
// current time is passed in as a fixed value, so limits can be tested to the millisecond. Removals
// and computers are covered by a table of cases, while signed names use freshly generated
// identities and run through a sequence of merges.
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kT = kNow - kDay;  // a recent removal time

// Only the id, name and add time matter to these cases; the other fields are fixed fillers.
SyncComputer pc(std::string id, std::string name, std::int64_t added) {
  return {std::move(id), std::move(name), 1, "e", "x", "", added};
}

TEST(SyncMerge, RemovalsAndComputers) {
  struct Case {
    const char* what;
    SyncData remote, local, merged;
    // Tells whether the remote record changed, not whether the two sides differed: a local removal
    // at kT + 3 against a remote one at kT + 5 changes nothing and gives false.
    bool changed;
  } cases[] = {
      {"removal at the add time drops the computer",
       {{pc("C", "a", kT)}, {}, {}},
       {{}, {{"C", kT}}, {}},
       {{}, {{"C", kT}}, {}},
       true},
      {"a later add survives the removal",
       {{pc("C", "a", kT + 1)}, {}, {}},
       {{}, {{"C", kT}}, {}},
       {{pc("C", "a", kT + 1)}, {{"C", kT}}, {}},
       true},
      {"removal times keep the larger",
       {{}, {{"C", kT + 5}}, {}},
       {{}, {{"C", kT + 3}}, {}},
       {{}, {{"C", kT + 5}}, {}},
       false},
      {"a removal 180 days old expires", {{}, {{"C", kNow - 180 * kDay}}, {}}, {}, {}, true},
      {"one millisecond later it stays",
       {{}, {{"C", kNow - 180 * kDay + 1}}, {}},
       {},
       {{}, {{"C", kNow - 180 * kDay + 1}}, {}},
       false},
      {"an empty local name keeps the remote one",
       {{pc("C", "desk", 10)}, {}, {}},
       {{pc("C", "", 5)}, {}, {}},
       {{pc("C", "desk", 10)}, {}, {}},
       false},
      {"a named local entry at an equal time wins",
       {{pc("C", "desk", 10)}, {}, {}},
       {{pc("C", "lab", 10)}, {}, {}},
       {{pc("C", "lab", 10)}, {}, {}},
       true},
      {"an older named local entry loses",
       {{pc("C", "desk", 5)}, {}, {}},
       {{pc("C", "lab", 3)}, {}, {}},
       {{pc("C", "desk", 5)}, {}, {}},
       false},
      {"a new computer is appended",
       {{pc("A", "a", 1)}, {}, {}},
       {{pc("B", "b", 2)}, {}, {}},
       {{pc("A", "a", 1), pc("B", "b", 2)}, {}, {}},
       true},
  };
  for (auto& tc : cases) {
    // The merge writes into its first argument, so it works on a copy of the case's remote side.
    SyncData r = tc.remote;
    EXPECT_EQ(sync_data_merge(r, tc.local, kNow), tc.changed) << tc.what;
    EXPECT_EQ(service_records::sync_data_to_json(r), service_records::sync_data_to_json(tc.merged))
        << tc.what;
  }
}

TEST(SyncMerge, SignedNames) {
  auto a = crypto::identity_generate(), b = crypto::identity_generate();
  // Two names signed by one identity, 5 ms apart, so that only their times decide between them.
  auto a_old = account::sign_device_name(a, "old", kNow - 10),
       a_new = account::sign_device_name(a, "new", kNow - 5);
  // Correctly signed, but dated two days ahead; it is dropped for its time alone.
  auto future = account::sign_device_name(b, "soon", kNow + 2 * kDay);
  // Keeps the signature and time of a_new under another name, so the signature no longer fits. Its
  // time is later than that of a_old, so without the signature check it would win.
  auto forged = a_new;
  forged.name = "forged";

  SyncData r{{}, {}, {a_old, future}};
  EXPECT_TRUE(sync_data_merge(r, {{}, {}, {forged}},
                              kNow));  // the future entry goes; the forged one is skipped
  EXPECT_EQ(r.names, (std::vector{a_old}));
  // The same identity has an entry already, so the newer name replaces it rather than adding a
  // second one.
  EXPECT_TRUE(sync_data_merge(r, {{}, {}, {a_new}}, kNow));
  EXPECT_EQ(r.names, (std::vector{a_new}));
  EXPECT_FALSE(
      sync_data_merge(r, {{}, {}, {a_old}}, kNow));  // an older name never replaces a newer one
  EXPECT_EQ(r.names, (std::vector{a_new}));
}

TEST(SyncMerge, NamesCutToTheNewest64) {
  std::vector<DeviceName> names;
  // The times run from kNow - 100 down to kNow - 163, so the list is already ordered newest first.
  for (int i = 0; i < 64; ++i)
    names.push_back(account::sign_device_name(crypto::identity_generate(), "d", kNow - 100 - i));
  // Two entries of the same time at the cut: the one that came first stays.
  auto tie_first = account::sign_device_name(crypto::identity_generate(), "t1", kNow - 163);
  // Takes the place of the oldest entry at the same time, kNow - 163, so the list stays in order
  // and the test knows which entry is last.
  names[63] = tie_first;
  auto tie_second = account::sign_device_name(crypto::identity_generate(), "t2", kNow - 163);
  SyncData r{{}, {}, names};
  // 65 entries: the later of the two tied ones is cut, so nothing changed.
  EXPECT_FALSE(sync_data_merge(r, {{}, {}, {tie_second}}, kNow));
  // An assertion that stops the test, since back() below needs a filled list.
  ASSERT_EQ(r.names.size(), 64u);
  EXPECT_EQ(r.names.back(), tie_first);
  auto newest = account::sign_device_name(crypto::identity_generate(), "n", kNow - 1);
  EXPECT_TRUE(sync_data_merge(r, {{}, {}, {newest}}, kNow));
  ASSERT_EQ(r.names.size(), 64u);
  // The new entry at kNow - 1 goes to the front although it was merged last, and the cut then
  // removes tie_first from the end.
  EXPECT_EQ(r.names.front(), newest);
  EXPECT_NE(r.names.back(), tie_first);
}

}  // namespace
}  // namespace tamba::core::client_account
