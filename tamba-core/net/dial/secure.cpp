#include "tamba-core/net/dial/secure.hpp"

#include "tamba-core/net/dial/handshake_status.hpp"
#include "tamba-core/runtime/rt/select.hpp"
#include "tamba-crypto/secret.hpp"
#include "tamba-i18n/lang.hpp"

namespace tamba::core::dial {

std::string no_answer_text() {
  return std::string(i18n::i18n_pick("对方设备没有回应", "no answer from the other device"));
}
std::string closed_text() {
  return std::string(
      i18n::i18n_pick("对方设备关闭了连接", "the other device closed the connection"));
}
std::string unpaired_text(std::string_view name) {
  return std::string(name) +
         std::string(i18n::i18n_pick(" 已取消与此设备的配对", " unpaired this device"));
}
std::string paused_text(std::string_view name) {
  return std::string(name) +
         std::string(i18n::i18n_pick(" 暂停了远程访问", " paused remote access"));
}

namespace {
DialFailure fail(std::string text, std::optional<std::uint32_t> code = std::nullopt) {
  return DialFailure{secure::HandshakeError(tamba::Error(std::move(text))), code, std::nullopt};
}
}  // namespace

rt::Task<DialOutcome> await_verdict(secure::HandshakeOutcome link, const DialTarget& target,
                                    rt::Clock& clock) {
  // A fixed deadline: later messages, waiting ones included, do not renew it.
  const auto deadline = clock.now() + kVerdictLimit;
  for (;;) {
    const auto left = deadline - clock.now();
    if (left <= rt::Clock::Duration::zero()) co_return fail(no_answer_text());
    auto receiving = secure_recv_envelope(link.channel.receiver);
    auto read = co_await rt::timeout(clock, left, std::move(receiving));
    if (!read) co_return fail(no_answer_text());
    if (!*read)
      co_return DialFailure{secure::HandshakeError(std::move(*read).error()), std::nullopt,
                            std::nullopt};
    auto& env = **read;
    if (!env) co_return fail(closed_text());
    const auto* result = env->body.handshake_result();
    if (!result) continue;
    namespace status = handshake_status;
    if (link.expected_proof &&
        (result->status == status::kAccepted || result->status == status::kWaitingApproval) &&
        !crypto::ct_equal(result->pair_proof.span(), link.expected_proof->span()))
      co_return DialFailure{secure::HandshakeError(secure::PairCodeNotProven{}), std::nullopt,
                            std::nullopt};
    switch (result->status) {
      case status::kWaitingApproval:
        continue;
      case status::kAccepted:
        co_return std::move(link);
      case status::kNotPaired:
        co_return fail(unpaired_text(target.name), status::kNotPaired);
      case status::kPaused:
        co_return fail(paused_text(target.name), status::kPaused);
      default: {
        const auto s = result->status;
        const std::uint32_t code = s >= 0 && s < 9 ? static_cast<std::uint32_t>(s) : 0;
        co_return fail(target.name + ": " + result->message, code);
      }
    }
  }
}

rt::Task<DialOutcome> dial_secure(std::unique_ptr<secure::FrameTransport> transport,
                                  DialTarget target, secure::HandshakePayload greeting,
                                  rt::Clock& clock) {
  auto shaking = secure::secure_handshake(std::move(transport), target.identity,
                                          std::move(greeting), target.mode, target.computer);
  auto hs = co_await std::move(shaking);
  if (!hs) {
    auto error = std::move(hs).error();
    std::optional<std::uint32_t> code;
    if (error.as<secure::OtherProtocol>()) code = 8;
    co_return DialFailure{std::move(error), code, std::nullopt};
  }
  auto verdict = await_verdict(std::move(hs).value(), target, clock);
  co_return co_await std::move(verdict);
}

}  // namespace tamba::core::dial
