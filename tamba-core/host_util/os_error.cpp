#include "tamba-core/host_util/os_error.hpp"

#include <system_error>

namespace tamba::core::install_detail {

Error os_error(int code) { return Error(std::generic_category().message(code)); }

}  // namespace tamba::core::install_detail
