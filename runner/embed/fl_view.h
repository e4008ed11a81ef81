#pragma once
// The view that hosts the user interface: a GTK widget painted in its
// background colour until the interface draws, which runs the engine once it
// is realized and then emits "first-frame". The view is also the plug-in
// registry.

#include <gtk/gtk.h>

#include "runner/embed/fl_engine.h"

G_DECLARE_FINAL_TYPE(FlView, fl_view, FL, VIEW, GtkDrawingArea)
G_DECLARE_FINAL_TYPE(FlPluginRegistrar, fl_plugin_registrar, FL, PLUGIN_REGISTRAR, GObject)
G_DECLARE_INTERFACE(FlPluginRegistry, fl_plugin_registry, FL, PLUGIN_REGISTRY, GObject)

struct _FlPluginRegistryInterface {
  GTypeInterface g_iface;
  FlPluginRegistrar* (*get_registrar_for_plugin)(FlPluginRegistry* registry, const gchar* name);
};

// Returns a new reference.
FlPluginRegistrar* fl_plugin_registry_get_registrar_for_plugin(FlPluginRegistry* registry,
                                                               const gchar* name);

FlBinaryMessenger* fl_plugin_registrar_get_messenger(FlPluginRegistrar* registrar);
// The view, or null once it is gone.
FlView* fl_plugin_registrar_get_view(FlPluginRegistrar* registrar);
// Called by a plug-in's registration function: the plug-in is in place.
void fl_plugin_registrar_mark_registered(FlPluginRegistrar* registrar);

FlView* fl_view_new(FlDartProject* project);
FlEngine* fl_view_get_engine(FlView* view);
void fl_view_set_background_color(FlView* view, const GdkRGBA* color);
