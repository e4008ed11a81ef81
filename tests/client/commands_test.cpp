// Commands, relay server control, computers through the daemon and wake-up.
#include <thread>

#include "client/fixture.hpp"
#include "tamba-core/engine/client/hub_link.hpp"
#include "tamba-core/engine/client_account/account_request.hpp"
#include "tamba-core/net/secure/unpair.hpp"
#include "tamba-core/session/session_ops/typed_text.hpp"

namespace tamba::core::client::test {
namespace {

// Line ends become a plain newline in a bracketed paste and a carriage return otherwise; a CR LF
// pair counts as one. The paste marks are put around text that has a line break: plain and empty
// text stay as they are even with bracketed set.
TEST(TextInput, LineEndsAndBracketedPaste) {
  struct Case {
    const char* text;
    bool bracketed;
    std::string out;
  } cases[] = {
      {"one\r\ntwo", true, "\x1b[200~one\ntwo\x1b[201~"},
      {"one\r\ntwo", false, "one\rtwo"},
      {"one\rtwo\n", false, "one\rtwo\r"},
      {"plain", true, "plain"},
      {"", true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_ops::typed_text_input(c.text, c.bracketed), c.out) << c.text;
}

TEST_F(ActorTest, SessionCommandsClampAndRepeat) {
  const auto id = pair_computer("desk", 10);
  make();
  link(id);
  want(id, 7);
  // Reads off what linking and opening the session sent, so that the count below covers just the
  // four commands.
  sent(id);
  handle(msg::SendKey{KeyEvent{"a", 0}, 7, 0});
  // The repeat count is kept between 1 and 400: the 0 above still sends one byte, and 1000 sends
  // 400.
  handle(msg::SendKey{KeyEvent{"a", 0}, 7, 1000});
  // Empty text with the last flag set still sends a lone carriage return.
  handle(msg::SendText{"", 7, true});
  // Both sides are raised to at least 2, so a size of 0 by 1 goes out as 2 by 2.
  handle(msg::ResizeSession{7, 0, 1});
  auto out = sent(id);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].body.input()->data.size(), 1u);
  EXPECT_EQ(out[1].body.input()->data.size(), 400u);
  EXPECT_EQ(std::string(out[2].body.input()->data.begin(), out[2].body.input()->data.end()), "\r");
  EXPECT_EQ(out[3].body.resize()->cols, 2u);
  EXPECT_EQ(out[3].body.resize()->rows, 2u);
  // Size mode 1 follows the computer: no Resize.
  handle(msg::OpenSession{id, "s8", 1, 8, 80, 24, false, false});
  // Throws away what opening the session sent, or the check for nothing sent after the resize
  // would fail.
  sent(id);
  handle(msg::ResizeSession{8, 100, 40});
  EXPECT_TRUE(sent(id).empty());
  // An unknown session only answers agent actions.
  clear_events();
  // Session 99 was not opened. The action is answered with an error, because its requester waits
  // for a result.
  handle(msg::AgentAction{{}, 1, 99});
  auto r = events<event::AgentActionResult>();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].result.message, "Not connected to the computer");
  // On an open session the action goes out under the request's id.
  pb::AgentAction action;
  // The action's own id is replaced: it goes out as 42, the id of the request.
  action.id = 5;
  handle(msg::AgentAction{action, 42, 7});
  out = sent(id);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_NE(out[0].body.agent_action(), nullptr);
  EXPECT_EQ(out[0].body.agent_action()->id, 42u);
}

TEST_F(ActorTest, RequestsWithoutALink) {
  const auto id = pair_computer("desk", 10);
  make();
  handle(msg::EndSession{id, "s"});
  handle(msg::RestoreSessions{id, {"s"}, false});
  handle(msg::ProjectOp{id, {}, 5});
  handle(msg::ProjectOp{"UNKNOWN", {}, 6});
  handle(msg::SpawnTerminal{"UNKNOWN", {}});
  handle(msg::EditLaunchCommands{id, {}});
  // One error text in total. The requests with a result event of their own are answered through
  // that event instead, so no failure is told twice.
  ASSERT_EQ(events<event::ErrorText>().size(), 1u);
  EXPECT_EQ(events<event::ErrorText>()[0].text,
            "Can't reach the computer right now. Try again later.");
  EXPECT_EQ(events<event::RestoreResult>().at(0).code, "unreachable");
  // A known computer without a link is unreachable, while an unknown one is not_paired. The two
  // results keep the order of the requests.
  EXPECT_EQ(events<event::ProjectResult>().at(0).code, "unreachable");
  EXPECT_EQ(events<event::ProjectResult>().at(1).code, "not_paired");
  EXPECT_EQ(events<event::SpawnResult>().at(0).code, "not_paired");
  EXPECT_EQ(events<event::SpawnOptionsEv>().at(0).options.error_code, "disconnected");
  // A spawn for a paired computer waits for the link and goes out then.
  clear_events();
  handle(msg::SpawnTerminal{id, {}});
  // No answer yet is the right outcome here: the spawn is kept, a connection is started, and the
  // request goes out after link.
  EXPECT_TRUE(events<event::SpawnResult>().empty());
  EXPECT_EQ(rec_->connects.size(), 1u);
  link(id);
  auto out = sent(id);
  // Linking sends other envelopes too, so the spawn is looked for anywhere among them.
  EXPECT_TRUE(std::any_of(out.begin(), out.end(),
                          [](const Envelope& e) { return e.body.spawn() != nullptr; }));
}

TEST_F(ActorTest, UnpairWithoutALinkSendsTheDirectNotice) {
  // The computer is stored with an address, which is where the notice has to go while there is no
  // link to carry it.
  const auto id = pair_computer("desk", 10, "10.0.0.9:47821");
  make();
  want(id, 3);
  clear_events();
  handle(msg::Unpair{id});
  const auto lists = events<event::Peers>();
  ASSERT_FALSE(lists.empty());
  EXPECT_TRUE(lists.back().peers.empty());
  ASSERT_EQ(rec_->notices.size(), 1u);
  EXPECT_EQ(rec_->notices[0], std::vector<std::string>{"10.0.0.9:47821"});
  // The session opened for the computer is removed too, with the reason, so that the listener can
  // close its view.
  auto removed = events<event::SessionRemoved>();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].session, 3u);
  EXPECT_EQ(removed[0].reason, "unpaired");
  // Opens the store on disk to see that the pairing is gone there as well, not just from the list
  // told to the listener.
  auto db = store::store_open(dir_ / "main.db");
  EXPECT_TRUE(store::store_list_peers(*db).empty());
}

// The link stays open after the Unpair until the computer hangs up, its
// tasks end, or the limit passes; only then is it closed.
TEST_F(ActorTest, UnpairWithALinkSendsItOnTheLinkBeforeClosingIt) {
  // Three computers, one for each way an unpaired link can come to its end.
  const auto hangs_up = pair_computer("a", 10);
  const auto ends = pair_computer("b", 11);
  const auto silent = pair_computer("c", 12);
  make();
  // Kept because LinkDown has to name the link it speaks of.
  const auto epoch = link(hangs_up);
  link(ends);
  link(silent);
  for (const auto& id : {hangs_up, ends, silent}) {
    sent(id);
    handle(msg::Unpair{id});
  }
  // The links carry the Unpair, so the direct notice isn't used as well.
  EXPECT_TRUE(rec_->notices.empty());
  auto& links = rec_->links;
  ASSERT_EQ(links.size(), 3u);
  for (auto& l : links) {
    auto unpair = l.inputs.main.try_recv();
    ASSERT_TRUE(unpair && unpair->body.unpair());
    // The message names this device, the one that leaves, and not the computer it is sent to.
    EXPECT_EQ(unpair->body.unpair()->device_id, crypto::identity_device_id(own_));
    // With the Unpair read off, ready can be true just for a closed channel or a further message.
    // False therefore shows that the link is still open.
    EXPECT_FALSE(l.inputs.main.ready()) << "closed with the Unpair";
  }
  handle(msg::LinkDown{hangs_up, epoch});
  EXPECT_TRUE(links[0].inputs.main.ready());
  // Dropping the receiving end stands for a link whose tasks have ended.
  links[1].inputs.main = {};
  tick();
  // Together with the ticks before and after it, this makes up kUnpairDrain. The silent computer's
  // link is still open one tick before the limit and closed at it.
  tick(kUnpairDrain - 2 * kTick);
  EXPECT_FALSE(links[2].inputs.main.ready());
  tick();
  EXPECT_TRUE(links[2].inputs.main.ready());
}

// Pairing the computer again lets its old link go, so that the old link's
// reports can't be mistaken for the new one's.
TEST_F(ActorTest, PairingAgainClosesTheUnpairedLink) {
  const auto id = pair_computer("desk", 10);
  make();
  link(id);
  handle(msg::Unpair{id});
  // The same device and keys as before with a later pairing time, as when the user pairs the
  // computer once more.
  store::PeerRow row;
  row.device_id = id;
  row.name = "desk";
  row.kind = 1;
  row.keys = crypto::identity_public_keys(computers_[0]);
  row.paired_at_ms = 20;
  handle(msg::PairingDone{row, "desk", id, new_link("lan")});
  // The Unpair has to be taken out first; as long as it waited there, ready would be true without
  // the channel being closed.
  EXPECT_TRUE(rec_->links[0].inputs.main.try_recv());  // the Unpair went before
  EXPECT_TRUE(rec_->links[0].inputs.main.ready()) << "the old link closed at once";
  // Counting starts again at 1, so the old entry and its epoch were not carried on.
  EXPECT_EQ(epoch_of(id), 1u) << "a new entry";
  EXPECT_TRUE(linked_now(id, 1));
}

TEST_F(ActorTest, UnpairNoticeMustBeSignedAndNewerThanThePairing) {
  const auto id = pair_computer("desk", 5'000);
  make();
  want(id, 4);
  const auto me = crypto::identity_device_id(own_);
  struct Case {
    std::int64_t ts;
    bool forged;
    bool holds;
  } cases[] = {{4'000, false, false}, {6'000, true, false}, {6'000, false, true}};
  for (const auto& c : cases) {
    clear_events();
    // A forged notice is signed with this device's own key in place of the computer's.
    const auto& signer = c.forged ? own_ : computers_[0];
    handle(msg::ServerControl{core::control::Unpaired{
        id, secure::unpair_proof(signer, me, static_cast<std::uint64_t>(c.ts)), c.ts}});
    const auto lists = events<event::Peers>();
    ASSERT_EQ(lists.size(), c.holds ? 1u : 0u) << c.ts;
    if (c.holds) {
      EXPECT_TRUE(lists.back().peers.empty());
    }
    EXPECT_EQ(events<event::SessionRemoved>().size(), c.holds ? 1u : 0u);
    // Opened anew in each round, since a dropped notice must leave the stored pairing alone and
    // not just send no event.
    auto db = store::store_open(dir_ / "main.db");
    EXPECT_EQ(store::store_list_peers(*db).empty(), c.holds) << c.ts;
  }
}

TEST_F(ActorTest, EmptyServerUrlStoresEmptyAndTellsTheStatusOnce) {
  make();
  clear_events();
  // Blanks are cut off, so this counts as an empty address.
  handle(msg::SetServerUrl{"  "});
  auto db = store::store_open(dir_ / "main.db");
  // The row exists with an empty value, which is not the same as a setting that was never stored.
  EXPECT_EQ(store::store_get_setting(*db, "server_url"), std::optional<std::string>(""));
  ASSERT_EQ(events<event::ServerStatusEv>().size(), 1u);
  EXPECT_FALSE(events<event::ServerStatusEv>()[0].status.connected);
  // The address doesn't change, so no second status is told: the count stays at 1 without being
  // cleared in between.
  handle(msg::SetServerUrl{""});
  EXPECT_EQ(events<event::ServerStatusEv>().size(), 1u);
}

TEST_F(ActorTest, RefusedServerAddressIsStoredButNothingTalksToIt) {
  make();
  clear_events();
  // Stored as typed, though its scheme is refused. The user gets one error text, and neither a
  // relay nor a control connection is made for it.
  handle(msg::SetServerUrl{"ftp://relay.example"});
  auto db = store::store_open(dir_ / "main.db");
  EXPECT_EQ(store::store_get_setting(*db, "server_url"),
            std::optional<std::string>("ftp://relay.example"));
  EXPECT_EQ(events<event::ErrorText>().size(), 1u);
  EXPECT_TRUE(rec_->relays_built.empty());
  EXPECT_EQ(rec_->controls, 0);
  // The blanks are cut off before use. With a usable address, the relay and the control connection
  // are made once.
  handle(msg::SetServerUrl{" https://relay.example "});
  EXPECT_EQ(rec_->relays_built, std::vector<std::string>{"https://relay.example"});
  EXPECT_EQ(rec_->controls, 1);
}

TEST_F(ActorTest, GreetingAndPresence) {
  const auto id = pair_computer("desk", 10);
  make();
  // Watching the sessions is what makes the actor dial the computer here.
  handle(msg::WatchSessions{1});
  ASSERT_EQ(rec_->connects.size(), 1u);
  // After this failure the computer would wait for its next retry; the presence below has to cut
  // that wait short.
  handle(msg::ConnectFailed{id, "no", "", -1, false, 0});
  rec_->connects.clear();
  control::Hello hello;
  hello.account_required = true;
  handle(msg::ServerControl{hello});
  EXPECT_TRUE(told_status().connected);
  // Connected and troubled at once: the server answers but asks for an account, and nobody is
  // signed in.
  EXPECT_EQ(told_status().problem_code, "sign_in_required");
  handle(msg::ServerControl{core::control::Presence{id, true, ""}});
  // The computer came online, so it is dialled right away instead of at the next retry.
  ASSERT_EQ(rec_->connects.size(), 1u);
  // Dialled afresh: the retries start again from 500 ms.
  const auto after = retry_after_failure(id, 10ms, 1s);
  ASSERT_TRUE(after);
  // The wait is spread at random between half and the whole of the first backoff, and it is
  // measured in steps of 10 ms, which adds one step at the top. With 500 ms, that allows 250 up to
  // just under 510.
  EXPECT_GE(*after, kFirstBackoff / 2);
  EXPECT_LT(*after, kFirstBackoff + 10ms);
  handle(msg::ServerControl{core::control::Status{"gone", "relay_down"}});
  EXPECT_FALSE(told_status().connected);
}

TEST_F(ActorTest, HubComputers) {
  // Here the computers come through the hub and not from pairings of this device's own.
  make(true);
  pb::PeerList list;
  pb::PeerInfo other;
  other.device_id = "OTHERCOMPUTER001";
  other.name = "other";
  other.path = "relay";
  other.online = false;
  other.paired_at_ms = 0;
  list.peers.push_back(other);
  handle(msg::HubPeerList{list});
  auto listed = [&] { return events<event::Peers>().back().peers; };
  ASSERT_FALSE(events<event::Peers>().empty());
  // Until the hub has said which computer it runs on, its list can't be shown. The list is sent
  // again after the identity.
  EXPECT_TRUE(listed().empty()) << "no identity yet";
  handle(msg::HubIdentity{"LOCALCOMPUTER001", "tower"});
  handle(msg::HubPeerList{list});
  // The list names one computer; the second is the hub's own, added from its identity.
  ASSERT_EQ(listed().size(), 2u);
  const auto local = shown("LOCALCOMPUTER001");
  EXPECT_EQ(local.path, "local");
  EXPECT_EQ(local.status, 2);
  EXPECT_EQ(local.name, "tower");
  EXPECT_EQ(local.features.size(), 13u);
  EXPECT_EQ(local.features.back(), "update");
  EXPECT_EQ(shown("OTHERCOMPUTER001").status, 0);
  // A pairing time of 0 is raised to 1.
  EXPECT_EQ(shown("OTHERCOMPUTER001").paired_at_ms, 1);
  // Offline in the list, yet linked: messages for it go through the hub, so the link doesn't
  // depend on its status.
  EXPECT_TRUE(linked_now("OTHERCOMPUTER001"));
  // Missing from the next list: gone.
  handle(msg::HubPeerList{pb::PeerList{}});
  // The empty list removes the other computer but not the local one, which doesn't come from the
  // list.
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0].device_id, "LOCALCOMPUTER001");
  // The hub lost: every link dropped, status 0; the next list links again.
  handle(msg::HubLost{});
  EXPECT_FALSE(linked_now("LOCALCOMPUTER001"));
  // Asks for the state again, so that the status after the loss can be read from a fresh list.
  handle(msg::ResendState{});
  EXPECT_EQ(shown("LOCALCOMPUTER001").status, 0);
  handle(msg::HubIdentity{"LOCALCOMPUTER001", "tower"});
  handle(msg::HubPeerList{pb::PeerList{}});
  EXPECT_TRUE(linked_now("LOCALCOMPUTER001"));
  // A new epoch: what comes on the first hub link's is not taken.
  Envelope hello;
  hello.body.set_hello({}).device_name = "renamed";
  clear_events();
  // Epoch 1 belongs to the hub link that was lost. Taking its Hello would let a late message
  // change the state of the new link, so just the one with epoch 2 renames the computer.
  handle(msg::PeerMessage{"LOCALCOMPUTER001", hello, 1});
  EXPECT_TRUE(events<event::Peers>().empty());
  handle(msg::PeerMessage{"LOCALCOMPUTER001", hello, 2});
  EXPECT_EQ(shown("LOCALCOMPUTER001").name, "renamed");
}

// Runs the task that stands in for a link when a hub is used: it reads the computer's envelopes
// from a queue, answers a ping itself and passes the rest on.
TEST(HubLink, PingIsAnsweredLocallyAndTheRestGoesToTheHub) {
  rt::Runtime runtime(1, "hub-link-test");
  auto [qtx, qrx] = rt::bounded_channel<Envelope>(16);
  auto [htx, hrx] = client_hub::hub_request_channel();
  auto [atx, arx] = rt::unbounded_channel<ClientMsg>();
  auto task = rt::spawn(runtime.executor(), client_hub_bind("DEV", 3, std::move(qrx), htx, atx));
  Envelope ping;
  ping.body.set_ping({}).nonce = 42;
  (void)qtx.try_send(ping);
  (void)qtx.try_send(Envelope{});
  // Closing the queue is what ends the task. Without it, the join below would not return.
  qtx = {};
  rt::block_on(runtime.executor(), task.join());
  auto heard = arx.try_recv();
  ASSERT_TRUE(heard);
  auto* h = std::get_if<msg::LinkHeard>(&*heard);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->epoch, 3u);
  // The ping's nonce comes back as the time it was sent, under the epoch the task was started
  // with, just as a reply over a real link would be reported.
  EXPECT_EQ(h->sent_ms, 42u);
  auto req = hrx.try_recv();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->device_id, "DEV");
  // The envelope without a body is passed on unchanged, with the computer's id beside it.
  EXPECT_TRUE(req->envelope.body.empty());
  // Nothing more is queued: the ping didn't reach the hub.
  EXPECT_FALSE(hrx.try_recv());
}

TEST(HubFeatures, DefaultsAndUpdate) {
  // An empty list stands for the 13 default features. A list that has names is kept in its order,
  // and update is added at the end unless it is there already.
  EXPECT_EQ(client_hub_features({}).size(), 13u);
  EXPECT_EQ(client_hub_features({"files"}), (std::vector<std::string>{"files", "update"}));
  EXPECT_EQ(client_hub_features({"update", "git"}), (std::vector<std::string>{"update", "git"}));
}

TEST_F(ActorTest, WakeOfALinkedComputerIsAwakeAtOnce) {
  const auto id = pair_computer("desk", 10);
  make();
  link(id);
  clear_events();
  handle(msg::WakeComputer{id});
  // The link shows that the computer is on, so the state is told at once, without a tick or an
  // answer from outside.
  auto w = events<event::WakeStateEv>();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.back().state.state, "awake");
}

TEST_F(ActorTest, WakeFactsComeFromTheLinkAndSurviveARestart) {
  const auto id = pair_computer("desk", 10);
  make();
  const auto e = link(id);
  // Told under the epoch of the current link.
  tell_wake_info(id, e);
  auto db = store::store_open(dir_ / "main.db");
  auto row = store::store_get_setting(*db, "wake:" + id);
  ASSERT_TRUE(row && !row->empty());
  // The facts are stored as text of lower-case hex digits, under a key that ends in the computer's
  // id.
  EXPECT_EQ(row->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(ActorTest, AccountOperationsReachTheOwnerAndTheirStatusIsTold) {
  make();
  clear_events();
  // Not an account request: dropped.
  handle(msg::Account{std::any(42)});
  // The actor gets these values as std::any and has to check the type; one it doesn't expect is
  // dropped without an event.
  handle(msg::AccountDone{std::any(std::string("x"))});
  EXPECT_TRUE(events<event::AccountState>().empty());
  // Without a relay server the owner answers at once.
  handle(msg::Account{
      std::any(client_account::AccountRequest(client_account::request::Check{"a@b.c"}))});
  auto told = events<event::AccountState>();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].status.error_code, "no_server");
  // The field done names the operation that ended, also when it ended with an error.
  EXPECT_EQ(told[0].status.done, "check");
  // A task's result.
  clear_events();
  // Built by hand in place of a task's result, to check how it turns into a status: address and
  // answer are copied and the owner is no longer busy.
  client_account::AccountResult r;
  r.kind = client_account::AccountResultKind::check;
  r.email = "a@b.c";
  r.exists = true;
  handle(msg::AccountDone{std::any(r)});
  told = events<event::AccountState>();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].status.check_email, "a@b.c");
  EXPECT_TRUE(told[0].status.check_exists);
  EXPECT_FALSE(told[0].status.busy);
}

// A finished account task posts its result to the actor as a message of
// its own: nothing waits for the tick.
TEST_F(ActorTest, AccountTaskResultsComeAsTheActorsOwnMessages) {
  make();
  // Signing out needs no server.
  handle(msg::Account{std::any(client_account::AccountRequest(client_account::request::Logout{}))});
  // Clears what the request itself told, so that the state awaited below has to come from the
  // finished task.
  clear_events();
  // Works through the actor's inbox for up to two seconds. No tick is sent, so a result that
  // waited for one would fail here.
  ASSERT_TRUE(pump_inbox(2s, [&] { return !events<event::AccountState>().empty(); }));
  auto told = events<event::AccountState>();
  EXPECT_FALSE(told.back().status.signed_in);
  // A result of an owner that is gone is dropped.
  clear_events();
  client_account::AccountResult r;
  r.kind = client_account::AccountResultKind::check;
  // The result is well formed; what makes it stale is the 99, which is not the number of the
  // current owner.
  handle(msg::AccountDone{std::any(r), 99});
  EXPECT_TRUE(events<event::AccountState>().empty());
}

// A new listener learns everything again, the account state included.
TEST_F(ActorTest, ResendStateTellsEverythingAgain) {
  const auto id = pair_computer("desk", 10);
  make();
  // The session is wanted before there is a link, so without the resend below it would be attached
  // once the link comes up.
  want(id, 5);
  clear_events();
  // Besides telling the state, this closes the sessions on this side, since the new listener knows
  // none of them.
  handle(msg::ResendState{});
  EXPECT_EQ(events<event::ServerStatusEv>().size(), 1u);
  auto peers = events<event::Peers>();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].peers.size(), 1u);
  // The listener opens its sessions again: the next link attaches none.
  link(id);
  const auto out = sent(id);
  ASSERT_FALSE(out.empty());
  // The resume goes first on a new link, also when no session is left to attach.
  EXPECT_TRUE(out[0].body.resume());
  for (const auto& env : out) EXPECT_FALSE(env.body.attach()) << "the session was closed";
  // Before any account operation: the state as it stands, empty.
  auto account = events<event::AccountState>();
  ASSERT_EQ(account.size(), 1u);
  EXPECT_FALSE(account[0].status.signed_in);
  EXPECT_EQ(account[0].status.error_code, "");

  // Leaves a status with an error behind. The resend has to tell that one and not the empty state
  // from the start.
  handle(msg::Account{
      std::any(client_account::AccountRequest(client_account::request::Check{"a@b.c"}))});
  clear_events();
  handle(msg::ResendState{});
  account = events<event::AccountState>();
  ASSERT_EQ(account.size(), 1u);
  EXPECT_EQ(account[0].status.error_code, "no_server");
  // A later status is told once, without the history before it.
  clear_events();
  handle(msg::Account{
      std::any(client_account::AccountRequest(client_account::request::Check{"x@y.z"}))});
  // One event for the new operation: the earlier resends have left nothing behind that would be
  // told again.
  EXPECT_EQ(events<event::AccountState>().size(), 1u);
}

}  // namespace
}  // namespace tamba::core::client::test
