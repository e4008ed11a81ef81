// The wire types the whole core speaks of, named once in tamba::core so
// every layer above the link stack can say `Envelope` without reaching
// into the schema's namespace or into one area of the stack.
#pragma once

#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core {

using tamba::proto::Bytes;
using tamba::proto::v1::Envelope;
using tamba::proto::v1::Open;
using tamba::proto::v1::Resume;
using tamba::proto::v1::StreamData;
using tamba::proto::v1::StreamEnd;

}  // namespace tamba::core
