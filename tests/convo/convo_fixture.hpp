// A conversation cache in a fresh folder, on a manual clock, with helpers
// to make events and look at the stored block rows.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "log/temp_dir.hpp"
#include "tamba-core/session/convo/cache.hpp"

namespace tamba::core::test_convo {

namespace v1 = proto::v1;

// Builds a message event whose time and default text follow from its seq, so equal calls give
// equal events. Pass a text to tell two versions of one seq apart.
inline v1::AgentEvent ev(std::uint64_t seq, std::string text = {}) {
  v1::AgentEvent e;
  e.seq = seq;
  e.at_ms = seq * 10;
  v1::AgentMessage m;
  m.text = text.empty() ? "event " + std::to_string(seq) : std::move(text);
  e.kind.set_agent_message(std::move(m));
  return e;
}

// Both ends are included, and a lo above hi gives an empty list.
inline convo::AgentEvents evs(std::uint64_t lo, std::uint64_t hi) {
  convo::AgentEvents out;
  for (std::uint64_t s = lo; s <= hi; ++s) out.push_back(ev(s));
  return out;
}

inline std::vector<std::uint64_t> seqs(const convo::AgentEvents& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

inline std::vector<std::uint64_t> span_of(std::uint64_t lo, std::uint64_t hi) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t s = lo; s <= hi; ++s) out.push_back(s);
  return out;
}

// An event of another kind gives an empty string, not a null dereference.
inline std::string text_of(const v1::AgentEvent& e) {
  return e.kind.agent_message() ? e.kind.agent_message()->text : std::string();
}

constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                               12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                               23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

constexpr std::string_view kDev = "DEVICEAAAAAAAAAA";
constexpr std::string_view kSess = "s1";
constexpr std::string_view kConv = "conv-1";

// GoogleTest creates a new object for each test, so each one starts with its own folder, clock and
// empty cache.
class ConvoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = convo::convo_cache_open(dir_ / "conversations.db", kKey, clock_);
    // A fatal failure here keeps the test body from running, so the body can count on an open
    // cache.
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    cache_.emplace(std::move(opened).value());
  }

  convo::ConvoCache& c() { return *cache_; }

  // A conversation row for the default session.
  void start(std::string_view session = kSess, std::string_view conv = kConv) {
    // The null description leaves a stored one as it is; a new row gets none from the caller.
    convo::convo_reset(c(), kDev, session, conv, nullptr);
  }
  void append(convo::AgentEvents events, std::string_view session = kSess) {
    // The conversation is fixed to the default one, so events for a session started with another
    // are ignored.
    convo::convo_append_events(c(), kDev, session, kConv, std::move(events), std::nullopt);
  }

  // The (first, last) of every stored block row of the session.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> block_rows(
      std::string_view session = kSess) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    // Reads the table directly because the read calls join blocks and hide where one ends. Rows of
    // other devices are left out.
    auto stmt = c().db.prepare(
        "SELECT first, last FROM blocks WHERE device_id = ?1 AND session_id = ?2 ORDER BY first");
    stmt->bind(1, kDev).bind(2, session);
    while (*stmt->step()) {
      out.emplace_back(*stmt->column_int64(0), *stmt->column_int64(1));
    }
    return out;
  }

  std::int64_t column(std::string_view col, std::string_view session = kSess) {
    // A column name cannot be a bound parameter, so it is joined into the statement; pass a
    // literal name of an integer column.
    auto stmt = c().db.prepare("SELECT " + std::string(col) +
                               " FROM convs WHERE device_id = ?1 AND session_id = ?2");
    stmt->bind(1, kDev).bind(2, session);
    // -1 stands for no row, which keeps that case apart from a stored 0.
    return *stmt->step() ? *stmt->column_int64(0) : -1;
  }

  // Members are destroyed in reverse order, so the cache closes before its folder goes.
  tamba::test::TempDir dir_;
  // Must be declared before the cache, which goes on reading this clock after it is opened. Time
  // moves when a test advances it.
  rt::ManualClock clock_{1'700'000'000'000ULL};
  // Empty until the set-up has opened the cache and moved it in.
  std::optional<convo::ConvoCache> cache_;
};

}  // namespace tamba::core::test_convo
