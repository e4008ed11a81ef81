// The computer's side of fs.read and fs.write streams, played in-process
// on a multiplexer whose link is a set of plain channels: it answers
// Opens, keeps to the device's credit, grants its own and ends streams as
// the script says.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tamba-core/net/pace/sender.hpp"
#include "tamba-core/session/calls/remote.hpp"
#include "tamba-proto/entry/entry.hpp"

namespace tamba::testing {

namespace v1 = proto::v1;
using core::Envelope;

struct Script {
  std::string file;                       // what fs.read serves
  std::optional<std::uint64_t> announce;  // the size it claims; the file's by default
  // Must exceed the file's size for the stream to end: with 100 bytes and a value of 40, or of
  // exactly 100, those bytes go out and then neither a fin nor an end follows, even with
  // `end_without_fin`.
  std::uint64_t send_only = UINT64_MAX;   // stop sending after this many bytes (a stall)
  bool end_without_fin = false;
  std::optional<core::StreamEnd> refuse;  // answers every Open with this end
  bool silent = false;                    // answers no Open at all
  std::string stored_path = "/home/me/Downloads/stored";
  // Runs once after the first upload piece arrived, before credit is given.
  std::function<void()> after_first_piece;
  // Uploads get this window and then only the credit that `grant` gives.
  std::optional<std::uint64_t> upload_window;
};

// One thread runs `serve`, which takes in what the device queued and then pumps data out. Only
// that thread touches `streams_`, so the map needs no lock; `mu_` guards the three records that
// tests read meanwhile. The computer is held by reference and must outlive this object.
class ScriptedComputer {
 public:
  ScriptedComputer(core::calls::RemoteComputer& c, Script script)
      : c_(c), script_(std::move(script)) {
    auto [tx, rx] = core::pace::link_inputs_new();
    senders_ = std::move(tx);
    inputs_ = std::move(rx);
    // The multiplexer gets downgraded handles, while `senders_` keeps the full ones for this
    // object's lifetime.
    c_.mux->set_link(
        {senders_.main.downgrade(), senders_.second.downgrade(), senders_.bulk.downgrade()}, 1, 0);
    c_.linked = true;
    // Started last, because `serve` reads `inputs_` and dispatches into the multiplexer at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedComputer() {
    // `serve` checks the flag between passes, so the join waits for the current pass, including a
    // running `after_first_piece`.
    stop_ = true;
    thread_.join();
  }

  // Lets uploads send up to `limit` bytes (with `upload_window`).
  void grant(std::uint64_t limit) { granted_ = limit; }

  // Bytes of all uploads land in one string in order of arrival.
  std::string uploaded() {
    std::lock_guard lk(mu_);
    return uploaded_;
  }
  std::vector<Envelope> opens() {
    std::lock_guard lk(mu_);
    return opens_;
  }
  // The streams the device ended, by id.
  std::vector<std::uint32_t> ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  // `limit`, `granted`, `sent` and `received` are absolute positions in the stream, not
  // increments. `limit` bounds what a download may send; `granted` is what a gated upload was last
  // allowed.
  struct Out {
    std::uint32_t id = 0;
    std::uint64_t limit = 0, sent = 0, total = 0;
    bool reading = false, done = false, first_piece = true;
    bool gated = false;
    std::uint64_t received = 0, granted = 0;
  };

  void serve() {
    while (!stop_) {
      bool any = false;
      for (auto* rx : {&inputs_.main, &inputs_.second, &inputs_.bulk}) {
        while (auto e = rx->try_recv()) {
          any = true;
          handle(*e);
        }
      }
      any |= pump();
      if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  template <class F>
  void to_device(std::uint32_t id, F fill) {
    Envelope e;
    e.stream = id;
    fill(e.body);
    c_.mux->dispatch(id, e);
  }

  void handle(const Envelope& e) {
    const std::uint32_t id = e.stream;
    if (const auto* open = e.body.open()) {
      {
        // Recorded before the script decides, so silent and refused Opens show up in `opens()`
        // too.
        std::lock_guard lk(mu_);
        opens_.push_back(e);
      }
      if (script_.silent) return;
      if (script_.refuse) {
        to_device(id, [&](Envelope::Body& b) { b.set_stream_end(*script_.refuse); });
        return;
      }
      Out& s = streams_[id];
      s.id = id;
      s.limit = open->window;
      v1::StreamAccept a;
      a.window = 262144;
      if (open->service == "fs.read") {
        s.reading = true;
        // `total` is what really gets sent; the size announced below is independent of it and may
        // be larger or smaller.
        s.total = std::min<std::uint64_t>(script_.file.size(), script_.send_only);
        v1::FsEntry entry;
        entry.path = "/srv/file";
        entry.size = script_.announce.value_or(script_.file.size());
        a.payload = proto::Bytes(proto::encode(entry));
      } else if (script_.upload_window) {
        s.gated = true;
        s.granted = a.window = static_cast<std::uint32_t>(*script_.upload_window);
      }
      to_device(id, [&](Envelope::Body& b) { b.set_stream_accept(std::move(a)); });
    } else if (const auto* d = e.body.stream_data()) {
      auto it = streams_.find(id);
      if (it == streams_.end()) return;
      {
        std::lock_guard lk(mu_);
        uploaded_.append(d->data.begin(), d->data.end());
      }
      // Runs on the serving thread without `mu_` held, so the callback may call `uploaded()`,
      // which already includes this piece.
      if (it->second.first_piece && script_.after_first_piece) script_.after_first_piece();
      it->second.first_piece = false;
      Out& s = it->second;
      s.received = d->offset + d->data.size();
      // Ungated, the window slides: a piece of 32768 bytes at offset 32768 makes `received` 65536
      // and the limit 327680. Gated, the limit stays put until `pump` sees a higher grant.
      const std::uint64_t limit = s.gated ? s.granted : s.received + 262144;
      to_device(id, [&](Envelope::Body& b) {
        b.set_stream_credit(v1::StreamCredit{limit, s.received, d->fin});
      });
      if (d->fin) {
        v1::FsEntry entry;
        entry.path = script_.stored_path;
        core::StreamEnd end;
        end.payload = proto::Bytes(proto::encode(entry));
        to_device(id, [&](Envelope::Body& b) { b.set_stream_end(std::move(end)); });
      }
    } else if (const auto* c = e.body.stream_credit()) {
      auto it = streams_.find(id);
      // Credit never shrinks; a lower limit than the one held changes nothing.
      if (it != streams_.end()) it->second.limit = std::max(it->second.limit, c->limit);
    } else if (e.body.stream_end()) {
      streams_.erase(id);
      std::lock_guard lk(mu_);
      ended_.push_back(id);
    }
  }

  // Sends download data within the device's credit.
  bool pump() {
    bool any = false;
    for (auto& [id, s] : streams_) {
      // A grant counts only above the current one, and applies to every gated stream.
      if (s.gated && granted_ > s.granted) {
        s.granted = granted_;
        to_device(s.id, [&](Envelope::Body& b) {
          b.set_stream_credit(v1::StreamCredit{s.granted, s.received, false});
        });
        any = true;
      }
      if (!s.reading || s.done) continue;
      while (s.sent < s.total && s.sent < s.limit) {
        // With 100000 bytes to send and a limit of 70000, the pieces are 32768, 32768 and 4464;
        // the rest waits for more credit.
        const std::uint64_t n =
            std::min<std::uint64_t>({32768, s.total - s.sent, s.limit - s.sent});
        v1::StreamData d;
        d.offset = s.sent;
        d.data = proto::Bytes::copy(std::string_view(script_.file).substr(s.sent, n));
        s.sent += n;
        to_device(s.id, [&](Envelope::Body& b) { b.set_stream_data(std::move(d)); });
        any = true;
      }
      // An empty file passes here at once and gets its fin at offset 0. `done` keeps later passes
      // from ending the stream twice.
      if (s.sent == s.total && s.total < script_.send_only) {
        s.done = true;
        if (script_.end_without_fin) {
          to_device(s.id, [](Envelope::Body& b) { b.set_stream_end(core::StreamEnd{}); });
        } else {
          v1::StreamData fin;
          fin.offset = s.sent;
          fin.fin = true;
          to_device(s.id, [&](Envelope::Body& b) { b.set_stream_data(std::move(fin)); });
        }
      }
    }
    return any;
  }

  core::calls::RemoteComputer& c_;
  Script script_;
  core::pace::LinkSenders senders_;
  core::pace::LinkInputs inputs_;
  std::map<std::uint32_t, Out> streams_;
  std::mutex mu_;
  std::string uploaded_;
  std::vector<Envelope> opens_;
  std::vector<std::uint32_t> ended_;
  // Atomic because `grant` is called from outside the serving thread, which picks the value up on
  // its next pump.
  std::atomic<std::uint64_t> granted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tamba::testing
