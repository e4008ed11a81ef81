// The sync record read straight from its text, for the well-formed object
// form the library itself writes. It only ever accepts: anything else (the
// array form, an unknown or repeated key, a wrong type) makes it give up,
// and the general reader decides, with its error texts.
#pragma once

#include <optional>
#include <string_view>

#include "tamba-core/service/service_records/records.hpp"

namespace tamba::core::service_records {

std::optional<SyncData> sync_data_read_direct(std::string_view text);

}  // namespace tamba::core::service_records
