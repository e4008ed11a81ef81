// The operations the built library registers no body for. The list may
// only shrink: an operation without a body that is not on it fails. Listed
// operations that have a body by now are named, to be taken off.
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>

#include "tamba-ffi/bridge/bodies.hpp"

namespace tamba::ffi::bridge {
namespace {

const std::set<std::string> kStillWithoutBody = {
#include "api_core/without_body.inc"
};

TEST(ApiBodies, OnlyTheListedOperationsLackABody) {
  install_builtin_bodies();
  std::set<std::string> missing;
  for (const auto& op : kOps) {
    if (detail::body_slot(op.id) == nullptr) missing.insert(std::string(op.name));
  }
  for (const auto& name : missing)
    EXPECT_TRUE(kStillWithoutBody.contains(name)) << name << " has no body";
  for (const auto& name : kStillWithoutBody) {
    if (!missing.contains(name)) std::cout << name << " has a body now: take it off the list\n";
  }
}

}  // namespace
}  // namespace tamba::ffi::bridge
