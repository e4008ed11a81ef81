#pragma once
// Drag and drop and the clipboard for the user interface, over the method
// channel "quorlet/attach": files dragged onto the view, files and pictures
// on the clipboard, and putting files or a picture on the clipboard.

#include "runner/embed/embedding.h"

typedef struct _AttachBridge AttachBridge;

AttachBridge* attach_bridge_new(FlBinaryMessenger* messenger, FlView* view);
// Null is allowed.
void attach_bridge_free(AttachBridge* bridge);
