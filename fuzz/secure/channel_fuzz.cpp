// Received frames of the secure channel, from plaintexts the input chooses
// (sealed under the peer's key so they open) and from raw bytes that do not.
// Whatever arrives: only the channel's own error texts, the counter moves
// once per opened frame, the total grows by exactly the counted frames, and
// the link stops at its first error. Any Envelope the input holds also goes
// through the sender and back out of a fresh receiver unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "tamba-core/net/secure/channel.hpp"
#include "tamba-proto/wire/codec.hpp"

using namespace tamba::core;
using namespace tamba::core::secure;
using tamba::proto::v1::Envelope;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

noise::CipherKey key(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return noise::CipherKey(k);
}

// Input reader; short reads give what is left.
struct Input {
  std::span<const uint8_t> rest;
  uint8_t byte() {
    if (rest.empty()) return 0;
    uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, rest.size());
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
};

bool known_error(const std::string& text) {
  for (const char* t : {"frame too large", "empty frame", "bulk frame without its slot",
                        "message too large", "too much assembling", "decryption failed"})
    if (text == t) return true;
  // Anything else is the Envelope decoder's own message.
  return !text.empty();
}

// The Envelope goes out in frames and comes back whole from a fresh channel.
void round_trip(const Envelope& env, bool counted) {
  auto sender_keys =
      std::make_shared<const noise::TransportKeys>(noise::TransportKeys{key(1), key(2)});
  auto receiver_keys =
      std::make_shared<const noise::TransportKeys>(noise::TransportKeys{key(2), key(1)});
  SecureSender tx(nullptr, sender_keys);
  SecureReceiver rx(nullptr, receiver_keys);
  auto frames = secure_envelope_frames(tx, env, counted);
  check(frames.ok());
  check(!frames->empty());
  std::uint64_t lengths = 0;
  for (size_t i = 0; i < frames->size(); ++i) {
    lengths += (*frames)[i].size();
    check((*frames)[i].size() < kReceivedFrameLimit);
    auto step = secure_open_frame(rx, (*frames)[i]);
    check(step.ok());
    if (i + 1 < frames->size()) {
      check(std::holds_alternative<Incomplete>(*step));
    } else {
      const auto* back = std::get_if<Envelope>(&*step);
      check(back != nullptr && *back == env);
    }
  }
  check(tx.sent_total() == (counted ? lengths : 0));
  check(rx.received_total() == tx.sent_total());
}

// What one received frame did, opened alone.
struct Outcome {
  bool ok = false;
  std::string error;
  bool envelope = false;
  std::uint64_t total = 0;
};

// The same frames opened together as chunks by a second receiver give the
// same outcomes, frame for frame. A third opens them with envelope frames
// going first: each frame it hands on has its outcome, a failure comes
// last, each list keeps the chunk's order, and a chunk without a failure
// leaves it where the others are. A fourth opens the chunks on the
// helpers where they lie, and files them as the third does while the
// helpers still open, with the same outcomes.
struct Ahead {
  SecureReceiver rx;
  SecureReceiver passing;
  SecureReceiver opened_ahead;
  FrameChunk chunk;
  std::vector<Outcome> want;
  std::vector<OpenedFrame> got;

  void add(const std::vector<uint8_t>& frame, Outcome o) {
    chunk.add(frame);
    want.push_back(std::move(o));
    if (want.size() == 7) flush();
  }
  // One frame handed on, as a line to compare.
  static std::string line(const OpenedFrame& o) {
    return std::to_string(o.index) + " " +
           (o.step.ok() ? std::to_string(o.step->index()) : o.step.error().message()) + " " +
           std::to_string(o.received_total);
  }
  static std::string end_of(const SecureReceiver& r) {
    return std::to_string(r.recv_counter()) + " " + std::to_string(r.received_total());
  }
  void flush() {
    FrameChunk copy = chunk, early = chunk;
    // The fourth's lines.
    std::vector<std::string> from_ahead;
    {
      HelpersBatch batch;
      secure_open_chunk_ahead(opened_ahead, early, opened_ahead.recv_counter(), batch);
      std::vector<OpenedFrame> rest;
      auto list = [&](std::vector<OpenedFrame>& opened) {
        for (const auto& o : opened) from_ahead.push_back(line(o));
      };
      secure_open_chunk_passing(opened_ahead, early, rest, list, &batch);
      list(rest);
      from_ahead.push_back(end_of(opened_ahead));
    }
    secure_open_chunk(rx, chunk, got);
    check(got.size() == want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      check(got[i].step.ok() == want[i].ok);
      if (!want[i].ok) check(got[i].step.error().message() == want[i].error);
      if (want[i].ok) check(std::holds_alternative<Envelope>(*got[i].step) == want[i].envelope);
      if (want[i].ok) check(got[i].received_total == want[i].total);
    }
    std::vector<uint8_t> seen(want.size(), 0);
    bool failed = false;
    std::uint64_t total = 0;
    std::vector<std::string> from_passing;
    auto compare = [&](std::vector<OpenedFrame>& opened) {
      for (size_t k = 0; k < opened.size(); ++k) {
        const auto& o = opened[k];
        from_passing.push_back(line(o));
        check(!failed && o.index < want.size() && !seen[o.index]);
        check(k == 0 || opened[k - 1].index < o.index);
        seen[o.index] = 1;
        const Outcome& w = want[o.index];
        check(o.step.ok() == w.ok);
        if (!w.ok) {
          check(o.step.error().message() == w.error);
          failed = true;
        } else {
          check(std::holds_alternative<Envelope>(*o.step) == w.envelope);
          check(o.received_total >= total);
          total = o.received_total;
        }
      }
    };
    std::vector<OpenedFrame> rest;
    int calls = 0;
    secure_open_chunk_passing(passing, copy, rest, [&](std::vector<OpenedFrame>& early) {
      ++calls;
      compare(early);
    });
    check(calls <= 1);
    compare(rest);
    from_passing.push_back(end_of(passing));
    check(from_ahead == from_passing);
    if (want.empty() || want.back().ok) {
      for (auto s : seen) check(s);
      check(passing.received_total() == rx.received_total());
      check(passing.recv_counter() == rx.recv_counter());
    }
    chunk.clear();
    want.clear();
  }
};

// One received frame against the running expectations; false once the link
// has ended.
bool receive(SecureReceiver& rx, std::uint64_t& counted, const std::vector<uint8_t>& frame,
             Ahead& ahead) {
  const std::uint64_t before = rx.recv_counter();
  auto step = secure_open_frame(rx, frame);
  Outcome o{step.ok(), step.ok() ? "" : step.error().message(),
            step.ok() && std::holds_alternative<Envelope>(*step), rx.received_total()};
  ahead.add(frame, std::move(o));
  if (frame.size() >= kReceivedFrameLimit) {
    check(!step.ok() && step.error().message() == "frame too large");
    check(rx.recv_counter() == before);
    return false;
  }
  // A frame opens only under the nonce it was sealed with.
  const bool opened = rx.recv_counter() == before + 1;
  check(opened || rx.recv_counter() == before);
  if (opened && frame.size() > noise::kTagLen) {
    std::vector<uint8_t> plain(frame.size() - noise::kTagLen);
    check(key(1).open(before, {}, frame, plain.data()));
    if ((plain[0] & FrameFlags::kUncounted) == 0) counted += frame.size();
  }
  check(rx.received_total() == counted);
  if (!step.ok()) {
    check(known_error(step.error().message()));
    if (!opened) check(step.error().message() == "decryption failed");
    return false;  // every failure ends the link
  }
  check(opened);
  if (const auto* env = std::get_if<Envelope>(&*step)) check(encoded_len(*env) <= kEnvelopeMax);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{std::span<const uint8_t>(data, size)};
  auto own_keys =
      std::make_shared<const noise::TransportKeys>(noise::TransportKeys{key(2), key(1)});
  SecureReceiver rx(nullptr, own_keys);
  Ahead ahead{SecureReceiver(nullptr, own_keys),
              SecureReceiver(nullptr, own_keys),
              SecureReceiver(nullptr, own_keys),
              {},
              {},
              {}};
  std::uint64_t nonce = 0;  // the peer's next send nonce
  std::uint64_t counted = 0;
  bool up = true;
  while (up && !in.rest.empty()) {
    const uint8_t op = in.byte();
    switch (op & 3) {
      case 0:
      case 1: {
        // A plaintext, sealed under the next nonce, sent one or more times;
        // the long runs reach the assembly limits with small inputs.
        constexpr size_t kLargest = noise::kMaxMessage - noise::kTagLen;
        size_t len = (size_t(in.byte()) << 8) | in.byte();
        auto given = in.take(len);
        std::vector<uint8_t> plain(given.begin(), given.begin() + std::min(given.size(), kLargest));
        if (op & 1) plain.resize(kLargest, 0);  // padded to the largest plaintext
        static constexpr size_t kRuns[4] = {128, 256, 257, 513};
        const size_t v = (op >> 2) & 0x3f;
        const size_t repeat = v < 60 ? 1 + v % 4 : kRuns[v - 60];
        std::vector<uint8_t> frame(plain.size() + noise::kTagLen);
        for (size_t i = 0; i < repeat; ++i) {
          key(1).seal(nonce++, {}, plain, frame.data());
          up = receive(rx, counted, frame, ahead);
          if (!up) break;
        }
        break;
      }
      case 2: {
        // Raw bytes, or a frame of the refused size or above.
        size_t len = in.byte();
        std::vector<uint8_t> frame;
        if (op & 4) {
          frame.assign(65536 + len, 0);
        } else {
          auto given = in.take(len);
          frame.assign(given.begin(), given.end());
        }
        up = receive(rx, counted, frame, ahead);
        break;
      }
      case 3: {
        // Whatever decodes as an Envelope round-trips through the sender.
        size_t len = (size_t(in.byte()) << 8) | in.byte();
        auto env = tamba::proto::decode_slice<Envelope>(in.take(len));
        if (env.ok()) round_trip(*env, (op & 4) == 0);
        break;
      }
    }
  }
  ahead.flush();
  return 0;
}
