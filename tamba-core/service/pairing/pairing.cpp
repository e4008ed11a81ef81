/*
 * Turns a QR text, a typed code or a nearby pick into one paired computer and its open link.
 * pairing_flow has plan_of list the ways to reach it, then gives them one at a time to
 * try_candidate, which opens a TCP or relay transport, runs the pairing handshake and leaves the
 * verdict to await_answer. The first success ends the run; a failure moves on to the next
 * candidate, and the last error is the one returned. Plan and context live in pairing_flow's
 * coroutine frame, and the helpers borrow them by reference. pairing_task wraps the flow and
 * reports its result as events.
 */
#include "tamba-core/service/pairing/pairing.hpp"

#include <array>

#include <boost/json.hpp>

#include "tamba-base/clip.hpp"
#include "tamba-core/net/addrs/route.hpp"
#include "tamba-core/net/dial/handshake_status.hpp"
#include "tamba-core/net/dial/outcome.hpp"
#include "tamba-core/net/dial/secure.hpp"
#include "tamba-core/service/server/address.hpp"
#include "tamba-crypto/secret.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::pairing {

namespace {
namespace json = boost::json;

// The language is picked when the error is made and the text copied, so an error keeps its wording
// afterwards. The code does not depend on the language.
PairError err(std::string_view code, std::string_view zh, std::string_view en) {
  return PairError{std::string(code), std::string(i18n::i18n_pick(zh, en))};
}

PairError unreachable() {
  return err("unreachable", "无法连接到这台电脑", "Can't reach this computer");
}
PairError bad_qr() { return err("bad_qr", "这不是配对二维码", "This isn't a pairing QR code"); }
PairError bad_address() {
  return err("bad_address", "请按 IP:端口 的格式输入地址", "Enter the address as IP:port");
}
PairError gone() { return err("gone", "这台电脑已不在附近", "This computer is no longer nearby"); }
PairError nothing_nearby() {
  return err("not_found", "附近没有开启配对的电脑", "No computer nearby has pairing open");
}
// Used when the relay's find reply names no computer. nothing_nearby has the same code, but
// plan_of returns it before there is a candidate to try.
PairError nothing_found() {
  return err("not_found", "没有找到开启配对的电脑", "No computer with pairing open was found");
}
PairError other_answered() {
  return err("wrong_computer", "应答的电脑不是你选的那台",
             "A different computer answered than the one you picked");
}
// Shares its code with other_answered, so only the text tells an unproven pairing code from an
// unexpected identity key.
PairError code_not_known() {
  return err("wrong_computer", "应答的电脑不知道这个配对码：它不是显示配对码的那台",
             "The computer that answered doesn't know this code: it isn't the one showing it");
}
PairError too_old_for_code() {
  return err("outdated",
             "这台电脑上的 Ovrel 太旧，无法用配对码配对。请先在那边更新，或扫描二维码。",
             "Ovrel on this computer is too old to pair with a code. Update it there first, or "
             "scan the QR code.");
}

// What a pasted code or address may carry around it.
constexpr std::string_view kBlanks = " \t\r\n";

// One "IP:port" text, nothing else.
std::optional<secure::SocketAddr> addr_parse(std::string_view text) {
  const std::string t(trim_ascii(text, kBlanks));
  if (t.empty() || t.find(',') != std::string::npos) return std::nullopt;
  auto list = secure::parse_addr_list(t);
  if (list.size() != 1) return std::nullopt;
  return list.front();
}

// The client is never null: plan_of checks it before adding a relay candidate, and relay_transport
// dereferences it without another check.
struct RelayCandidate {
  std::shared_ptr<server::ServerClient> client;
};
using Candidate = std::variant<secure::SocketAddr, RelayCandidate>;

// Texts that do not parse are skipped without an error, so an offer can add fewer candidates than
// it has addresses, or none.
void add_addrs(std::vector<Candidate>& out, const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (auto a = addr_parse(t)) out.emplace_back(*a);
}

// What the request asks for once its text is read.
struct Plan {
  // Tried from front to back; plan_of puts direct addresses before the relay, so the relay is used
  // only after they have failed.
  std::vector<Candidate> candidates;
  secure::HandshakePayload greeting;
  std::optional<secure::ComputerKey> computer;  // QR: the keys the code names
  std::optional<std::string> expected_id;       // QR and nearby
  std::string code;                             // for the relay claim
  std::string relay, access;                    // named by a QR text
};

// Picks out the four service codes the user can act on, about signing in or the access code. Such
// a problem goes to the server_problem callback as well as into the returned error, with the same
// code and text. Failures without a service reply give nullopt.
std::optional<PairError> service_problem(const server::ServerError& e, PairingContext& ctx) {
  const auto* s = e.service();
  if (!s) return std::nullopt;
  std::string text;
  if (s->code == "sign_in_required") {
    text =
        i18n::i18n_pick("请登录后通过官方中继配对", "Sign in to pair through the official relay");
  } else if (s->code == "account_mismatch") {
    text = i18n::i18n_pick("这台电脑登录的是另一个账号。请登录同一个账号。",
                           "This computer is signed in to a different account. Sign in to the "
                           "same account.");
  } else if (s->code == "access_code_wrong" || s->code == "access_code_required") {
    text = s->message;
  } else {
    // Other service codes are left to rendezvous_failed, which reports them as wrong_code with the
    // service's description in brackets.
    return std::nullopt;
  }
  if (ctx.server_problem) ctx.server_problem(ServerProblem{s->code, text});
  return PairError{s->code, text};
}

PairError rendezvous_failed(const server::ServerError& e, PairingContext& ctx) {
  if (auto p = service_problem(e, ctx)) return *p;
  return PairError{"wrong_code",
                   std::string(i18n::i18n_pick("没有找到对应此配对码的电脑（",
                                               "No computer found for this pairing code (")) +
                       e.describe() + ")"};
}

using Transport = tamba::Result<std::unique_ptr<secure::FrameTransport>, PairError>;

// find names the computer, claim takes the code, the relay carries the link.
rt::Task<Transport> relay_transport(RelayCandidate c, std::string computer_id, std::string code,
                                    PairingContext& ctx) {
  // Without a relay opener the claim could lead nowhere, so this stops before the service is
  // contacted.
  if (!ctx.relay_open) co_return unreachable();
  // The token itself is not used here; asking for it first brings out a sign-in or access problem
  // before find or claim is sent.
  auto token = co_await c.client->ensure_token();
  if (!token) co_return rendezvous_failed(token.error(), ctx);
  json::object find_body;
  find_body["device_id"] = computer_id;
  auto found = co_await c.client->call("POST", "/v1/pair/find", json::value(std::move(find_body)));
  if (!found) co_return rendezvous_failed(found.error(), ctx);
  // A reply of an unexpected shape leaves these pointers null and counts as no computer found.
  // Either by_code being true or a non-empty computers array is enough to go on.
  const auto* obj = found->if_object();
  const auto* by_code = obj ? obj->if_contains("by_code") : nullptr;
  const auto* computers = obj ? obj->if_contains("computers") : nullptr;
  const bool any = (by_code && by_code->is_bool() && by_code->get_bool()) ||
                   (computers && computers->is_array() && !computers->get_array().empty());
  if (!any) co_return nothing_found();
  json::object claim_body;
  // The code is sent only once find has reported a match. Relay candidates come only from QR and
  // typed-code requests, and both fill plan.code.
  claim_body["code"] = code;
  auto claimed =
      co_await c.client->call("POST", "/v1/pair/claim", json::value(std::move(claim_body)));
  if (!claimed) co_return rendezvous_failed(claimed.error(), ctx);
  auto rv = service_records::rendezvous_from_json_value(std::move(*claimed));
  if (!rv) co_return PairError{"unreachable", rv.error().message()};
  auto t = co_await ctx.relay_open(c.client, std::move(*rv));
  if (!t) co_return PairError{"unreachable", t.error().message()};
  co_return std::move(*t);
}

// Reads the link until the computer gives a final verdict. It owns the link, so every error return
// drops the connection, while acceptance moves it into the result.
rt::Task<tamba::Result<PairedComputer, PairError>> await_answer(secure::HandshakeOutcome link,
                                                                std::string last_addr, Plan& plan,
                                                                PairingContext& ctx) {
  rt::Clock& clock = *ctx.clock;
  const std::string name = link.peer_payload.device_name;
  // The deadline is fixed once, so messages in between do not extend it: a waiting_approval that
  // arrives after 100 seconds leaves 30 for the decision.
  const auto deadline = clock.now() + kAnswerLimit;
  for (;;) {
    const auto left = deadline - clock.now();
    if (left <= rt::Clock::Duration::zero())
      co_return PairError{"unreachable", dial::no_answer_text()};
    // The result is nested, and the checks below peel it in order: no outer value means the time
    // ran out, an inner error means the read failed, and an empty envelope means the other side
    // closed the link.
    auto read = co_await rt::timeout(clock, left, secure_recv_envelope(link.channel.receiver));
    if (!read) co_return PairError{"unreachable", dial::no_answer_text()};
    if (!*read) co_return PairError{"unreachable", read->error().message()};
    auto& env = **read;
    if (!env) co_return PairError{"unreachable", dial::closed_text()};
    // Envelopes of other kinds are skipped, but the time spent on them still counts against the
    // deadline.
    const auto* result = env->body.handshake_result();
    if (!result) continue;
    namespace status = dial::handshake_status;
    // When the handshake left an expected proof, both positive answers must carry it, so a
    // computer that does not know the code cannot even bring up the approval prompt. Refusals are
    // passed on without it. The comparison takes constant time, so its duration does not show how
    // many bytes matched.
    if (link.expected_proof &&
        (result->status == status::kAccepted || result->status == status::kWaitingApproval) &&
        !crypto::ct_equal(result->pair_proof.span(), link.expected_proof->span()))
      co_return code_not_known();
    switch (result->status) {
      case status::kWaitingApproval:
        if (ctx.event) ctx.event({PairState::waiting_approval, name, link.sas});
        continue;
      case status::kAccepted: {
        PairedComputer out;
        const auto now = static_cast<std::int64_t>(clock.now_ms());
        // The id is computed from the Ed25519 key the handshake yielded, not copied from the
        // request or from anything the computer said about itself.
        out.row = store::PeerRow{crypto::key_fingerprint(link.peer.ed25519),
                                 name,
                                 static_cast<std::int32_t>(link.peer_payload.device_kind),
                                 link.peer,
                                 now,
                                 now,
                                 std::move(last_addr)};
        out.relay = plan.relay;
        out.access = plan.access;
        // last_addr has just been moved into the row, so the row is read instead. It is empty for
        // a relay candidate, because try_candidate fills it only for TCP.
        out.route = out.row.last_addr.empty() ? addrs::route::kRelay : addrs::route::kLan;
        // The link is moved last, since the row above still reads its peer keys and payload.
        out.link.emplace(std::move(link));
        co_return out;
      }
      case status::kPaused:
        co_return err("paused", "这台电脑暂停了远程访问", "This computer paused remote access");
      case status::kDeclined:
        // Both refusals arrive as kDeclined; only the message "wrong" separates a mistyped code
        // from a pairing turned down on the computer.
        if (result->message == "wrong")
          co_return err("wrong_code", "配对码不正确", "Incorrect pairing code");
        co_return err("declined", "电脑上拒绝了配对", "Pairing was declined on the computer");
      case status::kExpired:
        co_return err("expired", "配对码已过期。请在电脑上重新打开配对。",
                      "The pairing code has expired. Open pairing on the computer again.");
      default:
        co_return PairError{
            "failed",
            std::string(i18n::i18n_pick("配对失败：", "Pairing failed: ")) + result->message};
    }
  }
}

// Takes one candidate from connecting to the verdict. Both transports meet in the same handshake
// and identity check, so a relay link gets no shortcut past them.
rt::Task<tamba::Result<PairedComputer, PairError>> try_candidate(Candidate candidate, Plan& plan,
                                                                 PairingContext& ctx) {
  std::unique_ptr<secure::FrameTransport> transport;
  std::string last_addr;
  if (const auto* addr = std::get_if<secure::SocketAddr>(&candidate)) {
    last_addr = addr->to_string();
    if (ctx.event) ctx.event({PairState::connecting, last_addr, ""});
    auto t = co_await secure::tcp_connect_timeout(*addr, kTcpLimit);
    if (!t) co_return PairError{"unreachable", t.error().message()};
    transport = std::move(*t);
  } else {
    if (ctx.event) ctx.event({PairState::connecting, "", ""});
    // A typed code names no computer, so expected_id is absent and find is sent this device's own
    // id instead.
    auto t = co_await relay_transport(
        std::get<RelayCandidate>(candidate),
        plan.expected_id.value_or(crypto::identity_device_id(ctx.identity)), plan.code, ctx);
    if (!t) co_return std::move(t).error();
    transport = std::move(*t);
  }
  auto hs = co_await secure::secure_handshake(std::move(transport), ctx.identity, plan.greeting,
                                              secure::HandshakeMode::Pair, plan.computer);
  if (!hs) co_return pair_error_of(hs.error());
  // Whatever path it came by, the computer must be the one the request named.
  if (plan.expected_id && crypto::key_fingerprint(hs->peer.ed25519) != *plan.expected_id)
    co_return other_answered();
  auto answer = co_await await_answer(std::move(*hs), std::move(last_addr), plan, ctx);
  co_return answer;
}

// Reads the request into a plan without any network traffic. Errors returned here end the pairing
// before a candidate is tried.
tamba::Result<Plan, PairError> plan_of(const PairRequest& request, PairingContext& ctx) {
  Plan plan;
  plan.greeting.device_name = ctx.device_name;
  plan.greeting.app_version = std::string(dial::kAppVersion);
  plan.greeting.device_kind = ctx.device_kind;
  if (const auto* qr = std::get_if<PairQr>(&request)) {
    auto code = secure::pairing_code_parse(trim_ascii(qr->text, kBlanks));
    if (!code) return bad_qr();
    for (const auto& a : code->addrs) plan.candidates.emplace_back(a);
    plan.greeting.pair_token =
        tamba::proto::Bytes::copy_secret(std::span<const std::uint8_t>(code->token));
    // These keys go into the handshake, and the id set below is compared again with the key that
    // answered.
    plan.computer = secure::ComputerKey{code->keys.x25519, code->keys.ed25519};
    plan.expected_id = code->device_id;
    plan.code.assign(code->code.begin(), code->code.end());
    // A relay address that fails the check gets no client, so nothing is
    // ever sent to it.
    if (!code->relay.empty() && code->relay.rfind("https://", 0) == 0 &&
        !server::check_relay_address(code->relay) && ctx.make_client) {
      // Stored before a client is made and whichever path succeeds, so a computer reached over the
      // local network still has its relay offered for adoption by pairing_task.
      plan.relay = code->relay;
      plan.access = code->access;
      if (auto client = ctx.make_client(code->relay, code->access))
        plan.candidates.emplace_back(RelayCandidate{std::move(client)});
    }
    return plan;
  }
  if (const auto* pc = std::get_if<PairCode>(&request)) {
    plan.code = std::string(trim_ascii(pc->code, kBlanks));
    plan.greeting.pair_code = plan.code;
    // A typed address is the only candidate: nearby offers and the relay are not tried as a
    // fallback.
    if (pc->addr) {
      auto a = addr_parse(*pc->addr);
      if (!a) return bad_address();
      plan.candidates.emplace_back(*a);
      return plan;
    }
    if (ctx.event) ctx.event({PairState::searching, "", ""});
    // The code does not say which computer shows it, so every offer with pairing open is tried in
    // turn.
    for (const auto& offer : ctx.offers)
      if (offer.pairing_open) add_addrs(plan.candidates, offer.addrs);
    if (ctx.service) plan.candidates.emplace_back(RelayCandidate{ctx.service});
    if (plan.candidates.empty()) return nothing_nearby();
    return plan;
  }
  const auto& nearby = std::get<PairNearby>(request);
  const NearbyOffer* offer = nullptr;
  // The loop runs to the end, so the last of several offers with the same id wins. The pointer
  // stays valid because ctx.offers is not changed.
  for (const auto& o : ctx.offers)
    if (o.device_id == nearby.device_id) offer = &o;
  if (!offer) return gone();
  add_addrs(plan.candidates, offer->addrs);
  plan.expected_id = offer->device_id;
  return plan;
}
}  // namespace

// Only errors that tell the user something specific get their own code; the rest become
// unreachable with the handshake's own text.
PairError pair_error_of(const secure::HandshakeError& error) {
  if (error.as<secure::PairByCodeUnknown>()) return too_old_for_code();
  if (error.as<secure::PairCodeNotProven>()) return code_not_known();
  if (error.as<secure::OtherProtocol>()) return PairError{"outdated", error.text()};
  if (error.as<secure::WrongComputer>()) return other_answered();
  return PairError{"unreachable", error.text()};
}

rt::Task<tamba::Result<PairedComputer, PairError>> pairing_flow(PairRequest request,
                                                                PairingContext context) {
  auto plan = plan_of(request, context);
  if (!plan) co_return std::move(plan).error();
  // Returned as it stands when the plan has no candidates, for example a QR text without addresses
  // or a usable relay.
  PairError last = unreachable();
  for (auto& candidate : plan->candidates) {
    // Moving the candidate out is harmless to the plan passed beside it, since try_candidate never
    // reads plan.candidates.
    auto out = co_await try_candidate(std::move(candidate), *plan, context);
    if (out) co_return out;
    last = std::move(out).error();
  }
  co_return last;
}

rt::Task<std::optional<PairedComputer>> pairing_task(PairRequest request, PairingContext context,
                                                     std::function<void(AdoptServer)> adopt) {
  // Copied first, because the context is moved into the flow on the next line and the closing
  // events are sent after it.
  auto event = context.event;
  auto out = co_await pairing_flow(std::move(request), std::move(context));
  if (!out) {
    const auto& e = out.error();
    if (event) event({PairState::failed, e.code.empty() ? "failed" : e.code, e.text});
    co_return std::nullopt;
  }
  // Adoption comes before the paired event, so a listener reacting to that event finds the adopt
  // call already made.
  if (!out->relay.empty() && adopt) adopt(AdoptServer{out->relay, out->access});
  if (event) event({PairState::paired, out->row.name, out->row.device_id});
  co_return std::move(*out);
}

}  // namespace tamba::core::pairing
