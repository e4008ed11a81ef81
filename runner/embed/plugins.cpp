#include "runner/embed/plugins.h"

#include "runner/embed/fl_method_channel.h"

void file_selector_plugin_register_with_registrar(FlPluginRegistrar* registrar) {
  fl_plugin_registrar_mark_registered(registrar);
}

void flutter_secure_storage_linux_plugin_register_with_registrar(FlPluginRegistrar* registrar) {
  fl_plugin_registrar_mark_registered(registrar);
}

void screen_retriever_linux_plugin_register_with_registrar(FlPluginRegistrar* registrar) {
  fl_plugin_registrar_mark_registered(registrar);
}

void tray_manager_plugin_register_with_registrar(FlPluginRegistrar* registrar) {
  fl_plugin_registrar_mark_registered(registrar);
}

void url_launcher_plugin_register_with_registrar(FlPluginRegistrar* registrar) {
  fl_plugin_registrar_mark_registered(registrar);
}

namespace {

void window_manager_method_cb(FlMethodChannel*, FlMethodCall* call, gpointer user_data) {
  GtkWidget* view = GTK_WIDGET(user_data);
  if (g_strcmp0(fl_method_call_get_name(call), "show") == 0) {
    gtk_widget_show(gtk_widget_get_toplevel(view));
    fl_method_call_respond_success(call, nullptr, nullptr);
    return;
  }
  fl_method_call_respond_not_implemented(call, nullptr);
}

}  // namespace

void window_manager_plugin_register_with_registrar(FlPluginRegistrar* registrar) {
  FlView* view = fl_plugin_registrar_get_view(registrar);
  if (view == nullptr) return;
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  FlMethodChannel* channel = fl_method_channel_new(fl_plugin_registrar_get_messenger(registrar),
                                                   "window_manager", FL_METHOD_CODEC(codec));
  fl_method_channel_set_method_call_handler(channel, window_manager_method_cb, view, nullptr);
  // The channel lives as long as the view it shows.
  g_object_set_data_full(G_OBJECT(view), "window-manager-channel", channel, g_object_unref);
  fl_plugin_registrar_mark_registered(registrar);
}
