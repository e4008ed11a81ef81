// The administration task's events as the items of the admin_start stream.
#pragma once

#include <optional>

#include "tamba-core/host/admin/admin.hpp"
#include "tamba-ffi/records/admin_events.hpp"

namespace tamba::ffi {

// None for a daemon message that the stream does not show.
std::optional<UiAdminEvent> admin_event_to_api(core::admin::AdminEvent event);

UiFeedbackMessage feedback_record_to_api(const proto::v1::FeedbackMessage& m);
UiFeedbackThread feedback_thread_to_api(const proto::v1::FeedbackThread& t);
UiFeedbackAttachment feedback_attachment_to_api(const proto::v1::FeedbackAttachment& a);

// The reason-code text of a PairProgress (1 "not_found" .. 12
// "account_mismatch"; anything else empty).
std::string_view admin_error_code_name(std::int32_t code) noexcept;

}  // namespace tamba::ffi
