// Client events into the items of the core_events stream, and the record
// conversions they share with the operation bodies. Each client event
// becomes one API event; numbers outside their tables take the fallback
// named beside them, so no conversion fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamba-core/engine/client/events.hpp"
#include "tamba-core/engine/client_account/account_result.hpp"
#include "tamba-core/host/cli/harness.hpp"
#include "tamba-core/session/forward/table.hpp"
#include "tamba-core/session/transfer/table.hpp"
#include "tamba-ffi/records/core_events.hpp"

namespace tamba::ffi {

namespace v1 = proto::v1;

// One client event as its API event; none for a view update that carries
// no frame.
std::optional<UiCoreEvent> core_event_to_api(core::client::ClientEvent event);

// A harness id looked up by the table's aliases; unknown ids give a record
// whose id and label are the id.
UiHarness harness_of_id(const std::string& id);

// A session as the user interface shows it; `now_ms` decides whether a
// session without a harness is young enough for a guess.
UiSession session_to_api(const v1::SessionInfo& s, std::uint64_t now_ms);
// The harness a session without one most likely runs, or none.
std::optional<UiHarness> guess_harness(const v1::SessionInfo& s, std::uint64_t now_ms);
std::optional<UiAgentStatus> agent_status_to_api(const std::optional<v1::AgentStatus>& status);
UiAgentEvent agent_event_to_api(const v1::AgentEvent& e);
UiComputer computer_to_api(const core::client::PeerStatus& p);
UiSpawnOptions spawn_options_to_api(const v1::SpawnOptions& o);
UiProject project_to_api(const v1::Project& p);
UiCommandPanel panel_to_api(const v1::CommandPanel& p);
UiWake wake_to_api(const core::wake::WakeState& w);

// The events the engine's own tables and tasks raise.
UiCoreEvent transfer_event(const core::transfer::TransferInfo& t);
UiCoreEvent forwards_event(const std::vector<core::forward::ForwardInfo>& list);
UiCoreEvent agent_events_event(std::uint32_t session, const v1::AgentEvents& batch, bool cached);
UiCoreEvent kept_sessions_event(const std::string& device_id,
                                const std::vector<v1::SessionInfo>& sessions, std::uint64_t now_ms);
UiCoreEvent account_event(const core::client_account::AccountStatus& a);
UiCoreEvent update_progress_event(const v1::UpdateProgress& u);
UiCoreEvent feedback_event(UiFeedbackPush push);
UiCoreEvent voice_event(UiVoiceSession session);
// A computer's session list, its pause flag and battery (percent capped at
// 100; none gives -1 and not on power).
UiCoreEvent sessions_event(const std::string& device_id,
                           const std::vector<v1::SessionInfo>& sessions, bool paused,
                           const std::vector<v1::SessionInfo>& more,
                           std::optional<std::uint32_t> battery, bool on_power,
                           std::uint64_t now_ms);

}  // namespace tamba::ffi
