#pragma once

#include "runner/embed/embedding.h"

// Registers the platform plug-ins with the registry, in a fixed order.
void fl_register_plugins(FlPluginRegistry* registry);
