// Events of the conversation cache: runs merged into blocks, cached ranges
// and reads before a point.
#include <algorithm>
#include <cstdint>
#include <map>

#include "tamba-core/runtime/log/log.hpp"
#include "tamba-core/session/convo/bind.hpp"
#include "tamba-core/session/convo/cache.hpp"
#include "tamba-core/session/convo/seal.hpp"

namespace tamba::core::convo {
namespace v1 = proto::v1;
using convo_sql::exec;

namespace {

constexpr std::string_view kLogTarget = "tamba_core::convo";

// SQLite integers are signed: a larger number could not be kept in order.
constexpr std::uint64_t kMaxSeq = INT64_MAX;

std::int64_t db_seq(std::uint64_t seq) { return static_cast<std::int64_t>(seq); }

struct BlockRow {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::vector<std::uint8_t> data;
};

// Rows of a block query whose columns are (first, last, data); rows that
// cannot be read are skipped.
Result<std::vector<BlockRow>> block_rows(store::sql::Stmt& stmt) {
  std::vector<BlockRow> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    auto first = stmt.column_int64(0);
    auto last = stmt.column_int64(1);
    auto data = stmt.column_blob(2);
    if (!first || !last || !data || *first < 0 || *last < 0) continue;
    rows.push_back(BlockRow{static_cast<std::uint64_t>(*first), static_cast<std::uint64_t>(*last),
                            std::move(*data)});
  }
  return rows;
}

Result<void> merge_run(ConvoCache& c, std::string_view device_id, std::string_view session_id,
                       std::span<const v1::AgentEvent> run) {
  const std::uint64_t lo = run.front().seq;
  const std::uint64_t hi = run.back().seq;
  std::vector<BlockRow> touching;
  {
    auto stmt = convo_sql::prepare_bound(
        c.db,
        "SELECT first, last, data FROM blocks WHERE device_id = ?1 AND session_id = ?2 AND last + "
        "1 >= ?3 AND first <= ?4 + 1",
        device_id, session_id, db_seq(lo), db_seq(hi));
    if (!stmt) return std::move(stmt).error();
    auto rows = block_rows(*stmt);
    if (!rows) return std::move(rows).error();
    touching = std::move(*rows);
  }
  std::map<std::uint64_t, v1::AgentEvent> merged;
  for (auto& b : touching) {
    const bool overlaps = b.last >= lo && b.first <= hi;
    // A full block that only borders the run stays as it is.
    if (!overlaps && b.last - b.first + 1 >= kConvoBlockEvents) continue;
    for (auto& e : convo_block_open(c.key, device_id, session_id, b.first, b.data)) {
      const std::uint64_t seq = e.seq;
      merged.insert_or_assign(seq, std::move(e));
    }
    auto del = convo_sql::prepare_bound(
        c.db, "DELETE FROM blocks WHERE device_id = ?1 AND session_id = ?2 AND first = ?3",
        device_id, session_id, db_seq(b.first));
    if (!del) return std::move(del).error();
    if (auto r = del->run(); !r) return r;
  }
  for (const auto& e : run) merged.insert_or_assign(e.seq, e);

  std::vector<const v1::AgentEvent*> block;
  auto flush = [&]() -> Result<void> {
    if (block.empty()) return {};
    const auto sealed = convo_block_seal(c.key, device_id, session_id, block);
    auto ins = convo_sql::prepare_bound(
        c.db,
        "INSERT OR REPLACE INTO blocks (device_id, session_id, first, last, data) VALUES (?1, ?2, "
        "?3, ?4, ?5)",
        device_id, session_id, db_seq(block.front()->seq), db_seq(block.back()->seq),
        std::span<const std::uint8_t>(sealed));
    block.clear();
    if (!ins) return std::move(ins).error();
    return ins->run();
  };
  for (const auto& [seq, e] : merged) {
    if (!block.empty() && (seq != block.back()->seq + 1 || block.size() >= kConvoBlockEvents)) {
      if (auto r = flush(); !r) return r;
    }
    block.push_back(&e);
  }
  return flush();
}

// The events of `ranges` that join up to `before`, as convo_read_range.
AgentEvents read_before(ConvoCache& c, std::string_view device_id, std::string_view session_id,
                        const std::vector<SeqRange>& ranges, std::uint64_t before,
                        std::uint64_t limit) {
  if (before <= 1 || limit == 0) return {};
  auto range = std::find_if(ranges.begin(), ranges.end(), [&](const SeqRange& r) {
    return r.first < before && r.last >= before - 1;
  });
  if (range == ranges.end()) return {};
  const std::uint64_t lo = std::max(range->first, limit > before ? 0 : before - limit);
  auto stmt = convo_sql::prepare_bound(
      c.db,
      "SELECT first, last, data FROM blocks WHERE device_id = ?1 AND session_id = ?2 AND last >= "
      "?3 AND first <= ?4 ORDER BY first",
      device_id, session_id, db_seq(lo), db_seq(before - 1));
  if (!stmt) return {};
  auto rows = block_rows(*stmt);
  if (!rows) return {};
  AgentEvents out;
  for (auto& b : *rows) {
    for (auto& e : convo_block_open(c.key, device_id, session_id, b.first, b.data)) {
      if (e.seq >= lo && e.seq < before) out.push_back(std::move(e));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const v1::AgentEvent& a, const v1::AgentEvent& b) { return a.seq < b.seq; });
  out.erase(
      std::unique(out.begin(), out.end(),
                  [](const v1::AgentEvent& a, const v1::AgentEvent& b) { return a.seq == b.seq; }),
      out.end());
  if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  return out;
}

// The next row's (first, last) of a range query; rows that hold no valid
// range are passed over.
std::optional<SeqRange> next_range(store::sql::Stmt& stmt) {
  for (;;) {
    auto more = stmt.step();
    if (!more || !*more) return std::nullopt;
    auto first = stmt.column_int64(0);
    auto last = stmt.column_int64(1);
    if (!first || !last || *first < 0 || *last < 0) continue;
    return SeqRange{static_cast<std::uint64_t>(*first), static_cast<std::uint64_t>(*last)};
  }
}

}  // namespace

void convo_put_blocks(ConvoCache& c, std::string_view device_id, std::string_view session_id,
                      std::span<const v1::AgentEvent> run) {
  if (run.empty()) return;
  if (auto r = c.db.exec("BEGIN"); !r) {
    log::warn(kLogTarget, "a conversation's events are not kept: " + r.error().message());
    return;
  }
  auto r = merge_run(c, device_id, session_id, run);
  if (r) r = c.db.exec("COMMIT");
  if (!r) {
    (void)c.db.exec("ROLLBACK");
    log::warn(kLogTarget, "a conversation's events are not kept: " + r.error().message());
  }
}

void convo_append_events(ConvoCache& c, std::string_view device_id, std::string_view session_id,
                         std::string_view conversation, AgentEvents events,
                         std::optional<std::uint64_t> host_first) {
  if (conversation.empty()) return;
  auto row = convo_read_conv(c, device_id, session_id);
  if (!row || row->conversation != conversation) return;
  if (host_first && *host_first != 0 && *host_first <= kMaxSeq) {
    exec(c.db, "UPDATE convs SET host_first = ?3 WHERE device_id = ?1 AND session_id = ?2",
         device_id, session_id, db_seq(*host_first));
  }
  if (events.empty()) return;
  exec(c.db, "UPDATE convs SET updated_ms = ?3 WHERE device_id = ?1 AND session_id = ?2", device_id,
       session_id, static_cast<std::int64_t>(std::min<std::uint64_t>(c.now_ms(), INT64_MAX)));
  std::erase_if(events, [](const v1::AgentEvent& e) { return e.seq == 0 || e.seq > kMaxSeq; });
  std::stable_sort(events.begin(), events.end(),
                   [](const v1::AgentEvent& a, const v1::AgentEvent& b) { return a.seq < b.seq; });
  AgentEvents run;
  for (auto& e : events) {
    if (!run.empty() && e.seq == run.back().seq) {
      run.back() = std::move(e);  // the later one of the input wins
      continue;
    }
    if (!run.empty() && e.seq > run.back().seq + 1) {
      convo_put_blocks(c, device_id, session_id, run);
      run.clear();
    }
    run.push_back(std::move(e));
  }
  convo_put_blocks(c, device_id, session_id, run);
}

std::vector<SeqRange> convo_block_ranges(ConvoCache& c, std::string_view device_id,
                                         std::string_view session_id) {
  std::vector<SeqRange> out;
  auto stmt = convo_sql::prepare_bound(
      c.db,
      "SELECT first, last FROM blocks WHERE device_id = ?1 AND session_id = ?2 ORDER BY first",
      device_id, session_id);
  if (!stmt) return out;
  while (auto r = next_range(*stmt)) {
    if (!out.empty() && r->first <= out.back().last + 1) {
      out.back().last = std::max(out.back().last, r->last);
    } else {
      out.push_back(*r);
    }
  }
  return out;
}

AgentEvents convo_read_range(ConvoCache& c, std::string_view device_id, std::string_view session_id,
                             std::uint64_t before, std::uint64_t limit) {
  if (before <= 1 || limit == 0) return {};
  return read_before(c, device_id, session_id, convo_block_ranges(c, device_id, session_id), before,
                     limit);
}

AgentEvents convo_read_tail(ConvoCache& c, std::string_view device_id, std::string_view session_id,
                            std::uint64_t limit) {
  if (limit == 0) return {};
  // Only the newest blocks matter: walk down from the top until the run
  // holds `limit` events, a gap ends it, and no lower block (at most 200
  // events long) can reach above the run's top any more.
  auto stmt = convo_sql::prepare_bound(
      c.db,
      "SELECT first, last FROM blocks WHERE device_id = ?1 AND session_id = ?2 ORDER BY first "
      "DESC",
      device_id, session_id);
  if (!stmt) return {};
  std::optional<SeqRange> top;
  while (auto r = next_range(*stmt)) {
    if (!top) {
      top = r;
      continue;
    }
    // Every block from here on starts at or below r->first.
    const std::uint64_t reach = r->first + kConvoBlockEvents - 1;
    const bool full = top->last - top->first + 1 >= limit;
    if (reach <= top->last && (full || reach + 1 < top->first)) break;
    if (r->last + 1 < top->first) continue;  // a lower block may still bridge the gap
    top->first = std::min(top->first, r->first);
    top->last = std::max(top->last, r->last);
  }
  if (!top) return {};
  return read_before(c, device_id, session_id, {*top}, top->last + 1, limit);
}

}  // namespace tamba::core::convo
