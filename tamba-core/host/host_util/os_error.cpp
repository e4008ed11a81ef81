#include "tamba-core/host/host_util/os_error.hpp"

#include <system_error>

namespace tamba::core {
inline namespace host_util {
namespace install_detail {

Error os_error(int code) { return Error(std::generic_category().message(code)); }

}  // namespace install_detail
}  // namespace host_util
}  // namespace tamba::core
