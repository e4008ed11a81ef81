#pragma once
// The project handed to the user interface's engine, and the engine itself,
// which owns the binary messenger.
//
// The engine reaches the user interface over the socket named by the
// environment variable QUORLET_UI_SOCKET when it is set; otherwise its
// messages go nowhere.

#include "runner/embed/fl_binary_messenger.h"

G_DECLARE_FINAL_TYPE(FlDartProject, fl_dart_project, FL, DART_PROJECT, GObject)
G_DECLARE_FINAL_TYPE(FlEngine, fl_engine, FL, ENGINE, GObject)

FlDartProject* fl_dart_project_new();
// Copies the null-terminated array; null clears it.
void fl_dart_project_set_dart_entrypoint_arguments(FlDartProject* project, char** argv);
gchar** fl_dart_project_get_dart_entrypoint_arguments(FlDartProject* project);

FlEngine* fl_engine_new(FlDartProject* project);
FlBinaryMessenger* fl_engine_get_binary_messenger(FlEngine* engine);

// Notes a plug-in's registrar name; the user interface is told the names in
// the order they registered.
void fl_engine_add_plugin(FlEngine* engine, const gchar* name);
// Runs the user interface once: hands it the entrypoint arguments and the
// registered plug-ins. Later calls do nothing. False when it had run already.
gboolean fl_engine_start(FlEngine* engine);
