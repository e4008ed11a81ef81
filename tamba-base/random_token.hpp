// Tokens that must not be guessed, drawn from the kernel's generator.
#pragma once

#include <cstddef>
#include <string>

namespace tamba {

// n random bytes from the operating system's generator, in RFC 4648
// base32 (upper case, no padding): 16 bytes give 26 characters.
std::string random_token(std::size_t n);

}  // namespace tamba
