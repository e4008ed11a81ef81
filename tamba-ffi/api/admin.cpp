// The administration operations: each builds one body for the local daemon
// and hands it to the administration task; admin_start starts that task and
// streams its events.
#include <charconv>

#include "tamba-core/host/admin/admin.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-ffi/api/admin_convert.hpp"
#include "tamba-ffi/api/session_ops.hpp"
#include "tamba-ffi/bridge/bodies.hpp"

namespace tamba::ffi {
namespace {

namespace ops = bridge::ops;
namespace v1 = proto::v1;
namespace admin = core::admin;
using Body = v1::Envelope::Body;

template <class F>
void post(F fill) {
  Body body;
  fill(body);
  admin::admin_post_request(std::move(body));
}

// An optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> request_id_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::uint64_t non_negative(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

const bridge::BodyRegistration<ops::admin_start> start{
    [](bridge::StreamSink sink, std::optional<std::string> bin_dir) {
      admin::set_bin_dir_override(bin_dir);
      auto forward = [sink](admin::AdminEvent event) mutable {
        auto item = admin_event_to_api(std::move(event));
        return !item || sink.add(*item);
      };
      // A second start drops its sink here, which closes its stream.
      (void)admin::admin_start(std::move(forward), core::rt::core_runtime().executor());
    }};

const bridge::BodyRegistration<ops::admin_refresh> refresh{
    [](bool all_devices) { admin::admin_post(admin::AdminRefresh{all_devices}); }};

const bridge::BodyRegistration<ops::admin_account_change_password> change_password{
    [](std::string current, std::string next) {
      post([&](Body& b) {
        auto& m = b.set_account_change_password({});
        m.current = std::move(current);
        m.new_password = std::move(next);
      });
    }};
const bridge::BodyRegistration<ops::admin_account_check> account_check{[](std::string email) {
  post([&](Body& b) { b.set_account_check({}).email = std::move(email); });
}};
const bridge::BodyRegistration<ops::admin_account_login_password> login_password{
    [](std::string email, std::string password) {
      post([&](Body& b) {
        auto& m = b.set_account_login_password({});
        m.email = std::move(email);
        m.password = std::move(password);
      });
    }};
const bridge::BodyRegistration<ops::admin_account_login_verify> login_verify{
    [](std::string email, std::string code) {
      post([&](Body& b) {
        auto& m = b.set_account_login_verify({});
        m.email = std::move(email);
        m.code = std::move(code);
      });
    }};
const bridge::BodyRegistration<ops::admin_account_logout> logout{
    [] { post([](Body& b) { b.set_account_logout({}); }); }};
const bridge::BodyRegistration<ops::admin_account_refresh> account_refresh{
    [] { post([](Body& b) { b.set_account_refresh({}); }); }};
const bridge::BodyRegistration<ops::admin_account_send_code> send_code{
    [](std::string email, std::string purpose) {
      post([&](Body& b) {
        auto& m = b.set_account_login_start({});
        m.email = std::move(email);
        m.purpose = std::move(purpose);
      });
    }};
const bridge::BodyRegistration<ops::admin_account_verify_set_password> verify_set_password{
    [](std::string email, std::string code, std::string password) {
      post([&](Body& b) {
        auto& m = b.set_account_login_verify({});
        m.email = std::move(email);
        m.code = std::move(code);
        m.new_password = std::move(password);
      });
    }};
const bridge::BodyRegistration<ops::admin_edit_launch_commands> edit_launch_commands{
    [](std::string device_id, bridge::UiLaunchEdit edit) {
      post([&](Body& b) {
        b.set_launch_command_edit(
            edit_launch_commands_record(std::move(device_id), std::move(edit)));
      });
    }};
const bridge::BodyRegistration<ops::admin_end_session> end_session{[](std::string session_id) {
  post([&](Body& b) { b.set_end_session({}).session_id = std::move(session_id); });
}};
const bridge::BodyRegistration<ops::admin_join> join{
    [](std::string code, std::string qr, std::string address) {
      post([&](Body& b) {
        auto& m = b.set_pair_join({});
        m.code = std::move(code);
        m.qr = std::move(qr);
        m.address = std::move(address);
      });
    }};
const bridge::BodyRegistration<ops::admin_join_cancel> join_cancel{
    [] { post([](Body& b) { b.set_pair_join({}).cancel = true; }); }};
const bridge::BodyRegistration<ops::admin_pair_begin> pair_begin{
    [] { post([](Body& b) { b.set_pair_begin({}); }); }};
const bridge::BodyRegistration<ops::admin_pair_decide> pair_decide{
    [](std::string request_id, bool allow) {
      post([&](Body& b) {
        auto& m = b.set_pair_decision({});
        m.request_id = std::move(request_id);
        m.allow = allow;
      });
    }};
const bridge::BodyRegistration<ops::admin_pair_end> pair_end{
    [] { post([](Body& b) { b.set_pair_end({}); }); }};
const bridge::BodyRegistration<ops::admin_set_note> set_note{
    [](std::string session_id, std::string note) {
      post([&](Body& b) {
        auto& m = b.set_set_note({});
        m.session_id = std::move(session_id);
        m.note = std::move(note);
      });
    }};
const bridge::BodyRegistration<ops::admin_set_paused> set_paused{
    [](bool paused, std::int64_t until_ms) {
      post([&](Body& b) {
        auto& m = b.set_set_paused({});
        m.paused = paused;
        m.until_ms = static_cast<std::uint64_t>(until_ms);  // bit for bit: -1 is "for ever"
      });
    }};
const bridge::BodyRegistration<ops::admin_set_setting> set_setting{
    [](std::string key, std::string value) {
      post([&](Body& b) {
        auto& m = b.set_set_setting({});
        m.key = std::move(key);
        m.value = std::move(value);
      });
    }};
const bridge::BodyRegistration<ops::admin_spawn_options> spawn_options{[](std::string device_id) {
  post([&](Body& b) { b.set_get_spawn_options({}).device_id = std::move(device_id); });
}};
const bridge::BodyRegistration<ops::admin_unpair> unpair{[](std::string device_id) {
  post([&](Body& b) { b.set_unpair({}).device_id = std::move(device_id); });
}};
const bridge::BodyRegistration<ops::admin_update_answer> update_answer{
    [](std::string request_id, std::string current, std::string version, std::string error_code,
       std::string error) {
      auto id = request_id_number(request_id);
      if (!id) return;
      post([&](Body& b) {
        auto& m = b.set_reply({});
        m.id = *id;
        if (error_code.empty()) {
          m.payload = proto::Bytes::copy(admin::encode_update_started(current, version));
        }
        m.error = std::move(error);
        m.error_code = std::move(error_code);
      });
    }};
const bridge::BodyRegistration<ops::admin_update_progress> update_progress{
    [](std::string phase, std::string version, std::int64_t received, std::int64_t total,
       std::int64_t bytes_per_sec, std::uint32_t restart_in_secs, bool reconnecting,
       std::string error_code, std::string error) {
      post([&](Body& b) {
        auto& m = b.set_update_progress({});
        m.phase = std::move(phase);
        m.version = std::move(version);
        m.received = non_negative(received);
        m.total = non_negative(total);
        m.bytes_per_sec = non_negative(bytes_per_sec);
        m.restart_in_secs = restart_in_secs;
        m.reconnecting = reconnecting;
        m.error_code = std::move(error_code);
        m.error = std::move(error);
      });
    }};

}  // namespace
}  // namespace tamba::ffi
