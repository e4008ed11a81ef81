// Round-trip tool driven by differential.py: each input line is
// "<full message name> <hex bytes>" ("-" for no bytes); each output line is
// "ok <hex>" ("ok -" for no bytes) or "err <text>".

#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "message_table.hpp"

namespace {

using tamba::proto::schema_test::all_messages;
using tamba::proto::schema_test::Entry;

bool from_hex(std::string_view hex, std::vector<uint8_t>& out) {
  if (hex == "-") return true;
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return "-";
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

}  // namespace

int main() {
  std::unordered_map<std::string_view, const Entry*> by_name;
  for (const auto& e : all_messages()) by_name.emplace(e.name, &e);

  std::string line;
  while (std::getline(std::cin, line)) {
    auto space = line.find(' ');
    if (space == std::string::npos) {
      std::cout << "err bad request line\n";
      continue;
    }
    auto it = by_name.find(std::string_view(line).substr(0, space));
    std::vector<uint8_t> input;
    if (it == by_name.end()) {
      std::cout << "err unknown message\n";
    } else if (!from_hex(std::string_view(line).substr(space + 1), input)) {
      std::cout << "err bad hex\n";
    } else {
      auto out = it->second->run(input);
      if (out.ok)
        std::cout << "ok " << to_hex(out.bytes) << '\n';
      else
        std::cout << "err " << out.text << '\n';
    }
  }
  return 0;
}
