#pragma once
// The embedding layer the runner stands on: values and codecs, the binary
// messenger, method channels, the engine, the view and its plug-in registry.

#include "runner/embed/fl_binary_messenger.h"
#include "runner/embed/fl_codec.h"
#include "runner/embed/fl_engine.h"
#include "runner/embed/fl_method_channel.h"
#include "runner/embed/fl_value.h"
#include "runner/embed/fl_view.h"
