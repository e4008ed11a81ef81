# Writes a C++ source holding the PEM bundle IN as data, into OUT.
file(READ "${IN}" pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" begins "${pem}")
list(LENGTH begins count)
if(count EQUAL 0)
  message(FATAL_ERROR "${IN} holds no certificate")
endif()
string(FIND "${pem}" ")pem\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} cannot be embedded as a raw string")
endif()
file(WRITE "${OUT}.tmp"
"// Generated from ${IN} (${count} certificates); do not edit.
#include \"tamba-crypto/roots.hpp\"

namespace tamba::crypto {

namespace {
constexpr char kPem[] = R\"pem(${pem})pem\";
}  // namespace

std::string_view builtin_roots_pem() noexcept { return {kPem, sizeof kPem - 1}; }

}  // namespace tamba::crypto
")
file(RENAME "${OUT}.tmp" "${OUT}")
