// Images sent with a message to an agent session. A computer too old to
// take images gets their paths in front of the text instead.
#pragma once

#include "tamba-proto/schema/tamba.wire.hpp"

namespace tamba::core::session_ops {

// The send action to hand on: unchanged when the computer advertises
// `send_images` or there are no images; else the paths, each quoted as a
// shell word, joined by spaces,
// then a blank line and the text when there is one, and no images.
proto::v1::Send session_images_send(proto::v1::Send action, bool computer_takes_images);

}  // namespace tamba::core::session_ops
