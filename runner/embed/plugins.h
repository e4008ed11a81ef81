#pragma once
// The platform plug-ins the runner registers. Each one is given the registrar
// it registers with and marks itself in place; the window manager also
// answers "show" on its channel "window_manager", which is how the user
// interface puts the window on screen.

#include "runner/embed/fl_view.h"

void file_selector_plugin_register_with_registrar(FlPluginRegistrar* registrar);
void flutter_secure_storage_linux_plugin_register_with_registrar(FlPluginRegistrar* registrar);
void screen_retriever_linux_plugin_register_with_registrar(FlPluginRegistrar* registrar);
void tray_manager_plugin_register_with_registrar(FlPluginRegistrar* registrar);
void url_launcher_plugin_register_with_registrar(FlPluginRegistrar* registrar);
void window_manager_plugin_register_with_registrar(FlPluginRegistrar* registrar);
