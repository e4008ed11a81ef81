#include "tamba-core/host/host_util/os_error.hpp"

#include <system_error>

namespace tamba::core::host_util {

Error os_error(int code) { return Error(std::generic_category().message(code)); }

}  // namespace tamba::core::host_util
