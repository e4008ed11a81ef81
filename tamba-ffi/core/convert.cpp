/*
 * Translates the core's client events and v1 records into the Ui records and UiCoreEvent values
 * that the user interface receives. core_event_to_api visits the event variant and hands most
 * alternatives to a `convert` overload chosen by type; the overloads fill an event directly or go
 * through the record converters and `*_event` functions further down, which other code can call as
 * well. Nothing here keeps state between calls. Session conversion depends on the current time, so
 * `now` is passed down from the entry point instead of being read for each record.
 */
#include "tamba-ffi/core/convert.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "tamba-base/text.hpp"
#include "tamba-base/wall_clock.hpp"
#include "tamba-core/session/view/frame.hpp"
#include "tamba-ffi/api/remote_convert.hpp"
#include "tamba-ffi/api/session_ops.hpp"
#include "tamba-ffi/records/derive.hpp"
#include "tamba-ffi/records/session_runs.hpp"

namespace tamba::ffi {

namespace client = core::client;
namespace ev = core_event;

namespace {

// A session this young (ms) may not have named its agent yet.
constexpr std::uint64_t kYoungSessionMs = 20'000;
// Antigravity's Gemini models report no window; theirs is this long.
constexpr std::int64_t kGeminiWindow = 1'048'576;

// Short local name for the saturating step from the core's unsigned 64-bit values to the signed
// ones in the records.
std::int64_t i64(std::uint64_t v) { return saturate_i64(v); }

// The suffix must be given in lower case, since only the tail of `s` is lowered. The size test has
// to come first, because the subtraction in substr would wrap for a string shorter than the
// suffix.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

UiModelOption model_of(const v1::ModelOption& m) {
  return UiModelOption{m.id, m.name, m.efforts, m.description};
}
UiHarnessModels models_of(const v1::HarnessModels& m) {
  return UiHarnessModels{m.harness, each<UiModelOption>(m.models, model_of)};
}
UiOption option_of(const v1::Option& o) {
  return UiOption{o.index, o.label, o.selected, o.description, o.checked};
}
UiPair pair_of(const v1::Pair& p) { return UiPair{p.label, p.value}; }
UiShare share_of(const v1::Share& s) { return UiShare{s.percent, s.text}; }

// Fields are matched to the record by position alone. When the record's order changes, this list
// must change with it, as neighbours of the same type would swap without a compile error. The last
// field starts unset and is filled below when the prompt carries a question set, so its absence
// stays distinguishable from an empty one.
UiApprovalPrompt prompt_of(const v1::ApprovalPrompt& p) {
  UiApprovalPrompt out{p.id,
                       p.title,
                       p.question,
                       p.body,
                       each<UiOption>(p.options, option_of),
                       p.tool,
                       std::string(tool_kind_name(p.action)),
                       p.target,
                       p.detail,
                       std::nullopt};
  if (p.ask) {
    const auto& a = *p.ask;
    out.ask = UiAsk{a.header,
                    a.number,
                    a.count,
                    a.multi,
                    a.other,
                    a.chat,
                    a.review,
                    each<UiPair>(a.answers, [](const v1::Answered& x) {
                      return UiPair{x.question, x.answer};
                    })};
  }
  return out;
}

// The harness number comes from the enclosing status and serves only to choose the fallback
// window.
UiAgentUsage usage_of(const v1::AgentUsage& u, std::int32_t harness) {
  std::int64_t window = i64(u.context_window);
  // All three conditions must hold before the fallback applies. With harness 3, a model starting
  // with "Gemini" in any letter case and a window of 0, the result is 1,048,576; a reported window
  // of 200,000 is kept, and a window of 0 from another harness stays 0.
  if (window == 0 && harness == 3 && ascii_lower(u.model).starts_with("gemini"))
    window = kGeminiWindow;
  return UiAgentUsage{u.model, i64(u.context_tokens), window,
                      each<UiUsageLimit>(u.limits,
                                         [](const v1::AgentUsage_Limit& l) {
                                           return UiUsageLimit{
                                               static_cast<std::int32_t>(l.window_minutes),
                                               static_cast<double>(l.used_percent),
                                               i64(l.resets_at)};
                                         }),
                      u.effort};
}

// The list's kind and the shape of a row are mapped by helper functions; the other fields are
// carried over as they came.
UiOpenList list_of(const v1::OpenList& l) {
  return UiOpenList{open_list_kind(l.kind),
                    l.title,
                    each<UiRow>(l.rows,
                                [](const v1::Row& r) {
                                  return UiRow{r.title,  r.detail,           r.current,
                                               r.number, row_shape(r.shape), r.count};
                                }),
                    l.cursor,
                    l.about,
                    l.quote,
                    l.section,
                    l.page_from,
                    l.page_to,
                    l.page_of,
                    l.searching};
}

UiPanelSection section_of(const v1::PanelSection& s) {
  namespace ps = panel_section;
  using Case = v1::PanelSection::Section::Case;
  const auto& x = s.section;
  // The accessor used in a branch has to belong to the case just tested, because its result is
  // dereferenced without a further check. To add a section kind, add both a case here and a record
  // in panel_section.
  switch (x.which()) {
    case Case::kFigures:
      return {ps::Figures{each<UiPair>(x.figures()->pairs, pair_of)}};
    case Case::kRows:
      return {ps::Rows{x.rows()->title, each<UiPair>(x.rows()->rows, pair_of)}};
    case Case::kTiles:
      return {ps::Tiles{each<UiPair>(x.tiles()->tiles, pair_of), x.tiles()->tokens}};
    case Case::kShares:
      return {ps::Shares{x.shares()->title, x.shares()->notes,
                         each<UiShare>(x.shares()->rows, share_of)}};
    case Case::kMeter:
      return {ps::Meter{x.meter()->title, each<UiShare>(x.meter()->rows, share_of)}};
    case Case::kLoops:
      return {ps::Loops{each<UiLoop>(x.loops()->rows, [](const v1::Loop& l) {
        return UiLoop{l.name, l.runs, l.tokens, l.last};
      })}};
    case Case::kHeatmap:
      return {ps::Heatmap{x.heatmap()->rows}};
    case Case::kWords:
      return {ps::Words{x.words()->title, x.words()->lines}};
    case Case::kLimits:
      return {ps::Limits{each<UiLimit>(x.limits()->limits, [](const v1::Limits_Limit& l) {
        return UiLimit{l.label, l.percent, l.resets, i64(l.resets_at_ms)};
      })}};
    // Also reached by an unset section and by kinds not listed above, so the panel keeps an entry
    // for them instead of failing as a whole.
    default:
      return {ps::Limits{}};  // an empty section shows nothing
  }
}

UiLaunchCommand launch_command_of(const v1::LaunchCommand& c) {
  return UiLaunchCommand{c.id,
                         c.name,
                         c.harness,
                         c.program,
                         c.args,
                         each<UiLaunchEnv>(c.env,
                                           [](const v1::Env& e) {
                                             return UiLaunchEnv{e.name, e.value, e.hidden};
                                           }),
                         c.permission,
                         c.model,
                         c.effort,
                         c.opens_in,
                         c.preset,
                         c.changed,
                         c.installed};
}

UiSession session_at(const v1::SessionInfo& s, std::uint64_t now) { return session_to_api(s, now); }

// The lambda captures a single `now`, so the sessions of one list are all aged against the same
// moment.
std::vector<UiSession> sessions_of(const std::vector<v1::SessionInfo>& list, std::uint64_t now) {
  return each<UiSession>(list, [now](const v1::SessionInfo& s) { return session_at(s, now); });
}

// The `convert` overloads take their event by value and own it, which is why they can move strings
// out of it. A field must be read or tested before it is moved from.
UiCoreEvent convert(client::event::ErrorText e) {
  return {ev::ClientError{std::move(e.device_id), std::move(e.text)}};
}
// Server changes and server notices share the record Event11; the factory function called here, or
// in the notice overload below, decides which of the two it represents.
UiCoreEvent convert(client::event::ServerChanged e) {
  return {ev::Event11::server_changed(std::move(e.url), std::move(e.access))};
}
UiCoreEvent convert(client::event::ServerStatusEv e) {
  return {ev::ServerState{e.status.connected, std::move(e.status.problem_code),
                          std::move(e.status.problem_message)}};
}
UiCoreEvent convert(client::event::Peers e) {
  return {ev::Computers{each<UiComputer>(e.peers, computer_to_api)}};
}
// This client event supplies a device and its sessions only. The remaining arguments say not
// paused, no second list, no battery reading and not on power, so that the event still goes
// through the same builder as the fuller form.
UiCoreEvent convert(client::event::SessionListEv e) {
  return sessions_event(e.device_id, e.sessions, false, {}, std::nullopt, false, tamba::now_ms());
}
UiCoreEvent convert(client::event::RestoreResult e) {
  return {ev::RestoreResult{std::move(e.device_id), std::move(e.started), std::move(e.error),
                            std::move(e.code)}};
}
// Just the state and its two texts are filled; the four fields after them are left empty.
UiCoreEvent convert(client::event::PairingState e) {
  return {ev::Pairing{std::string(pairing_state_text(e.state)),
                      std::move(e.first),
                      std::move(e.second),
                      {},
                      {},
                      {},
                      {}}};
}
// `row` is whatever number the caller wants in the record's row field: an index for screen and
// region rows, a prompt mark for history rows. A run without a link gets an empty link text.
UiScreenRow screen_row(std::uint16_t row, const term::Runs& runs, bool wrapped) {
  UiScreenRow out{row, {}, wrapped};
  out.spans.reserve(runs.size());
  for (const auto& r : runs) {
    out.spans.push_back(UiScreenSpan{r.column, r.width, r.text, r.fg, r.bg, r.flags, r.underline,
                                     r.underline_color, r.link.value_or("")});
  }
  return out;
}

// The view frame in the columns of the screen record.
UiScreen screen_of(const core::view::ViewFrame& f) {
  // The frame is taken by const reference and copied from, never moved, so its holder can go on
  // using it.
  UiScreen s;
  s.rows = f.rows;
  s.columns = f.columns;
  s.full = f.full;
  for (const auto& r : f.changed_rows)
    s.changed_rows.push_back(screen_row(r.index, r.row.runs, r.wrapped));
  s.cursor_column = f.cursor_column;
  s.cursor_row = f.cursor_row;
  s.cursor_hidden = f.cursor_hidden;
  s.cursor_shape = f.cursor_shape;
  s.cursor_blink = f.cursor_blink;
  s.notified = f.notified;
  s.pointer_shape = f.pointer_shape;
  s.title = f.title;
  // No clipboard request and an empty one look the same in the record: both give an empty text.
  s.clipboard = f.clipboard.value_or("");
  s.scrollback_rows = f.scrollback_rows;
  s.history_in_view = f.history_in_view;
  s.alternate = f.alternate;
  s.application_cursor_keys = f.application_cursor_keys;
  s.bracketed_paste = f.bracketed_paste;
  s.mouse_reporting = f.mouse_reporting;
  s.region_top = f.region_top;
  s.region_bottom = f.region_bottom;
  s.region_count = f.region_count;
  // A history row carries its prompt mark (0 none, 1 prompt, 2 continuation)
  // where a screen row has its index: the list's order is its position.
  for (const auto& h : f.history_rows) {
    // A history row without runs still adds a row with no spans. Skipping it would shift the rows
    // after it, as their place in the list is their only position.
    s.history_rows.push_back(screen_row(h.prompt, h.runs ? *h.runs : term::Runs{}, false));
  }
  s.history_reset = f.history_reset;
  for (const auto& [index, runs] : f.changed_region_rows) {
    // Region rows do carry their index, so their order in the list does not matter. A row with
    // null runs is sent with that index and no spans, which tells it apart from a row that did not
    // change.
    s.changed_region_rows.push_back(screen_row(index, runs ? *runs : term::Runs{}, false));
  }
  return s;
}

UiCoreEvent convert(client::event::SessionRemoved e) {
  return {ev::ViewEnded{e.session, std::move(e.reason)}};
}
UiCoreEvent convert(client::event::SessionState e) {
  ev::ViewState v;
  v.session = e.session;
  v.live = e.live;
  v.you_control = e.you_control;
  v.controller_name = std::move(e.controller_name);
  // The computer sent the kind as a signed number; it goes back as it came.
  v.controller_kind = static_cast<std::int32_t>(e.controller_kind);
  v.rows = e.rows;
  v.cols = e.cols;
  // The count is capped before it is narrowed: 4,294,967,296 unacknowledged inputs become
  // 4,294,967,295, where a plain cast would wrap to 0 and report that nothing is pending.
  v.pending_inputs = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(e.unacked, std::numeric_limits<std::uint32_t>::max()));
  // The view derived both flags from the computer's size code and its own size mode.
  v.own_size = e.size_forced;
  v.host_sized = e.size_set_elsewhere;
  v.local_active = e.local_active;
  return {std::move(v)};
}
UiCoreEvent convert(client::event::InputRejected e) { return {ev::InputRejected{e.session}}; }
UiCoreEvent convert(client::event::SpawnResult e) {
  return {ev::SpawnResult{std::move(e.device_id), std::move(e.session_id), std::move(e.error),
                          std::move(e.code)}};
}
UiCoreEvent convert(client::event::SpawnOptionsEv e) {
  return {ev::SpawnOptions{std::move(e.device_id), spawn_options_to_api(e.options)}};
}
UiCoreEvent convert(client::event::AgentActionResult e) {
  // Stays unset when the result has no panel, which differs from a panel without sections.
  std::optional<UiCommandPanel> panel;
  if (e.result.panel) panel = panel_to_api(*e.result.panel);
  return {ev::AgentActionResult{e.session, e.request_id,
                                std::string(action_outcome_text(e.result.outcome)),
                                std::move(e.result.message), std::move(panel)}};
}
UiCoreEvent convert(client::event::WakeStateEv e) { return {ev::Wake{wake_to_api(e.state)}}; }
UiCoreEvent convert(client::event::KnownProjects e) {
  return {
      ev::Projects{std::move(e.device_id), each<UiProject>(e.projects, project_to_api), e.live}};
}
UiCoreEvent convert(client::event::ProjectResult e) {
  // A result without a project, for instance one that carries an error, leaves this unset; the
  // request id lets the receiver match either outcome to its request.
  std::optional<UiProject> project;
  if (e.project) project = project_to_api(*e.project);
  return {ev::ProjectResult{std::move(e.device_id), e.request_id, std::move(project),
                            std::move(e.error), std::move(e.code)}};
}
UiCoreEvent convert(client::event::AccountState e) { return account_event(e.status); }
UiCoreEvent convert(client::event::ConversationEvents e) {
  return agent_events_event(e.session, e.events, e.from_cache);
}
UiCoreEvent convert(client::event::KeptConversations e) {
  return kept_sessions_event(e.device_id, e.sessions, tamba::now_ms());
}
UiCoreEvent convert(client::event::UpdateProgressEv e) {
  // The event holds the device id beside the progress record, while the shared builder reads it
  // from inside the record. It is therefore moved in first, replacing any id the record had.
  e.progress.device_id = std::move(e.device_id);
  return update_progress_event(e.progress);
}
UiCoreEvent convert(client::event::ServerNotice e) {
  // The kind is compared before either return moves it away. A "feedback" notice becomes a
  // feedback push with its kind set and the other fields empty or zero; all other kinds travel as
  // plain notices with their text.
  if (e.kind == "feedback") return feedback_event(UiFeedbackPush{std::move(e.kind), {}, {}, 0, {}});
  return {ev::Event11::notice(std::move(e.kind), std::move(e.text))};
}

}  // namespace

// Never fails: an id that matches no known command yields a record with the id as its label and
// the other fields at their defaults. A list of ids converted with this function therefore keeps
// entries for unknown ones.
UiHarness harness_of_id(const std::string& id) {
  if (const core::cli::Harness* t = core::cli::harness_by_command(id)) return harness_record(*t);
  UiHarness h;
  h.id = id;
  h.label = id;
  return h;
}

std::optional<UiHarness> guess_harness(const v1::SessionInfo& s, std::uint64_t now) {
  // A guess is made only for a running session whose harness is not known; a harness number other
  // than 0 or an end time stops it here.
  if (s.harness != 0 || s.ended_at_ms != 0) return std::nullopt;
  // A start time ahead of `now`, as when two clocks disagree, counts as age 0. Without the test
  // the unsigned subtraction would wrap to a huge age.
  const std::uint64_t age = now > s.started_at_ms ? now - s.started_at_ms : 0;
  // A start time of 0 is never young. For a start at 1,000,000, the session is young at 1,019,999
  // (age 19,999) and no longer at 1,020,000, since the limit itself is excluded.
  const bool young = s.started_at_ms > 0 && age < kYoungSessionMs;
  // Once a session is past the young age, a program name without a harness number is taken as the
  // answer that no agent runs. With an empty program name the guess goes on at any age.
  if (!s.program.empty() && !young) return std::nullopt;
  // The launch id is tried before the command line, so it wins when the two would name different
  // harnesses.
  if (const core::cli::Harness* t = core::cli::harness_by_id(s.launch_id))
    return harness_record(*t);
  if (s.argv.empty()) return std::nullopt;
  std::string first = s.argv.front();
  // At most one suffix is removed, and its letter case does not matter: "tool.CMD" becomes "tool",
  // while "tool.cmd.exe" becomes "tool.cmd" because of the break. The rest of the name keeps its
  // case.
  for (std::string_view suffix : {".exe", ".cmd"}) {
    if (ends_with_ci(first, suffix)) {
      first.resize(first.size() - suffix.size());
      break;
    }
  }
  if (const core::cli::Harness* t = core::cli::harness_by_command(first)) return harness_record(*t);
  return std::nullopt;
}

// Optional parts of the status are copied only when present; otherwise the matching fields keep
// the defaults of a fresh record. No status at all gives nullopt, not an empty record.
std::optional<UiAgentStatus> agent_status_to_api(const std::optional<v1::AgentStatus>& status) {
  if (!status) return std::nullopt;
  const auto& a = *status;
  UiAgentStatus out;
  out.harness = a.harness;
  out.state = std::string(agent_state_text(a.state));
  out.since_ms = i64(a.since_ms);
  out.mode = a.mode;
  out.log_available = a.log_available;
  out.title = a.title;
  if (a.prompt) out.prompt = prompt_of(*a.prompt);
  out.draft = a.draft;
  if (a.usage) out.usage = usage_of(*a.usage, a.harness);
  if (a.progress) {
    out.progress_done = a.progress->done;
    out.progress_total = a.progress->total;
    out.progress_current = a.progress->current;
  }
  out.models = each<UiModelOption>(a.models, model_of);
  // An empty queue is not assigned, so the field keeps its default just as when nothing was ever
  // queued.
  if (!a.queued.empty()) out.queued = a.queued;
  if (a.background) {
    out.background_calls = a.background->calls;
    out.background_commands = a.background->commands;
  }
  if (a.compacting) {
    out.compacting_since_ms = i64(a.compacting->since_ms);
    out.compacting_command = a.compacting->command;
  }
  out.modal = a.modal;
  if (a.list) out.list = list_of(*a.list);
  return out;
}

UiSession session_to_api(const v1::SessionInfo& s, std::uint64_t now) {
  UiSession out;
  // Runs first on the fresh record, so the assignments below have the last word on any field that
  // both write.
  copy_session_runs(s, out);
  out.viewed_ms = i64(s.viewed_ms);
  out.own_folder = s.own_folder;
  // The helper takes the profile as a pointer, null when the session has none. It points into `s`,
  // which outlives the call.
  out.harness =
      harness_of(s.harness, s.harness_label, s.harness_profile ? &*s.harness_profile : nullptr);
  out.agent_status = agent_status_to_api(s.agent_status);
  set_session_features(out, s.features);
  out.app_link = s.app_link;
  out.app_can_open = s.app_can_open;
  if (s.git) out.git = UiSessionGit{s.git->worktree, s.git->branch, s.git->head, s.git->main};
  out.launch_id = s.launch_id;
  out.opens_in = s.opens_in;
  // The setter is called even without a notice, so the record's notice fields for that case are
  // decided in one place. Progress below follows the same pattern.
  std::optional<TermNoticeReading> notice;
  if (s.notice) notice = TermNoticeReading{s.notice->at_ms, s.notice->title, s.notice->body};
  set_session_notice(out, std::move(notice));
  std::optional<TermProgressReading> progress;
  if (s.progress) progress = TermProgressReading{s.progress->state, s.progress->percent};
  set_session_progress(out, progress);
  // Kept apart from `harness`, which reflects what the session itself reported. The guess is unset
  // whenever that number is not 0, so the two do not compete.
  out.detected_harness = guess_harness(s, now);
  return out;
}

// Flattens the different event kinds into one record with numbered text and flag fields. What
// text1 or flag1 means depends on `kind`, so a change to a branch must be matched by the reader of
// that kind. For a tool call and a tool result alike, text1 holds the id.
UiAgentEvent agent_event_to_api(const v1::AgentEvent& e) {
  using Case = v1::AgentEvent::Kind::Case;
  UiAgentEvent out;
  out.seq = e.seq;
  out.at_ms = i64(e.at_ms);
  const auto& k = e.kind;
  switch (k.which()) {
    case Case::kAgentMessage: {
      const auto& m = *k.agent_message();
      // Role 1 is the user; any other value, 0 included, counts as the assistant.
      out.kind = m.role == 1 ? "user" : "assistant";
      out.text1 = m.text;
      out.text2 = m.id;
      out.images = m.images;
      break;
    }
    case Case::kAgentToolCall: {
      const auto& c = *k.agent_tool_call();
      // The same flag picks the kind and is repeated in flag1, so "shell" comes with flag1 true
      // and "tool_call" with flag1 false.
      out.kind = c.by_person ? "shell" : "tool_call";
      out.text1 = c.id;
      out.text2 = c.tool;
      out.text3 = std::string(tool_kind_name(c.action));
      out.text4 = c.target;
      out.text5 = c.detail;
      out.text6 = c.description;
      out.flag1 = c.by_person;
      break;
    }
    case Case::kAgentToolResult: {
      const auto& r = *k.agent_tool_result();
      out.kind = "tool_result";
      out.text1 = r.id;
      out.text2 = r.detail;
      // flag1 means an error here, unlike in a tool call, and flag2 marks a background run.
      out.flag1 = r.error;
      out.lines = r.lines;
      out.added = r.added;
      out.removed = r.removed;
      out.exit_code = r.exit_code;
      out.flag2 = r.background;
      break;
    }
    case Case::kAgentPlan:
      out.kind = "plan";
      // A plan step travels as a pair: its text as the label and the name of its state as the
      // value.
      for (const auto& item : k.agent_plan()->items)
        out.plan.push_back(UiPair{item.text, std::string(plan_state_text(item.state))});
      break;
    case Case::kAgentNotice: {
      const auto& n = *k.agent_notice();
      out.kind = "notice";
      out.text1 = n.text;
      out.text2 = std::string(notice_kind_text(n.kind));
      out.text3 = n.message_id;
      break;
    }
    default:
      // An unset or unlisted kind keeps its sequence number and time, while `kind` stays at its
      // default. The event is still delivered, so the batch does not lose an entry.
      break;
  }
  return out;
}

// Filled by position, like the other records built in one expression. The computer's kind crosses
// as a number, its status as a text.
UiComputer computer_to_api(const client::PeerStatus& p) {
  return UiComputer{p.device_id,
                    p.name,
                    static_cast<std::int32_t>(p.kind),
                    p.fingerprint,
                    std::string(computer_status_text(p.status)),
                    p.path,
                    p.address,
                    p.paired_at_ms,
                    p.last_seen_ms,
                    p.third,
                    p.rtt_ms,
                    p.features,
                    p.presence,
                    p.platform,
                    p.edition,
                    p.manual_addrs,
                    p.app_version};
}

UiSpawnOptions spawn_options_to_api(const v1::SpawnOptions& o) {
  UiSpawnOptions out;
  copy_spawn_option_runs(o, out);
  out.no_project = o.no_project;
  out.no_project_dir = o.no_project_dir;
  // The options name harnesses by id alone; each id is expanded here to a full record.
  out.harnesses = each<UiHarness>(o.harnesses, harness_of_id);
  out.shells = each<UiShell>(o.shells, [](const v1::Shell& s) {
    return UiShell{s.id, s.name, s.command};
  });
  out.launch_commands = each<UiLaunchCommand>(o.launch_commands, launch_command_of);
  out.models = each<UiHarnessModels>(o.models, models_of);
  // The spawn options list profiles without a harness number.
  out.harness_profiles = each<UiHarness>(o.harness_profiles, harness_from_profile);
  out.error = o.error;
  out.error_code = o.error_code;
  return out;
}

UiProject project_to_api(const v1::Project& p) {
  return UiProject{p.id,
                   p.name,
                   p.path,
                   p.device_id,
                   i64(p.created_at_ms),
                   p.sort_order,
                   p.missing,
                   each<UiWorktree>(p.worktrees, [](const v1::Worktree& w) {
                     return UiWorktree{w.path,    w.branch,   w.head,    w.upstream,
                                       w.ahead,   w.behind,   w.changed, w.conflicts,
                                       w.merging, w.rebasing, w.main};
                   })};
}

UiCommandPanel panel_to_api(const v1::CommandPanel& p) {
  return UiCommandPanel{each<UiPanelSection>(p.sections, section_of),
                        std::string(panel_note_text(p.note)), p.loading, p.closed};
}

UiWake wake_to_api(const core::wake::WakeState& w) {
  return UiWake{w.device_id, w.can_wake,  w.state,        w.tried,
                w.detail,    w.wifi_only, w.network_wake, w.deadline_ms};
}

UiCoreEvent transfer_event(const core::transfer::TransferInfo& t) {
  return {ev::Transfer{transfer_to_api(t)}};
}

// The order is set after conversion, on the finished records, so callers may pass the list in any
// order.
UiCoreEvent forwards_event(const std::vector<core::forward::ForwardInfo>& list) {
  auto out = each<UiForward>(list, forward_to_api);
  sort_forwards(out);
  return {ev::Forwards{std::move(out)}};
}

// The reset, more and older flags are passed through untouched: merging batches is left to the
// receiver. `cached` comes from the caller because the batch itself does not say where it was
// read. A batch without a status gives an event without one.
UiCoreEvent agent_events_event(std::uint32_t session, const v1::AgentEvents& batch, bool cached) {
  return {ev::AgentEvents{session, batch.reset, batch.more, batch.older, cached,
                          each<UiAgentEvent>(batch.events, agent_event_to_api),
                          agent_status_to_api(batch.status)}};
}

UiCoreEvent kept_sessions_event(const std::string& device_id,
                                const std::vector<v1::SessionInfo>& sessions, std::uint64_t now) {
  return {ev::KeptSessions{device_id, sessions_of(sessions, now)}};
}

UiCoreEvent account_event(const core::client_account::AccountStatus& a) {
  UiAccount out;
  out.signed_in = a.signed_in;
  out.email = a.email;
  // The names differ on purpose of the two records: the field account_id is filled from the
  // client's link code.
  out.account_id = a.link_code;
  out.code_sent_to = a.code_sent_to;
  out.sync_state = a.sync_state;
  out.devices = each<UiAccountDevice>(a.devices, [](const core::service_records::AccountDevice& d) {
    // The client keeps last-seen times in whole seconds.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
    // Seconds become milliseconds: 1,700,000,000 gives 1,700,000,000,000. Above
    // 9,223,372,036,854,775 seconds the product would overflow a signed 64-bit number, which is
    // undefined, so the value is held at that limit times 1000.
    const std::int64_t ms = d.last_seen_at > kMax ? kMax * 1000 : d.last_seen_at * 1000;
    return UiAccountDevice{
        d.id, d.name, static_cast<std::int32_t>(d.kind), d.platform, d.model, ms, d.online, d.me};
  });
  out.requests =
      each<UiAccountRequest>(a.key_requests, [](const core::client_account::KeyRequestShown& r) {
        return UiAccountRequest{r.id, 0, r.name};
      });
  out.busy = a.busy;
  out.error = a.error;
  out.error_code = a.error_code;
  out.has_password = a.has_password;
  out.check_email = a.check_email;
  out.check_exists = a.check_exists;
  out.check_has_password = a.check_has_password;
  out.done = a.done;
  return {ev::Account{std::move(out)}};
}

UiCoreEvent update_progress_event(const v1::UpdateProgress& u) {
  return {ev::UpdateProgress{UiUpdateProgress{u.device_id, u.phase, u.version, i64(u.received),
                                              i64(u.total), i64(u.bytes_per_sec), u.restart_in_secs,
                                              u.reconnecting, u.error_code, u.error}}};
}

// Takes the record by value so that a caller can move it in without a copy; voice_event does the
// same.
UiCoreEvent feedback_event(UiFeedbackPush push) { return {ev::FeedbackPush{std::move(push)}}; }

UiCoreEvent voice_event(UiVoiceSession session) { return {ev::VoiceSession{std::move(session)}}; }

UiCoreEvent sessions_event(const std::string& device_id,
                           const std::vector<v1::SessionInfo>& sessions, bool paused,
                           const std::vector<v1::SessionInfo>& more,
                           std::optional<std::uint32_t> battery, bool on_power, std::uint64_t now) {
  // `on_power` counts only together with a battery level. Without one the reading stays empty, and
  // battery_fields derives both fields from that.
  std::optional<BatteryReading> reading;
  if (battery) reading = BatteryReading{*battery, on_power};
  const auto [percent, power] = battery_fields(reading);
  // Both session lists are converted with the same `now`.
  return {ev::Sessions{device_id, sessions_of(sessions, now), paused, sessions_of(more, now),
                       percent, power}};
}

// Gives nullopt when the event has nothing to send on; the caller must then skip it. The event is
// taken by value and moved into the visit, so its strings can be moved on into the record.
std::optional<UiCoreEvent> core_event_to_api(client::ClientEvent event) {
  return std::visit(
      [](auto&& e) -> std::optional<UiCoreEvent> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, client::event::ViewUpdate>) {
          // Without a frame there is nothing to draw.
          if (!e.frame) return std::nullopt;
          return UiCoreEvent{ev::Screen{e.session, screen_of(*e.frame)}};
        } else if constexpr (std::is_same_v<T, client::event::SessionNotice>) {
          // A view's terminal notice reaches the user interface inside its session record.
          return std::nullopt;
        } else {
          // Overload resolution picks the converter at compile time. A new event alternative
          // therefore needs its own `convert` overload or a branch above, or this line does not
          // build.
          return convert(std::move(e));
        }
      },
      std::move(event));
}

}  // namespace tamba::ffi
