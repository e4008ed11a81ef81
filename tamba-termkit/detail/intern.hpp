// Interning of styles and link targets: cells keep a 16-bit id instead of
// the value. Id 0 is the default value. When the table is full the owner
// compacts it to the ids still in use (see State), so memory stays bounded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamba-termkit/types.hpp"

namespace tamba::termkit::detail {

struct StyleHash {
  std::size_t operator()(const Style& s) const noexcept {
    auto c = [](const StyleColor& k) {
      return (uint64_t(k.tag) << 32) | (uint64_t(k.palette) << 24) | (uint64_t(k.rgb.r) << 16) |
             (uint64_t(k.rgb.g) << 8) | k.rgb.b;
    };
    uint64_t h = c(s.fg) * 0x9E3779B97F4A7C15ull;
    h ^= c(s.bg) + 0x517cc1b727220a95ull + (h << 6) + (h >> 2);
    h ^= c(s.underline_color) + 0x2545F4914F6CDD1Dull + (h << 6) + (h >> 2);
    h ^= s.flags;
    return static_cast<std::size_t>(h);
  }
};

template <class T, class Hash = std::hash<T>>
class Interner {
 public:
  static constexpr std::size_t limit = 65535;

  Interner() { reset(); }
  void reset() {
    values_.assign(1, T{});
    index_.clear();
    index_.emplace(T{}, 0);
    recent_.fill(0);
  }
  // Id of the value; 0 when the table is full (the owner compacts then).
  uint16_t intern(const T& v) {
    // Programs switch among a few styles: a small direct-mapped table of
    // recent ids answers most lookups without the map.
    uint16_t& recent = recent_[Hash{}(v) % recent_.size()];
    if (values_[recent] == v) return recent;
    auto it = index_.find(v);
    if (it != index_.end()) return recent = it->second;
    if (values_.size() >= limit) return 0;
    auto id = static_cast<uint16_t>(values_.size());
    values_.push_back(v);
    index_.emplace(v, id);
    return recent = id;
  }
  bool full() const { return values_.size() >= limit; }
  const T& get(uint16_t id) const { return id < values_.size() ? values_[id] : values_[0]; }
  std::size_t size() const { return values_.size(); }

  // Keeps only the ids marked used; `remap` maps old ids to new ones.
  void compact(const std::vector<bool>& used, std::vector<uint16_t>& remap) {
    std::vector<T> old;
    old.swap(values_);
    reset();
    remap.assign(old.size(), 0);
    for (std::size_t i = 1; i < old.size(); ++i)
      if (i < used.size() && used[i]) remap[i] = intern(old[i]);
  }

 private:
  std::vector<T> values_;
  std::unordered_map<T, uint16_t, Hash> index_;
  std::array<uint16_t, 64> recent_{};  // ids into values_; 0 is always valid
};

}  // namespace tamba::termkit::detail
