// Every record and stream item against bytes built from its row: each field
// has a value of its own, so a field out of place or of the wrong width
// shows as a difference.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "records/rows.hpp"
#include "tamba-ffi/records/admin_events.hpp"

namespace tamba::records_test {
namespace {

// Two encodings of the same filled record, kept side by side so that the test can compare them
// whole: library comes from ffi::encoded, expected from the encoder inside Fill.
struct Golden {
  Bytes library;
  Bytes expected;
  // Field numbers handed out during the fill, nested records included. The test reads it to decide
  // how many flag passes to run. It depends on the row, not on flag_bit.
  int fields = 0;
};

// The name becomes the gtest parameter name, so it must be unique in the list and hold just
// letters, digits and underscores.
struct Case {
  std::string name;
  // Builds a new Fill and a new record on each call, so one pass leaves nothing behind for the
  // next.
  std::function<Golden(int flag_bit)> run;
};

// R picks the fill overload from rows.hpp, so a record type without a row fails to compile here.
template <class R>
Case record(std::string name) {
  return {std::move(name), [](int flag_bit) {
            Fill f(flag_bit);
            R r{};
            // One call does both halves of the work: it stores the sentinels in r and appends
            // their expected bytes to f.e. The next line has the library encode that same r.
            fill(f, r);
            return Golden{ffi::encoded(r).bytes, f.e.b, f.fields()};
          }};
}

// These overloads hide the different member names, event and section, so that variant() can serve
// the three enumerations.
auto& field_of(UiCoreEvent& e) { return e.event; }
auto& field_of(UiAdminEvent& e) { return e.event; }
auto& field_of(UiPanelSection& s) { return s.section; }

// A variant of an enumeration with data: the tag as the tables number it,
// then the variant's fields.
template <class Enum, class V>
Case variant(std::string name, std::int32_t tag) {
  return {std::move(name), [tag](int flag_bit) {
            Fill f(flag_bit);
            // The tag goes straight to the encoder and takes no field number. f.tag would write
            // the running counter instead of the variant's own number. Tag 10 gives 0A 00 00 00.
            f.e.le(static_cast<std::uint32_t>(tag), 4);
            V v{};
            fill(f, v);
            Enum item{};
            // Choosing the alternative by type compiles only if V occurs exactly once in the
            // variant. The library then has to derive the tag from the alternative held, and the
            // comparison checks it against the number written above.
            field_of(item).template emplace<V>(std::move(v));
            return Golden{ffi::encoded(item).bytes, f.e.b, f.fields()};
          }};
}

// Core and admin share short names such as Sessions and SpawnOptions. The prefix keeps the test
// names distinct, and EveryVariantHasARow counts rows by it.
template <class V>
Case core(std::string name, std::int32_t tag) {
  return variant<UiCoreEvent, V>("UiCoreEvent_" + name, tag);
}
template <class V>
Case admin(std::string name, std::int32_t tag) {
  return variant<UiAdminEvent, V>("UiAdminEvent_" + name, tag);
}
template <class V>
Case section(std::string name, std::int32_t tag) {
  return variant<UiPanelSection, V>("UiPanelSection_" + name, tag);
}

// The list is a function-local static, built on the first call, so the suite instantiation below
// can ask for its size without relying on the order in which globals are initialised.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      record<UiCoreInfo>("UiCoreInfo"),
      record<UiPushSender>("UiPushSender"),
      record<UiPush>("UiPush"),
      record<UiPairCode>("UiPairCode"),
      record<UiHarness>("UiHarness"),
      record<UiHarnessMode>("UiHarnessMode"),
      record<UiHarnessModels>("UiHarnessModels"),
      record<UiModelOption>("UiModelOption"),
      record<UiLaunchCommand>("UiLaunchCommand"),
      record<UiLaunchEnv>("UiLaunchEnv"),
      record<UiLaunchPermission>("UiLaunchPermission"),
      record<UiAgentCli>("UiAgentCli"),
      record<UiHookStatus>("UiHookStatus"),
      record<UiShellStatus>("UiShellStatus"),
      record<UiTerminalApp>("UiTerminalApp"),
      record<UiCliStatus>("UiCliStatus"),
      record<UiProcessOutput>("UiProcessOutput"),
      record<UiFsEntry>("UiFsEntry"),
      record<UiFsListing>("UiFsListing"),
      record<UiFsRead>("UiFsRead"),
      record<UiFsTree>("UiFsTree"),
      record<UiTransfer>("UiTransfer"),
      record<UiForward>("UiForward"),
      record<GitStatusResult>("GitStatusResult"),
      record<GitChange>("GitChange"),
      record<GitWorktreeInfo>("GitWorktreeInfo"),
      record<GitDiffResult>("GitDiffResult"),
      record<GitLogResult>("GitLogResult"),
      record<GitCommit>("GitCommit"),
      record<GitRef>("GitRef"),
      record<GitBranchesResult>("GitBranchesResult"),
      record<GitBranch>("GitBranch"),
      record<GitCommitFilesResult>("GitCommitFilesResult"),
      record<PastConversation>("PastConversation"),
      record<SearchResults>("SearchResults"),
      record<SearchHit>("SearchHit"),
      record<TokenUsageResult>("TokenUsageResult"),
      record<DailyHarnessTokens>("DailyHarnessTokens"),
      record<ListeningPort>("ListeningPort"),
      record<UpdateStarted>("UpdateStarted"),
      record<VoiceStatus>("VoiceStatus"),
      record<VoiceModel>("VoiceModel"),
      record<VoiceDownload>("VoiceDownload"),
      record<UiVoiceHost>("UiVoiceHost"),
      record<UiFeedbackThread>("UiFeedbackThread"),
      record<UiFeedbackAttachment>("UiFeedbackAttachment"),
      record<UiFeedbackMessage>("UiFeedbackMessage"),
      record<UiFeedbackPage>("UiFeedbackPage"),
      record<UiFeedbackPosted>("UiFeedbackPosted"),
      record<UiFeedbackUpload>("UiFeedbackUpload"),
      record<UiFeedbackDownload>("UiFeedbackDownload"),
      record<UiFeedbackDone>("UiFeedbackDone"),

      record<UiSession>("UiSession"),
      record<UiSessionGit>("UiSessionGit"),
      record<UiAgentStatus>("UiAgentStatus"),
      record<UiApprovalPrompt>("UiApprovalPrompt"),
      record<UiOption>("UiOption"),
      record<UiAsk>("UiAsk"),
      record<UiPair>("UiPair"),
      record<UiOpenList>("UiOpenList"),
      record<UiRow>("UiRow"),
      record<UiAgentUsage>("UiAgentUsage"),
      record<UiUsageLimit>("UiUsageLimit"),
      record<UiCommandPanel>("UiCommandPanel"),
      record<UiLimit>("UiLimit"),
      record<UiShare>("UiShare"),
      record<UiLoop>("UiLoop"),
      record<UiAgentEvent>("UiAgentEvent"),
      record<UiComputer>("UiComputer"),
      record<UiScreen>("UiScreen"),
      record<UiScreenRow>("UiScreenRow"),
      record<UiScreenSpan>("UiScreenSpan"),
      record<UiVoiceSession>("UiVoiceSession"),
      record<UiWake>("UiWake"),
      record<UiSpawnOptions>("UiSpawnOptions"),
      record<UiShell>("UiShell"),
      record<UiProject>("UiProject"),
      record<UiWorktree>("UiWorktree"),
      record<UiAccount>("UiAccount"),
      record<UiAccountDevice>("UiAccountDevice"),
      record<UiAccountRequest>("UiAccountRequest"),
      record<UiFeedbackPush>("UiFeedbackPush"),
      record<UiUpdateProgress>("UiUpdateProgress"),

      record<UiDaemonStatus>("UiDaemonStatus"),
      record<UiDaemonPeer>("UiDaemonPeer"),
      record<UiAdminSpawnOptions>("UiAdminSpawnOptions"),
      record<UiAccountState>("UiAccountState"),
      record<UiAccountDeviceInfo>("UiAccountDeviceInfo"),
      record<UiDaemonSession>("UiDaemonSession"),

      section<ps::Limits>("Limits", 0),
      section<ps::Figures>("Figures", 1),
      section<ps::Rows>("Rows", 2),
      section<ps::Tiles>("Tiles", 3),
      section<ps::Shares>("Shares", 4),
      section<ps::Meter>("Meter", 5),
      section<ps::Loops>("Loops", 6),
      section<ps::Heatmap>("Heatmap", 7),
      section<ps::Words>("Words", 8),

      core<ce::Computers>("Computers", 0),
      core<ce::Sessions>("Sessions", 1),
      core<ce::RestoreResult>("RestoreResult", 2),
      core<ce::Pairing>("Pairing", 3),
      core<ce::Screen>("Screen", 4),
      core<ce::ViewState>("ViewState", 5),
      core<ce::ViewEnded>("ViewEnded", 6),
      core<ce::InputRejected>("InputRejected", 7),
      core<ce::SpawnResult>("SpawnResult", 8),
      core<ce::Account>("Account", 9),
      core<ce::ClientError>("ClientError", 10),
      core<ce::Event11>("Event11", 11),
      core<ce::ServerState>("ServerState", 12),
      core<ce::SpawnOptions>("SpawnOptions", 13),
      core<ce::AgentEvents>("AgentEvents", 14),
      core<ce::KeptSessions>("KeptSessions", 15),
      core<ce::AgentActionResult>("AgentActionResult", 16),
      core<ce::Transfer>("Transfer", 17),
      core<ce::VoiceSession>("VoiceSession", 18),
      core<ce::Forwards>("Forwards", 19),
      core<ce::Wake>("Wake", 20),
      core<ce::Projects>("Projects", 21),
      core<ce::ProjectResult>("ProjectResult", 22),
      core<ce::FeedbackPush>("FeedbackPush", 23),
      core<ce::UpdateProgress>("UpdateProgress", 24),

      admin<ae::Connected>("Connected", 0),
      admin<ae::Disconnected>("Disconnected", 1),
      admin<ae::Status>("Status", 2),
      admin<ae::Sessions>("Sessions", 3),
      admin<ae::Peers>("Peers", 4),
      admin<ae::PairInfo>("PairInfo", 5),
      admin<ae::PairRequest>("PairRequest", 6),
      admin<ae::PairDecision>("PairDecision", 7),
      admin<ae::PairProgress>("PairProgress", 8),
      admin<ae::Settings>("Settings", 9),
      admin<ae::Activity>("Activity", 10),
      admin<ae::SpawnOptions>("SpawnOptions", 11),
      admin<ae::Error>("Error", 12),
      admin<ae::UpdateRequest>("UpdateRequest", 13),
      admin<ae::AccountState>("AccountState", 14),
      admin<ae::FeedbackPush>("FeedbackPush", 15),
  };
  return all;
}

// The parameter is an index into cases(), not a Case, so gtest has just a number to copy and
// print.
class RecordGolden : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RecordGolden, FieldsInOrderAndWidth) {
  const Case& c = cases()[GetParam()];
  int bit = 0;
  Golden g = c.run(bit);
  // Stops before the comparison if the row wrote nothing, since two empty buffers would compare
  // equal. Even ae::Connected, which has no fields, yields the four bytes of its tag.
  ASSERT_FALSE(g.expected.empty());
  EXPECT_EQ(g.library, g.expected) << c.name;
  // Further passes until every field number has shown each of its bits.
  while ((1 << ++bit) <= g.fields) {
    // The other sentinels stay the same here; flags alone change. With 10 fields the extra passes
    // use bits 1, 2 and 3 and stop at 16 > 10. With 8 fields, bit 3 is still needed, because 8 is
    // the one number that has it. With 0 or 1 fields there is no extra pass.
    g = c.run(bit);
    EXPECT_EQ(g.library, g.expected) << c.name << ", flags from bit " << bit;
  }
}

// Range leaves out its end value, so the indexes run from 0 to size() - 1. The name function makes
// a failure readable, as in All/RecordGolden.FieldsInOrderAndWidth/UiPush.
INSTANTIATE_TEST_SUITE_P(All, RecordGolden, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const auto& info) { return cases()[info.param].name; });

// The variant lists cover every tag exactly once.
TEST(RecordGolden, EveryVariantHasARow) {
  // This plain TEST is registered under RecordGolden, while the parameterised tests go under
  // All/RecordGolden, so the two don't clash.
  std::size_t core_rows = 0, admin_rows = 0, section_rows = 0;
  for (const auto& c : cases()) {
    // rfind with position 0 can match only at the start, which makes it a prefix test, and the
    // bool adds 0 or 1. The underscore in the prefix keeps plain record rows out of the count.
    core_rows += c.name.rfind("UiCoreEvent_", 0) == 0;
    admin_rows += c.name.rfind("UiAdminEvent_", 0) == 0;
    section_rows += c.name.rfind("UiPanelSection_", 0) == 0;
  }
  // Tags count from 0, so 25 core rows end at tag 24, 16 admin rows at 15 and 9 section rows at 8.
  EXPECT_EQ(core_rows, 25u);
  EXPECT_EQ(admin_rows, 16u);
  EXPECT_EQ(section_rows, 9u);
  // Ties the row count to the library's own type: an alternative added to the variant fails here
  // until a row is added and both numbers are raised.
  EXPECT_EQ(std::variant_size_v<decltype(UiCoreEvent::event)>, 25u);
  EXPECT_EQ(std::variant_size_v<decltype(UiAdminEvent::event)>, 16u);
}

}  // namespace
}  // namespace tamba::records_test
