// The commands the session, computer and account operations hand the
// client: a scripted client handle stands in the core state, and the test
// reads what arrives on its command channel.
#include <gtest/gtest.h>

#include <any>
#include <filesystem>

#include "tamba-core/engine/client_account/account_request.hpp"
#include "tamba-core/service/store/store.hpp"
#include "tamba-ffi/bridge/bodies.hpp"
#include "tamba-ffi/core/state.hpp"
#include "tamba-ffi/logfile.hpp"

namespace tamba::ffi {
namespace {

namespace fs = std::filesystem;
namespace client = core::client;
namespace msg = client::msg;
namespace ops = bridge::ops;
namespace v1 = proto::v1;
using Case = v1::AgentAction::Action::Case;

// Looks up the body registered for Op and calls it directly, without encoding arguments or
// decoding a reply. The arguments are forwarded with the types given here, which is why the cases
// spell out widths such as 5u or std::uint8_t.
template <class Op, class... A>
auto call(A&&... args) {
  const auto* body = bridge::body_of<Op>();
  EXPECT_NE(body, nullptr);
  return (*body)(std::forward<A>(args)...);
}

// Puts a real handle into the core state but keeps the receiving end of its channel, with no
// client behind it. Commands therefore stay queued in the order they were sent until a case takes
// them out with next.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = core::rt::unbounded_channel<client::ClientMsg>();
    rx_ = std::move(rx);
    kept_ = std::make_shared<client::KeptStore>();
    // The callback ignores the list of forwards, as no case here looks at it. The kept store is
    // shared with the handle, so a case can set its size and see what a body does to it.
    install(client::ClientHandle(std::move(tx),
                                 std::make_shared<core::forward::ForwardTable>(
                                     [](std::vector<core::forward::ForwardInfo>) {}),
                                 kept_));
  }
  // Takes the handle out again, so a later test in this process does not find a client whose
  // channel has no reader.
  void TearDown() override { install(std::nullopt); }

  static void install(std::optional<client::ClientHandle> handle) {
    auto& st = CoreState::get();
    // The client slot is shared by the whole process and may only be changed under the state's
    // mutex.
    std::lock_guard lk(st.mutex());
    st.client() = std::move(handle);
  }

  // The next command, which must be an M.
  template <class M>
  M next() {
    // Does not wait: a body sends its command before it returns, so the command is already queued
    // when the test gets here.
    auto m = rx_.try_recv();
    if (!m) {
      ADD_FAILURE() << "no command";
      return M{};
    }
    // The command has been taken off the channel even when it is of the wrong type. The failure is
    // recorded and an empty M returned, so the case goes on with the command after it.
    if (!std::holds_alternative<M>(*m)) {
      ADD_FAILURE() << "command tag " << m->index();
      return M{};
    }
    return std::get<M>(std::move(*m));
  }
  // Takes a command off the channel if there is one, so it belongs at a point where nothing more
  // is expected, not before a next that still needs the command.
  bool idle() { return !rx_.try_recv().has_value(); }

  core::rt::Receiver<client::ClientMsg> rx_;
  std::shared_ptr<client::KeptStore> kept_;
};

TEST_F(Commands, OpenSessionMapsTheSizeModeAndTakesConsecutiveNumbers) {
  // Pairs of the mode given and the mode sent. 1, 2 and 3 pass unchanged; 0 and every other value
  // tried become 2, so 7 and 255 give 2.
  const std::pair<std::uint8_t, std::uint32_t> modes[] = {{0, 2}, {1, 1}, {2, 2},
                                                          {3, 3}, {7, 2}, {255, 2}};
  std::uint32_t last = 0;
  for (auto [given, sent] : modes) {
    SCOPED_TRACE(int(given));
    const std::uint32_t n = call<ops::open_session>("pc", "s1", 100, 40, false, given, false);
    // The first number is not checked, because the counter may have moved in earlier cases of the
    // same process; only the step of one between calls is fixed.
    if (last != 0) {
      EXPECT_EQ(n, last + 1);
    }
    last = n;
    auto m = next<msg::OpenSession>();
    EXPECT_EQ(m.size_mode, sent);
    // The number returned to the caller is the one the command carries, and it is how later calls
    // such as set_size_mode name this session.
    EXPECT_EQ(m.session, n);
    EXPECT_EQ(m.device_id, "pc");
    EXPECT_EQ(m.session_id, "s1");
    EXPECT_EQ(m.cols, 100);
    EXPECT_EQ(m.rows, 40);
    // Changing the mode later must map it the same way as opening does, so both run over the same
    // table.
    call<ops::set_size_mode>(n, given);
    EXPECT_EQ(next<msg::SetSizeMode>().mode, sent);
  }
  // Agent-only holds only while the view does not want control.
  const struct {
    bool want, agent_only, sent_agent_only;
  } flags[] = {{true, true, false}, {false, true, true}, {true, false, false}};
  for (auto f : flags) {
    (void)call<ops::open_session>("pc", "s", 80, 24, f.want, 2, f.agent_only);
    auto m = next<msg::OpenSession>();
    EXPECT_EQ(m.want_control, f.want);
    EXPECT_EQ(m.agent_only, f.sent_agent_only);
  }
  EXPECT_TRUE(idle());
}

TEST_F(Commands, SendKeyKeepsOnlyScalarCodePointsAndKnownActions) {
  // A code point that is not a Unicode scalar value is left out, but the key itself is still sent.
  // The rows sit on the edges: 0xD7FF and 0xE000 enclose the surrogates, 0x10FFFF is the last
  // valid one, and 0 counts as none.
  const std::pair<std::uint32_t, std::optional<std::uint32_t>> points[] = {
      {0xD800, std::nullopt},   {0xDFFF, std::nullopt},     {0, std::nullopt},
      {0x110000, std::nullopt}, {0xFFFFFFFF, std::nullopt}, {0x61, 0x61},
      {0xD7FF, 0xD7FF},         {0xE000, 0xE000},           {0x10FFFF, 0x10FFFF}};
  for (auto [given, kept] : points) {
    SCOPED_TRACE(given);
    call<ops::send_key>(4u, "KeyA", std::uint8_t{5}, "a", given, std::uint8_t{1}, 3u);
    auto m = next<msg::SendKey>();
    EXPECT_EQ(m.key.codepoint, kept);
    EXPECT_EQ(m.key.key, "KeyA");
    EXPECT_EQ(m.key.text, "a");
    EXPECT_EQ(m.key.mods, 5u);
    EXPECT_EQ(m.session, 4u);
    EXPECT_EQ(m.repeat, 3u);
  }
  // Actions 0 to 2 pass through; anything above becomes 0, so 3 and 9 are sent as 0.
  const std::pair<std::uint8_t, std::uint8_t> actions[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {9, 0}};
  for (auto [given, sent] : actions) {
    call<ops::send_key>(4u, "Enter", std::uint8_t{0}, "", 0u, given, 1000u);
    auto m = next<msg::SendKey>();
    EXPECT_EQ(m.key.action, sent) << int(given);
    EXPECT_EQ(m.repeat, 1000u);  // the client caps it
  }
}

TEST_F(Commands, AgentActionsCarryTheirMemberAndTheClientsNumber) {
  // One operation per row: run calls it, member is the alternative the action must hold, and check
  // looks at its content. All rows use session 3, which the loop below relies on.
  struct Row {
    const char* name;
    std::function<std::uint64_t()> run;
    Case member;
    std::function<void(const v1::AgentAction::Action&)> check;
  };
  const std::vector<Row> rows = {
      {"send", [] { return call<ops::agent_send>(3u, "fix it", true); }, Case::kSend,
       [](const auto& a) {
         EXPECT_EQ(a.send()->text, "fix it");
         EXPECT_TRUE(a.send()->force);
         EXPECT_TRUE(a.send()->images.empty());
       }},
      {"answer", [] { return call<ops::agent_answer>(3u, "p1", 2u); }, Case::kAnswer,
       [](const auto& a) {
         EXPECT_EQ(a.answer()->prompt_id, "p1");
         EXPECT_EQ(a.answer()->option, 2u);
         // Answering and answering with next share one member; only this flag tells them apart,
         // since answer_next sends option 0, which could also be a real choice.
         EXPECT_FALSE(a.answer()->next);
       }},
      {"answer_next", [] { return call<ops::agent_answer_next>(3u, "p1"); }, Case::kAnswer,
       [](const auto& a) {
         EXPECT_EQ(a.answer()->option, 0u);
         EXPECT_TRUE(a.answer()->next);
       }},
      {"answer_text", [] { return call<ops::agent_answer_text>(3u, "p1", 4u, "why"); },
       Case::kAnswer,
       [](const auto& a) {
         EXPECT_EQ(a.answer()->option, 4u);
         EXPECT_EQ(a.answer()->text, "why");
         EXPECT_FALSE(a.answer()->next);
       }},
      {"interrupt", [] { return call<ops::agent_interrupt>(3u); }, Case::kInterrupt,
       [](const auto& a) { EXPECT_TRUE(*a.interrupt()); }},
      {"set_mode", [] { return call<ops::agent_set_mode>(3u, "plan"); }, Case::kSetMode,
       [](const auto& a) { EXPECT_EQ(*a.set_mode(), "plan"); }},
      {"open_app", [] { return call<ops::agent_open_app>(3u); }, Case::kOpenApp,
       [](const auto& a) { EXPECT_TRUE(*a.open_app()); }},
      {"withdraw", [] { return call<ops::agent_withdraw>(3u); }, Case::kWithdraw,
       [](const auto& a) { EXPECT_TRUE(*a.withdraw()); }},
      {"send_queued", [] { return call<ops::agent_send_queued>(3u); }, Case::kSendQueued,
       [](const auto& a) { EXPECT_TRUE(*a.send_queued()); }},
      {"panel", [] { return call<ops::agent_panel>(3u, "usage"); }, Case::kPanel,
       [](const auto& a) { EXPECT_EQ(*a.panel(), "usage"); }},
      {"menu",
       [] {
         return call<ops::agent_menu>(3u, "Pick", std::vector<std::string>{"Down", "Enter"}, "x");
       },
       Case::kMenuKeys,
       [](const auto& a) {
         EXPECT_EQ(a.menu_keys()->title, "Pick");
         EXPECT_EQ(a.menu_keys()->keys, (std::vector<std::string>{"Down", "Enter"}));
         EXPECT_EQ(a.menu_keys()->text, "x");
       }},
      {"list_pick",
       [] { return call<ops::agent_list_pick>(3u, bridge::UiListKind{2}, 5u, "row five"); },
       Case::kListPick,
       [](const auto& a) {
         // The kind travels as the plain number of the enumeration value, so UiListKind{2} arrives
         // as 2.
         EXPECT_EQ(a.list_pick()->kind, 2);
         EXPECT_EQ(a.list_pick()->row, 5u);
         EXPECT_EQ(a.list_pick()->row_title, "row five");
       }},
      {"list_close", [] { return call<ops::agent_list_close>(3u, bridge::UiListKind{1}, 7u); },
       Case::kListClose,
       [](const auto& a) {
         EXPECT_EQ(a.list_close()->kind, 1);
         EXPECT_EQ(a.list_close()->typed, 7u);
       }},
  };
  std::uint64_t last = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t id = row.run();
    // 0 is what a caller gets when no client is there, so a real request must never have that
    // number.
    EXPECT_NE(id, 0u);
    if (last != 0) {
      // All agent actions draw from one counter, whichever operation is called, so the rows must
      // yield numbers without gaps.
      EXPECT_EQ(id, last + 1);
    }
    last = id;
    auto m = next<msg::AgentAction>();
    EXPECT_EQ(m.request_id, id);
    EXPECT_EQ(m.session, 3u);
    // Must stop the case on a mismatch, because check dereferences the member it expects.
    ASSERT_EQ(m.action.action.which(), row.member);
    row.check(m.action.action);
  }
  EXPECT_TRUE(idle());
}

// Images go to the actor whole, numbered from the agent actions' counter;
// the actor decides what a computer without images gets.
TEST_F(Commands, SendImagesCarriesThePromptAndTheNextNumber) {
  // Any agent action would do here; it only fixes where the shared counter stands, so that the
  // images must get the number right after it.
  const std::uint64_t before = call<ops::agent_send>(3u, "x", false);
  (void)next<msg::AgentAction>();
  const std::uint64_t id = call<ops::agent_send_images>(
      3u, "look", true, std::vector<std::string>{"/tmp/x y.png"}, "m1");
  EXPECT_EQ(id, before + 1);
  auto m = next<msg::SendImages>();
  EXPECT_EQ(m.session, 3u);
  EXPECT_EQ(m.prompt, "look");
  // The path with a blank has to arrive as one entry and unquoted.
  EXPECT_EQ(m.files, std::vector<std::string>{"/tmp/x y.png"});
  EXPECT_TRUE(m.flag);
  EXPECT_EQ(m.request_id, id);
  EXPECT_EQ(m.replaces, "m1");
  EXPECT_TRUE(idle());
}

TEST_F(Commands, AccountRequestsHaveTheirNumbersAndPurposes) {
  using core::client_account::AccountRequest;
  namespace rq = core::client_account::request;
  // The account command carries its request in a std::any. The pointer form of any_cast gives null
  // for another type instead of throwing, so a wrong content becomes a recorded failure and an
  // empty request.
  auto request = [&] {
    auto m = next<msg::Account>();
    const auto* r = std::any_cast<AccountRequest>(&m.op);
    EXPECT_NE(r, nullptr);
    return r ? *r : AccountRequest{};
  };
  // These calls follow the order of the alternatives in AccountRequest; the index check below
  // depends on it, so a new alternative in the middle means moving or adding a call here.
  call<ops::account_check>("me@x");
  call<ops::account_login_start>("me@x");
  call<ops::account_send_code>("me@x", "register");
  call<ops::account_login_verify>("me@x", "123456");
  call<ops::account_verify_set_password>("me@x", "123456", "new");
  call<ops::account_sign_in_password>("me@x", "pw");
  call<ops::account_change_password>("old", "new");
  call<ops::account_logout>();
  call<ops::account_delete>();
  call<ops::account_refresh>();
  call<ops::account_approve>("req1");
  call<ops::account_decline>("req2");
  call<ops::account_remove_device>("dev3");
  std::vector<AccountRequest> got;
  // Takes out one command for each of the thirteen calls above, oldest first.
  for (int i = 0; i < 13; ++i) got.push_back(request());
  // The i-th call must have built the i-th alternative: account_check gives index 0 and
  // account_remove_device index 12. The std::get calls below rely on this.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].index(), i);
  EXPECT_EQ(std::get<rq::Check>(got[0]).email, "me@x");
  EXPECT_EQ(std::get<rq::LoginStart>(got[1]).email, "me@x");
  EXPECT_EQ(std::get<rq::SendCode>(got[2]).purpose, 1);
  EXPECT_EQ(std::get<rq::LoginVerify>(got[3]).code, "123456");
  EXPECT_EQ(std::get<rq::VerifySetPassword>(got[4]).new_password, "new");
  EXPECT_EQ(std::get<rq::LoginPassword>(got[5]).password, "pw");
  EXPECT_EQ(std::get<rq::ChangePassword>(got[6]).current, "old");
  EXPECT_EQ(std::get<rq::ChangePassword>(got[6]).new_password, "new");
  EXPECT_EQ(std::get<rq::Approve>(got[10]).id, "req1");
  EXPECT_EQ(std::get<rq::Decline>(got[11]).id, "req2");
  EXPECT_EQ(std::get<rq::RemoveDevice>(got[12]).device_id, "dev3");

  // Only the exact words count. "register" is 1 and "reset" is 2; a different case, a leading
  // blank, an empty or an unknown word gives 0, and the request is still sent.
  const std::pair<const char*, std::uint8_t> purposes[] = {
      {"register", 1}, {"reset", 2}, {"Register", 0}, {"", 0}, {" reset", 0}, {"sign_in", 0}};
  for (auto [word, number] : purposes) {
    call<ops::account_send_code>("me@x", word);
    auto r = request();
    // Index 2 is SendCode, the third alternative in the order above.
    ASSERT_EQ(r.index(), 2u);
    EXPECT_EQ(std::get<rq::SendCode>(r).purpose, number) << word;
    EXPECT_EQ(std::get<rq::SendCode>(r).email, "me@x");
  }
}

TEST_F(Commands, ProjectRequestsAreNumberedAndShaped) {
  const std::uint64_t a = call<ops::add_project>("pc", "/src/app", "app");
  const std::uint64_t b = call<ops::remove_project>("pc", "p1");
  const std::uint64_t c = call<ops::rename_project>("pc", "p1", "App");
  const std::uint64_t d = call<ops::reorder_projects>("pc", std::vector<std::string>{"p2", "p1"});
  const std::uint64_t e = call<ops::reread_project_git>("pc", "p1");
  // Starts at 1 or later, as 0 is the answer without a client. The exact start is left open
  // because earlier cases may have used the counter.
  EXPECT_GE(a, 1u);
  EXPECT_EQ((std::vector<std::uint64_t>{b, c, d, e}),
            (std::vector<std::uint64_t>{a + 1, a + 2, a + 3, a + 4}));

  // Checks the part common to all project commands and returns the body. Each call takes the next
  // command off the channel, so the operations must be read in the order they were made.
  auto op = [&](std::uint64_t id) {
    auto m = next<msg::ProjectOp>();
    EXPECT_EQ(m.device_id, "pc");
    EXPECT_EQ(m.request_id, id);
    return m.request.body;
  };
  // The body is kept in a local variable because project_add() and its siblings return pointers
  // into it.
  auto add = op(a);
  ASSERT_NE(add.project_add(), nullptr);
  EXPECT_EQ(add.project_add()->path, "/src/app");
  EXPECT_EQ(add.project_add()->name, "app");
  EXPECT_EQ(add.project_add()->device_id, "pc");
  auto remove = op(b);
  ASSERT_NE(remove.project_remove(), nullptr);
  EXPECT_EQ(remove.project_remove()->project_id, "p1");
  auto rename = op(c);
  // Rename, reorder and reread all travel as a project update. set_name, order and reread_git say
  // which change is meant, so each case also checks that a flag of another change stays off.
  ASSERT_NE(rename.project_update(), nullptr);
  EXPECT_EQ(rename.project_update()->name, "App");
  // The flag goes with the name, so that a computer can tell a new name from an update that leaves
  // the name alone, as the reorder below does.
  EXPECT_TRUE(rename.project_update()->set_name);
  EXPECT_FALSE(rename.project_update()->reread_git);
  auto reorder = op(d);
  ASSERT_NE(reorder.project_update(), nullptr);
  EXPECT_EQ(reorder.project_update()->order, (std::vector<std::string>{"p2", "p1"}));
  EXPECT_FALSE(reorder.project_update()->set_name);
  auto reread = op(e);
  ASSERT_NE(reread.project_update(), nullptr);
  EXPECT_EQ(reread.project_update()->project_id, "p1");
  EXPECT_TRUE(reread.project_update()->reread_git);
  EXPECT_TRUE(idle());
}

TEST_F(Commands, PairingRequests) {
  // An address that is given but empty arrives as empty text, and the code is still sent.
  call<ops::pair_code>("123456", std::optional<std::string>(""));
  auto empty = next<msg::Pair>().request;
  EXPECT_EQ(empty.kind, client::PairRequest::Kind::code);
  EXPECT_EQ(empty.text, "123456");
  EXPECT_EQ(empty.addr, "");
  call<ops::pair_code>("123456", std::optional<std::string>("10.0.0.2:47821"));
  EXPECT_EQ(next<msg::Pair>().request.addr, "10.0.0.2:47821");
  call<ops::pair_qr>("quorlet://pair?v=1");
  auto qr = next<msg::Pair>().request;
  EXPECT_EQ(qr.kind, client::PairRequest::Kind::qr);
  EXPECT_EQ(qr.text, "quorlet://pair?v=1");
  // Only the device id fills the nearby record; the offer travels in the text field, which the
  // other two kinds use for the code and the link.
  call<ops::pair_nearby>("PCID", "offer");
  auto nearby = next<msg::Pair>().request;
  EXPECT_EQ(nearby.kind, client::PairRequest::Kind::nearby);
  EXPECT_EQ(nearby.nearby.device_id, "PCID");
  EXPECT_EQ(nearby.text, "offer");
  call<ops::cancel_pair>();
  (void)next<msg::CancelPair>();

  // The second entry has no name and no addresses and must still be passed on, in its place in the
  // list.
  call<ops::set_nearby>(
      std::vector<UiNearby>{{"A", "Desk", true, {"10.0.0.2:1"}}, {"B", "", false, {}}});
  auto list = next<msg::SetNearby>().list;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device_id, "A");
  EXPECT_EQ(list[0].name, "Desk");
  EXPECT_TRUE(list[0].flag);
  EXPECT_EQ(list[0].addrs, (std::vector<std::string>{"10.0.0.2:1"}));
  EXPECT_EQ(list[1].device_id, "B");
  EXPECT_FALSE(list[1].flag);
  EXPECT_TRUE(idle());
}

TEST_F(Commands, SpawnTerminalAndLaunchCommandEdits) {
  call<ops::spawn_terminal>("pc", "/w", std::vector<std::string>{"claude"}, true, "kitty", "p1",
                            "name", "note", "L1", "R1", true);
  auto spawn = next<msg::SpawnTerminal>();
  EXPECT_EQ(spawn.device_id, "pc");
  // The whole request is compared at once, so a field that the body fills without being asked
  // makes the case fail too.
  v1::Spawn want;
  want.cwd = "/w";
  want.command = {"claude"};
  // The flag after the command chooses the mode: true is sent as 2, and false as 1, as the second
  // call shows.
  want.mode = 2;
  want.terminal_app = "kitty";
  want.name = "name";
  want.project_id = "p1";
  want.note = "note";
  want.launch_id = "L1";
  want.resume = "R1";
  want.no_project = true;
  EXPECT_EQ(spawn.request, want);
  call<ops::spawn_terminal>("pc", "", std::vector<std::string>{}, false, "", "", "", "", "", "",
                            false);
  EXPECT_EQ(next<msg::SpawnTerminal>().request.mode, 1);

  UiLaunchCommand c;
  c.id = "L1";
  c.program = "claude";
  // The third value marks the variable as hidden and has to survive the conversion, since it is
  // checked on the command that arrives.
  c.env = {{"FOO", "bar", true}};
  c.opens_in = 2;
  c.preset = c.changed = c.installed = true;  // the computer's to say
  using Change = decltype(UiLaunchEdit::change);
  // The change is chosen by its index and not by its type, as alternatives 1 and 2 are both built
  // from text. The words "three" and "four" match the members text3 and text4 in which they must
  // arrive.
  const UiLaunchEdit edits[] = {
      {Change(std::in_place_index<0>, c)},
      {Change(std::in_place_index<1>, "three")},
      {Change(std::in_place_index<2>, "four")},
      {Change(std::in_place_index<3>, std::vector<std::string>{"L2", "L1"})}};
  // All four edits are queued first and then read back in the same order.
  for (const auto& edit : edits) call<ops::edit_launch_commands>("pc", edit);
  auto first = next<msg::EditLaunchCommands>();
  EXPECT_EQ(first.device_id, "pc");
  // The computer is named by the command itself, so the device id inside the edit stays empty.
  EXPECT_EQ(first.edit.device_id, "");
  const auto* cmd = first.edit.change.launch_command();
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->id, "L1");
  EXPECT_EQ(cmd->opens_in, 2);
  ASSERT_EQ(cmd->env.size(), 1u);
  EXPECT_TRUE(cmd->env[0].hidden);
  // The three flags were set on the way in and must be off on the way out; only the computer fills
  // them.
  EXPECT_FALSE(cmd->preset || cmd->changed || cmd->installed);
  EXPECT_EQ(*next<msg::EditLaunchCommands>().edit.change.text3(), "three");
  EXPECT_EQ(*next<msg::EditLaunchCommands>().edit.change.text4(), "four");
  EXPECT_EQ(next<msg::EditLaunchCommands>().edit.change.order()->ids,
            (std::vector<std::string>{"L2", "L1"}));
  EXPECT_TRUE(idle());
}

// Each of these bodies sends exactly one command, which is read right after the call, so an extra
// or missing one shows at the next line. The values are chosen so that a mixed-up or narrowed
// argument is noticed.
TEST_F(Commands, PassThroughCommands) {
  call<ops::close_session>(5u);
  EXPECT_EQ(next<msg::CloseSession>().session, 5u);
  call<ops::redraw_session>(5u);
  EXPECT_EQ(next<msg::RedrawSession>().session, 5u);
  call<ops::resize_session>(5u, std::uint16_t{120}, std::uint16_t{50});
  auto resize = next<msg::ResizeSession>();
  EXPECT_EQ(resize.cols, 120);
  EXPECT_EQ(resize.rows, 50);
  // The amount is unsigned here and signed in the command. 300 passes unchanged, while values
  // above the signed range are held at its largest number.
  call<ops::scroll_session>(5u, 300u);
  EXPECT_EQ(next<msg::ScrollSession>().scroll, 300);
  call<ops::scroll_session>(5u, 0xFFFFFFFFu);  // never turns into a negative reach
  EXPECT_EQ(next<msg::ScrollSession>().scroll, 0x7FFFFFFF);
  call<ops::set_control>(5u, true, false);
  auto control = next<msg::SetControl>();
  EXPECT_TRUE(control.take);
  EXPECT_FALSE(control.polite);
  call<ops::hand_back_control>(5u);
  EXPECT_EQ(next<msg::HandBackControl>().session, 5u);
  call<ops::watch_sessions>(bridge::SessionWatch{2});
  EXPECT_EQ(next<msg::WatchSessions>().mode, 2u);
  // Input is raw bytes and may contain a zero. The expected string is built with its length of 3,
  // as it would otherwise end at that zero.
  call<ops::send_input>(5u, std::vector<std::uint8_t>{0x1b, 0, 'a'});
  EXPECT_EQ(next<msg::SendInput>().bytes, std::string("\x1b\0a", 3));
  call<ops::send_text>(5u, "ls -l", true);
  auto text = next<msg::SendText>();
  EXPECT_EQ(text.text, "ls -l");
  EXPECT_TRUE(text.submit);
  call<ops::agent_subscribe>(5u, true);
  EXPECT_TRUE(next<msg::AgentSubscribe>().on);
  // 2 to the power of 40 does not fit in 32 bits, so a position cut down on the way would not
  // compare equal.
  call<ops::agent_older>(5u, std::uint64_t{1} << 40);
  EXPECT_EQ(next<msg::AgentOlder>().before, std::uint64_t{1} << 40);
  call<ops::restore_sessions>("pc", std::vector<std::string>{"s1", "s2"}, true);
  auto restore = next<msg::RestoreSessions>();
  EXPECT_EQ(restore.session_ids, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_TRUE(restore.flag);
  call<ops::end_session>("pc", "s1");
  EXPECT_EQ(next<msg::EndSession>().session_id, "s1");
  call<ops::set_session_note>("pc", "s1", "look");
  EXPECT_EQ(next<msg::SetSessionNote>().note, "look");
  call<ops::spawn_options>("pc");
  EXPECT_EQ(next<msg::SpawnOptions>().device_id, "pc");
  call<ops::set_peer_addrs>("pc", std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(next<msg::SetPeerAddrs>().addrs, (std::vector<std::string>{"10.0.0.2"}));
  call<ops::wake_computer>("pc");
  EXPECT_EQ(next<msg::WakeComputer>().device_id, "pc");
  call<ops::set_network>(false);
  EXPECT_FALSE(next<msg::SetNetwork>().online);
  call<ops::network_changed>();
  (void)next<msg::NetworkChanged>();
  call<ops::recheck>();
  (void)next<msg::Recheck>();
  // The blanks around the address arrive as typed; this body does not trim them.
  call<ops::set_server_url>(" https://relay ");
  EXPECT_EQ(next<msg::SetServerUrl>().url, " https://relay ");
  call<ops::set_server_access>("code");
  EXPECT_EQ(next<msg::SetServerAccess>().code, "code");
  call<ops::set_device_name>("Phone");
  EXPECT_EQ(next<msg::SetDeviceName>().name, "Phone");
  call<ops::set_push_token>("fcm", "tok");
  auto push = next<msg::SetPushToken>();
  EXPECT_EQ(push.provider, "fcm");
  EXPECT_EQ(push.token, "tok");
  call<ops::set_background_sync>(true);
  EXPECT_TRUE(next<msg::SetBackgroundSync>().on);
  call<ops::unpair>("pc");
  EXPECT_EQ(next<msg::Unpair>().device_id, "pc");
  // A conversation gets a view number as a session does: the number returned is the one in the
  // command's session field.
  const std::uint32_t view = call<ops::open_conversation>("pc", "c1");
  auto convo = next<msg::OpenConversation>();
  EXPECT_EQ(convo.session, view);
  EXPECT_EQ(convo.conversation_id, "c1");
  EXPECT_TRUE(idle());
}

TEST_F(Commands, KeptConversations) {
  // Written straight into the store that the handle shares, as no client runs here to count
  // anything.
  kept_->bytes = 1234;
  EXPECT_EQ(call<ops::kept_bytes>(), 1234u);
  // The size is read from the shared store without asking the client, so no command may have been
  // sent.
  EXPECT_TRUE(idle());
  call<ops::clear_kept>();
  (void)next<msg::ClearKept>();
  // The count is already 0 although nobody handled the command, so clear_kept itself resets it and
  // a caller sees the new value at once.
  EXPECT_EQ(call<ops::kept_bytes>(), 0u);
}

// Needs no client handle: push_senders is given the data directory and reads the store there, so
// it also works with no core started.
TEST(PushSenders, OnlyComputersOfTheStore) {
  char tmpl[] = "/tmp/api-ops-senders-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  {
    auto db = core::store::store_open(dir / "quorlet.db");
    ASSERT_TRUE(db.ok());
    std::int64_t at = 1000;
    // Makes the peers D1000, D1001, D1002 and D1003 with the kinds 1, 0, 2 and 1. Only kind 1 is a
    // computer, so D1000 and D1003 must come back.
    for (std::int32_t kind : {1, 0, 2, 1}) {
      core::store::PeerRow row;
      row.paired_at_ms = at++;
      // Uses the time set just before it, so it has to stay after that line; the counter at has
      // already moved on.
      row.device_id = "D" + std::to_string(row.paired_at_ms);
      row.name = "n" + std::to_string(kind);
      row.kind = kind;
      // Gives each kind its own key bytes: kind 1 is filled with 8, which is the value the
      // returned key is compared with.
      row.keys.ed25519.fill(static_cast<std::uint8_t>(kind + 7));
      ASSERT_TRUE(core::store::store_upsert_peer(*db, row).ok());
    }
  }
  auto senders = call<ops::push_senders>(dir.string());
  ASSERT_TRUE(senders.ok());
  ASSERT_EQ(senders->size(), 2u);
  EXPECT_EQ((*senders)[0].device_id, "D1000");
  EXPECT_EQ((*senders)[1].device_id, "D1003");
  EXPECT_EQ((*senders)[0].ed25519, Bytes(32, 8));
  fs::remove_all(dir);
}

TEST(LogNote, IsOneEventOfTheApiTarget) {
  char tmpl[] = "/tmp/api-ops-log-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  logfile_init(dir);
  // The note contains a line break, which could otherwise pass for the start of a separate log
  // entry.
  call<ops::log_note>("screen opened\nfake line");
  const std::string log = read_log_body();
  const auto at = log.find("screen opened");
  ASSERT_NE(at, std::string::npos) << log;
  // Cuts out the one line that holds the note. If it is the first line, rfind gives npos, and the
  // unsigned arithmetic wraps to the right result: the start is 0, and with the next break at 40
  // the length is 40.
  const std::string line =
      log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
  EXPECT_NE(line.find("tamba_ffi::api::core"), std::string::npos) << line;
  EXPECT_NE(line.find("fake line"), std::string::npos) << "a note stays on its one line: " << line;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tamba::ffi
