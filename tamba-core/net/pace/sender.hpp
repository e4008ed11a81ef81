// The sender task of a link, the only writer of its transport: it decides
// on plaintext what goes next and stages it; once nothing more is ready it
// commits the staged batch (its frames take their nonces in order), seals
// it and writes it; a batch whose sealing is shared goes to the helpers and
// is written after the one before it, so sealing and writing overlap.
// Ordinary envelopes go out at once in arrival order; a
// Reply whose payload exceeds 16,512 bytes, and everything on the bulk
// input, is cut into paced bulk pieces, sealed and written one at a time,
// so that a long transfer never holds up keystrokes, screen updates or
// acknowledgements by more than one piece.
#pragma once

#include <cstddef>
#include <memory>

#include "tamba-core/net/pace/link_shared.hpp"
#include "tamba-core/net/secure/channel.hpp"
#include "tamba-core/net/wire_types.hpp"
#include "tamba-core/runtime/rt/channel.hpp"
#include "tamba-core/runtime/rt/clock.hpp"

namespace tamba::core {
namespace pace {

inline constexpr std::size_t kLinkMainCapacity = 4096;
// A Reply payload above this travels as bulk pieces.
inline constexpr std::size_t kBulkReplyAbove = 16512;

// The sending sides of a link's three inputs, kept by whoever feeds it (the
// client actor, the multiplexer).
struct LinkSenders {
  rt::BoundedSender<Envelope> main;  // the actor's queue; LinkAck, Ping, Pong of the receive loop
  rt::Sender<Envelope> second;
  rt::Sender<Envelope> bulk;  // everything here goes to the bulk queue
};

// The receiving sides, handed to the link's tasks.
struct LinkInputs {
  rt::Receiver<Envelope> main;
  rt::Receiver<Envelope> second;
  rt::Receiver<Envelope> bulk;
};

// A fresh set: main bounded at 4,096, the other two unbounded.
std::pair<LinkSenders, LinkInputs> link_inputs_new(std::size_t main_capacity = kLinkMainCapacity);

// Whether the sender sends this envelope as bulk pieces.
bool pace_goes_bulk(const Envelope& envelope);

// Runs until the main input is closed and drained (then it closes the
// transport's write side) or a write fails. Every instant comes from
// `clock`.
rt::Task<> pace_sender_run(secure::SecureSender sender, std::shared_ptr<LinkShared> shared,
                           LinkInputs inputs, rt::Clock& clock);

}  // namespace pace
}  // namespace tamba::core
