#include "tamba-core/engine/client/server_control.hpp"

#include <algorithm>

#include "tamba-base/clip.hpp"
#include "tamba-base/overload.hpp"
#include "tamba-core/net/secure/unpair.hpp"
#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/service/server/address.hpp"

namespace tamba::core::client {

namespace {
constexpr std::string_view kTarget = "tamba_core::client";
}  // namespace

void ServerControl::status_into(ServerStatus s, ServerOut& out) {
  if (told_ && s == status_) return;
  told_ = true;
  status_ = std::move(s);
  out.status_changed = true;
  out.events.emplace_back(event::ServerStatusEv{status_});
}

ServerOut ServerControl::status_set(ServerStatus s) {
  ServerOut out;
  status_into(std::move(s), out);
  return out;
}

UrlChange ServerControl::url_set(std::string_view text) {
  UrlChange c;
  c.url = std::string(trim_ascii(text, " \t\r\n"));
  std::optional<std::string> refused;
  if (!c.url.empty()) {
    refused = server::check_relay_address(c.url);
    // Kept and stored, but nothing talks to it.
    if (refused) c.out.events.emplace_back(event::ErrorText{*refused});
  }
  c.usable = !c.url.empty() && !refused;
  status_into({"", "", false}, c.out);
  return c;
}

ServerOut ServerControl::relay_linked() {
  ServerOut out;
  if (status_.problem_code == "account_mismatch") status_into({"", "", status_.connected}, out);
  return out;
}

ServerOut ServerControl::control(core::control::ControlEvent ev, const ServerView& view) {
  namespace ctl = core::control;
  ServerOut out;
  std::visit(
      Overload{
          [&](ctl::Hello& c) {
            log::info(kTarget, "connected to the relay server",
                      {{"online", c.online_peers.size()}, {"asleep", c.asleep_peers.size()}});
            out.events.emplace_back(event::ServerNotice{"hello", ""});
            ServerStatus s{"", "", true};
            if (c.account_required && c.account_id.empty()) {
              s.problem_code = "sign_in_required";
              s.problem_message = status_.problem_message;
            } else if (status_.problem_code == "account_mismatch") {
              s.problem_code = status_.problem_code;
              s.problem_message = status_.problem_message;
            }
            status_into(std::move(s), out);
            PresenceGreeting g{std::move(c.online_peers), {}};
            for (auto& a : c.asleep_peers) g.asleep[a.device_id] = a.why;
            out.greeting = std::move(g);
            if (view.relay && view.computers) out.register_with = view.computers();
            out.account = control::ControlEvent(std::move(c));
          },
          [&](ctl::Unpaired& c) {
            auto computer = view.computer ? view.computer(c.device_id) : std::nullopt;
            // Later than the pairing, and signed by the computer's own key.
            const bool holds =
                computer && c.ts > 0 &&
                secure::unpair_notice_valid(
                    computer->keys, view.own_device_id, static_cast<std::uint64_t>(c.ts), c.proof,
                    static_cast<std::uint64_t>(std::max<std::int64_t>(computer->paired_at_ms, 0)));
            if (!holds) {
              log::warn(kTarget, "ignoring an unsigned or stale unpair notice from the server",
                        {{"device", c.device_id}});
              return;
            }
            out.unpaired = std::move(c.device_id);
          },
          [&](ctl::Status& c) {
            log::info(kTarget, "relay server connection lost: " + c.message, {{"code", c.code}});
            out.endpoints_forget = true;
            status_into({c.code, c.message, false}, out);
          },
          [&](ctl::PairingCheck& c) {
            if (view.relay && view.computer && view.computer(c.device_id))
              out.register_with.push_back(std::move(c.device_id));
          },
          [&](ctl::Feedback&) {
            out.events.emplace_back(event::ServerNotice{"feedback", ""});
          },
          [&](ctl::Presence&) {},
          [&](ctl::PeerEndpoint&) {},
          // Account sync steps belong to the account layer.
          [&](auto& c) { out.account = control::ControlEvent(std::move(c)); },
      },
      ev);
  return out;
}

}  // namespace tamba::core::client
