// The session and agent operations: each hands the client one command and
// returns at once; without a client the command is dropped and the result
// is its type's empty value. The harness and launch-command operations need
// no client.
#include "tamba-ffi/api/session_ops.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "tamba-ffi/bridge/bodies.hpp"
#include "tamba-ffi/core/state.hpp"

namespace tamba::ffi {

namespace v1 = proto::v1;
namespace msg = core::client::msg;

namespace {

// The fields a table row and a profile message share; texts and lists are
// views in the one, owned in the other.
template <class Row>
UiHarness harness_fields(const Row& row, std::string_view short_label, std::string_view command) {
  UiHarness h;
  h.id = row.id;
  h.label = row.label;
  h.short_label = short_label;
  h.command = command;
  for (const auto& m : row.modes)
    h.modes.push_back({std::string(m.id), std::string(m.name), static_cast<std::int32_t>(m.shown)});
  h.recall_queued = row.recall_queued;
  h.send_queued = row.send_queued;
  h.model_command = row.model_command;
  h.effort_command = row.effort_command;
  h.model_effort_command = row.model_effort_command;
  h.switch_between_turns = row.switch_between_turns;
  h.mention = row.mention;
  h.agent_name = row.agent_name;
  for (const auto& p : row.permissions)
    h.permissions.push_back({std::string(p.id), {p.args.begin(), p.args.end()}, p.risky});
  h.model_args.assign(row.model_args.begin(), row.model_args.end());
  h.effort_args.assign(row.effort_args.begin(), row.effort_args.end());
  h.efforts.assign(row.efforts.begin(), row.efforts.end());
  return h;
}

}  // namespace

UiHarness harness_record(const core::cli::Harness& row) {
  UiHarness h = harness_fields(row, row.short_name, row.command());
  h.harness = static_cast<std::int32_t>(row.number);
  return h;
}

UiHarness harness_from_profile(const v1::HarnessProfile& profile) {
  return harness_fields(profile, profile.short_, profile.command);
}

namespace {

// The parts of a harness record that the launch line builder reads, as a
// table row viewing the record's texts.
class ProfileView {
 public:
  explicit ProfileView(const UiHarness& h)
      : model_args_(view(h.model_args)), effort_args_(view(h.effort_args)) {
    perm_args_.reserve(h.permissions.size());
    for (const auto& p : h.permissions) perm_args_.push_back(view(p.args));
    for (std::size_t i = 0; i < h.permissions.size(); ++i)
      perms_.push_back({h.permissions[i].id, perm_args_[i], h.permissions[i].risky});
    row_.number = static_cast<std::uint32_t>(h.harness);
    row_.id = h.id;
    row_.permissions = perms_;
    row_.model_args = model_args_;
    row_.effort_args = effort_args_;
  }
  const core::cli::Harness* row() const { return &row_; }

 private:
  static std::vector<std::string_view> view(const std::vector<std::string>& words) {
    return {words.begin(), words.end()};
  }
  std::vector<std::string_view> model_args_;
  std::vector<std::string_view> effort_args_;
  std::vector<std::vector<std::string_view>> perm_args_;
  std::vector<core::cli::HarnessPermission> perms_;
  core::cli::Harness row_{};
};

}  // namespace

UiHarness harness_of(std::int32_t number, std::string_view name,
                     const v1::HarnessProfile* profile) {
  if (number == 0) return UiHarness{};
  if (profile) {
    UiHarness h = harness_from_profile(*profile);
    h.harness = number;
    return h;
  }
  if (const core::cli::Harness* row =
          core::cli::harness_by_number(static_cast<std::uint32_t>(number)))
    return harness_record(*row);
  UiHarness h;
  h.id = name;
  h.label = name;
  return h;
}

v1::LaunchCommand launch_command_to_proto(const UiLaunchCommand& c) {
  v1::LaunchCommand out;
  out.id = c.id;
  out.name = c.name;
  out.harness = c.harness;
  out.program = c.program;
  out.args = c.args;
  for (const auto& e : c.env) out.env.push_back(v1::Env{e.name, e.value, e.hidden});
  out.permission = c.permission;
  out.model = c.model;
  out.effort = c.effort;
  out.opens_in = c.opens_in;
  return out;
}

v1::LaunchCommandEdit edit_launch_commands_record(std::string device_id, UiLaunchEdit edit) {
  v1::LaunchCommandEdit out;
  out.device_id = std::move(device_id);
  switch (edit.change.index()) {
    case 0:
      out.change.set_launch_command(launch_command_to_proto(std::get<0>(edit.change)));
      break;
    case 1:
      out.change.set_text3(std::move(std::get<1>(edit.change)));
      break;
    case 2:
      out.change.set_text4(std::move(std::get<2>(edit.change)));
      break;
    default:
      out.change.set_order(v1::Order{std::move(std::get<3>(edit.change))});
      break;
  }
  return out;
}

std::string launch_command_line(const UiHarness& harness, const UiLaunchCommand& command) {
  core::cli::LaunchRequest request;
  request.program = command.program;
  request.harness = command.harness;
  request.permission = command.permission;
  request.model = command.model;
  request.effort = command.effort;
  request.args = command.args;
  const ProfileView profile(harness);
  const std::string line = core::cli::launch_args_join(
      core::cli::launch_command_line_build(request, profile.row()).argv);
  if (command.env.empty()) return line;
  std::string out;
  for (const auto& e : command.env) {
    out += e.name;
    out += '=';
    // A hidden value (a key, a token) is never shown, not even its length.
    out += e.hidden ? "\u2022\u2022\u2022\u2022" : core::cli::shell_quote_word_alt(e.value);
    out += ' ';
  }
  return out + line;
}

namespace {

namespace ops = bridge::ops;
using bridge::BodyRegistration;

// Size modes 1 and 3 are kept; every other byte means mode 2.
std::uint8_t size_mode_of(std::uint8_t mode) { return mode == 1 || mode == 3 ? mode : 2; }

// A code point the key may carry: a Unicode scalar value other than 0.
std::optional<std::uint32_t> key_code_point(std::uint32_t cp) {
  if (cp == 0 || cp >= 0x110000 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

// The request id the client gives the action; 0 when none runs.
std::uint64_t send_agent_command(std::uint32_t session, v1::AgentAction action) {
  return with_client(
      [&](const ClientHandle& c) { return c.agent_action(session, std::move(action)); });
}

template <class Fill>
std::uint64_t agent_action(std::uint32_t session, Fill fill) {
  v1::AgentAction action;
  fill(action.action);
  return send_agent_command(session, std::move(action));
}

v1::Answer answer(std::string prompt_id, std::uint32_t option, std::string text, bool next) {
  v1::Answer a;
  a.prompt_id = std::move(prompt_id);
  a.option = option;
  a.text = std::move(text);
  a.next = next;
  return a;
}

const BodyRegistration<ops::open_session> open_session{
    [](std::string device_id, std::string session_id, std::uint16_t cols, std::uint16_t rows,
       bool want_control, std::uint8_t size_mode, bool agent_only) {
      return with_client([&](const ClientHandle& c) {
        return c.open_session(std::move(device_id), std::move(session_id), cols, rows,
                              size_mode_of(size_mode), want_control, agent_only);
      });
    }};

const BodyRegistration<ops::close_session> close_session{
    [](std::uint32_t session) { core_send(msg::CloseSession{session}); }};
const BodyRegistration<ops::redraw_session> redraw_session{
    [](std::uint32_t session) { core_send(msg::RedrawSession{session}); }};
const BodyRegistration<ops::resize_session> resize_session{
    [](std::uint32_t session, std::uint16_t cols, std::uint16_t rows) {
      core_send(msg::ResizeSession{session, cols, rows});
    }};
const BodyRegistration<ops::scroll_session> scroll_session{
    [](std::uint32_t session, std::uint32_t rows) {
      // A row count past the client's signed field reaches back as far as it can.
      const auto reach = static_cast<std::int32_t>(
          std::min<std::uint32_t>(rows, std::numeric_limits<std::int32_t>::max()));
      core_send(msg::ScrollSession{session, reach});
    }};
const BodyRegistration<ops::set_size_mode> set_size_mode{
    [](std::uint32_t session, std::uint8_t mode) {
      core_send(msg::SetSizeMode{size_mode_of(mode), session});
    }};
const BodyRegistration<ops::set_control> set_control{
    [](std::uint32_t session, bool take, bool polite) {
      core_send(msg::SetControl{session, take, polite});
    }};
const BodyRegistration<ops::hand_back_control> hand_back_control{
    [](std::uint32_t session) { core_send(msg::HandBackControl{session}); }};
const BodyRegistration<ops::watch_sessions> watch_sessions{[](bridge::SessionWatch mode) {
  core_send(msg::WatchSessions{static_cast<std::uint32_t>(mode)});
}};
const BodyRegistration<ops::send_input> send_input{
    [](std::uint32_t session, std::vector<std::uint8_t> bytes) {
      core_send(msg::SendInput{std::string(bytes.begin(), bytes.end()), session});
    }};
const BodyRegistration<ops::send_text> send_text{
    [](std::uint32_t session, std::string text, bool submit) {
      core_send(msg::SendText{std::move(text), session, submit});
    }};
const BodyRegistration<ops::send_key> send_key{
    [](std::uint32_t session, std::string key, std::uint8_t mods, std::string text,
       std::uint32_t codepoint, std::uint8_t action, std::uint32_t repeat) {
      core::client::KeyEvent k;
      k.key = std::move(key);
      k.mods = mods;
      k.text = std::move(text);
      k.codepoint = key_code_point(codepoint);
      k.action = action == 1 || action == 2 ? action : 0;
      core_send(msg::SendKey{std::move(k), session, repeat});
    }};

const BodyRegistration<ops::agent_send> agent_send{
    [](std::uint32_t session, std::string text, bool force) {
      return agent_action(session, [&](auto& a) {
        auto& s = a.set_send({});
        s.text = std::move(text);
        s.force = force;
      });
    }};
const BodyRegistration<ops::agent_send_images> agent_send_images{[](std::uint32_t session,
                                                                    std::string text, bool submit,
                                                                    std::vector<std::string> images,
                                                                    std::string replaces) {
  return with_client([&](const ClientHandle& c) {
    return c.send_images(session, std::move(text), std::move(images), submit, std::move(replaces));
  });
}};
const BodyRegistration<ops::agent_answer> agent_answer{
    [](std::uint32_t session, std::string prompt_id, std::uint32_t option) {
      return agent_action(
          session, [&](auto& a) { a.set_answer(answer(std::move(prompt_id), option, {}, false)); });
    }};
const BodyRegistration<ops::agent_answer_next> agent_answer_next{
    [](std::uint32_t session, std::string prompt_id) {
      return agent_action(
          session, [&](auto& a) { a.set_answer(answer(std::move(prompt_id), 0, {}, true)); });
    }};
const BodyRegistration<ops::agent_answer_text> agent_answer_text{
    [](std::uint32_t session, std::string prompt_id, std::uint32_t option, std::string text) {
      return agent_action(session, [&](auto& a) {
        a.set_answer(answer(std::move(prompt_id), option, std::move(text), false));
      });
    }};
const BodyRegistration<ops::agent_interrupt> agent_interrupt{[](std::uint32_t session) {
  return agent_action(session, [](auto& a) { a.set_interrupt(true); });
}};
const BodyRegistration<ops::agent_set_mode> agent_set_mode{
    [](std::uint32_t session, std::string mode) {
      return agent_action(session, [&](auto& a) { a.set_set_mode(std::move(mode)); });
    }};
const BodyRegistration<ops::agent_open_app> agent_open_app{[](std::uint32_t session) {
  return agent_action(session, [](auto& a) { a.set_open_app(true); });
}};
const BodyRegistration<ops::agent_withdraw> agent_withdraw{[](std::uint32_t session) {
  return agent_action(session, [](auto& a) { a.set_withdraw(true); });
}};
const BodyRegistration<ops::agent_send_queued> agent_send_queued{[](std::uint32_t session) {
  return agent_action(session, [](auto& a) { a.set_send_queued(true); });
}};
const BodyRegistration<ops::agent_panel> agent_panel{[](std::uint32_t session, std::string panel) {
  return agent_action(session, [&](auto& a) { a.set_panel(std::move(panel)); });
}};
const BodyRegistration<ops::agent_menu> agent_menu{
    [](std::uint32_t session, std::string title, std::vector<std::string> keys, std::string text) {
      return agent_action(session, [&](auto& a) {
        auto& m = a.set_menu_keys({});
        m.title = std::move(title);
        m.keys = std::move(keys);
        m.text = std::move(text);
      });
    }};
const BodyRegistration<ops::agent_list_pick> agent_list_pick{
    [](std::uint32_t session, bridge::UiListKind kind, std::uint32_t row, std::string row_title) {
      return agent_action(session, [&](auto& a) {
        auto& p = a.set_list_pick({});
        p.kind = static_cast<std::int32_t>(kind);
        p.row = row;
        p.row_title = std::move(row_title);
      });
    }};
const BodyRegistration<ops::agent_list_close> agent_list_close{
    [](std::uint32_t session, bridge::UiListKind kind, std::uint32_t typed) {
      return agent_action(session, [&](auto& a) {
        auto& c = a.set_list_close({});
        c.kind = static_cast<std::int32_t>(kind);
        c.typed = typed;
      });
    }};
const BodyRegistration<ops::agent_subscribe> agent_subscribe{[](std::uint32_t session, bool on) {
  core_send(msg::AgentSubscribe{session, on});
}};
const BodyRegistration<ops::agent_older> agent_older{
    [](std::uint32_t session, std::uint64_t before) {
      core_send(msg::AgentOlder{session, before});
    }};

const BodyRegistration<ops::open_conversation> open_conversation{
    [](std::string device_id, std::string conversation_id) {
      return with_client([&](const ClientHandle& c) {
        return c.open_conversation(std::move(device_id), std::move(conversation_id));
      });
    }};
const BodyRegistration<ops::clear_kept> clear_kept{
    [] { with_client([](const ClientHandle& c) { c.clear_kept(); }); }};
const BodyRegistration<ops::kept_bytes> kept_bytes{
    [] { return with_client([](const ClientHandle& c) { return c.kept_bytes(); }); }};

const BodyRegistration<ops::spawn_terminal> spawn_terminal{
    [](std::string device_id, std::string cwd, std::vector<std::string> command, bool mode_flag,
       std::string terminal_app, std::string project_id, std::string name, std::string note,
       std::string launch_id, std::string resume, bool no_project) {
      v1::Spawn s;
      s.cwd = std::move(cwd);
      s.command = std::move(command);
      s.mode = mode_flag ? 2 : 1;
      s.terminal_app = std::move(terminal_app);
      s.name = std::move(name);
      s.project_id = std::move(project_id);
      s.note = std::move(note);
      s.launch_id = std::move(launch_id);
      s.resume = std::move(resume);
      s.no_project = no_project;
      core_send(msg::SpawnTerminal{std::move(device_id), std::move(s)});
    }};
const BodyRegistration<ops::restore_sessions> restore_sessions{
    [](std::string device_id, std::vector<std::string> session_ids, bool forget) {
      core_send(msg::RestoreSessions{std::move(device_id), std::move(session_ids), forget});
    }};
const BodyRegistration<ops::end_session> end_session{
    [](std::string device_id, std::string session_id) {
      core_send(msg::EndSession{std::move(device_id), std::move(session_id)});
    }};
const BodyRegistration<ops::set_session_note> set_session_note{
    [](std::string device_id, std::string session_id, std::string note) {
      core_send(msg::SetSessionNote{std::move(device_id), std::move(session_id), std::move(note)});
    }};
const BodyRegistration<ops::spawn_options> spawn_options{
    [](std::string device_id) { core_send(msg::SpawnOptions{std::move(device_id)}); }};
const BodyRegistration<ops::edit_launch_commands> edit_launch_commands{
    [](std::string device_id, UiLaunchEdit edit) {
      auto record = edit_launch_commands_record({}, std::move(edit));
      core_send(msg::EditLaunchCommands{std::move(device_id), std::move(record)});
    }};

const BodyRegistration<ops::harness_of> harness_of_body{
    [](std::int32_t number) { return harness_of(number, {}); }};
const BodyRegistration<ops::known_harnesses> known_harnesses{[] {
  std::vector<UiHarness> out;
  for (std::int32_t number : {1, 2, 3}) out.push_back(harness_of(number, {}));
  return out;
}};
const BodyRegistration<ops::split_launch_args> split_launch_args{
    [](std::string line) { return core::cli::launch_args_split(line); }};
const BodyRegistration<ops::join_launch_args> join_launch_args{
    [](std::vector<std::string> words) { return core::cli::launch_args_join(words); }};
const BodyRegistration<ops::launch_command_line> launch_command_line_body{
    [](UiHarness harness, UiLaunchCommand command) {
      return launch_command_line(harness, command);
    }};

}  // namespace

}  // namespace tamba::ffi
