#include "runner/my_application.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "runner/attach_bridge.h"
#include "runner/embed/embedding.h"
#include "runner/generated_plugin_registrant.h"

struct _MyApplication {
  GtkApplication parent_instance;
  char** dart_entrypoint_arguments;
  GtkWindow* window;
  FlMethodChannel* desktop_channel;
  AttachBridge* attach_bridge;
  GDBusConnection* bus;
  guint watcher_subscription;
  gboolean watcher_present;
  gboolean tray_available;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

namespace {

constexpr char kApplicationId[] = "com.dastro.quorlet";
constexpr char kTitle[] = "Ovrel";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";

void window_destroy_cb(GtkWidget* widget, gpointer user_data) {
  MyApplication* self = MY_APPLICATION(user_data);
  if (widget == GTK_WIDGET(self->window)) self->window = nullptr;
}

void first_frame_cb(MyApplication*, FlView* view) {
  gtk_widget_realize(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

// The bus itself answers whether the watcher name has an owner; a failure
// or a wait over 500 ms counts as no watcher.
gboolean query_sni_watcher(GDBusConnection* bus) {
  if (bus == nullptr) return FALSE;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 500,
      nullptr, nullptr);
  if (reply == nullptr) return FALSE;
  gboolean has_owner = FALSE;
  g_variant_get(reply, "(b)", &has_owner);
  return has_owner;
}

// A StatusNotifier host owns the watcher name; an XEmbed tray owns the X11
// selection _NET_SYSTEM_TRAY_S<screen>.
gboolean current_tray_available(MyApplication* self) {
  if (self->watcher_present) return TRUE;
  GdkDisplay* display = self->window != nullptr ? gtk_widget_get_display(GTK_WIDGET(self->window))
                                                : gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return FALSE;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  g_autofree gchar* name = g_strdup_printf("_NET_SYSTEM_TRAY_S%d", DefaultScreen(xdisplay));
  Atom selection = XInternAtom(xdisplay, name, False);
  if (selection == None) return FALSE;
  return XGetSelectionOwner(xdisplay, selection) != None;
}

void notify_tray_availability(MyApplication* self, gboolean available) {
  if (available == self->tray_available) return;
  self->tray_available = available;
  if (self->desktop_channel == nullptr) return;
  g_autoptr(FlValue) args = fl_value_new_map();
  fl_value_set_string_take(args, "available", fl_value_new_bool(available));
  fl_method_channel_invoke_method(self->desktop_channel, "trayAvailabilityChanged", args);
}

void sni_watcher_owner_changed_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant* parameters, gpointer user_data) {
  MyApplication* self = MY_APPLICATION(user_data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (g_strcmp0(name, kWatcherName) != 0) return;
  self->watcher_present = new_owner[0] != '\0';
  notify_tray_availability(self, current_tray_available(self));
}

void desktop_channel_method_call_cb(FlMethodChannel*, FlMethodCall* call, gpointer user_data) {
  MyApplication* self = MY_APPLICATION(user_data);
  if (g_strcmp0(fl_method_call_get_name(call), "hasSystemTray") != 0) {
    fl_method_call_respond_not_implemented(call, nullptr);
    return;
  }
  if (self->bus != nullptr) self->watcher_present = query_sni_watcher(self->bus);
  gboolean available = current_tray_available(self);
  notify_tray_availability(self, available);
  g_autoptr(FlValue) result = fl_value_new_bool(available);
  fl_method_call_respond_success(call, result, nullptr);
}

// GNOME Shell and non-X11 sessions draw the title in a header bar; other X11
// window managers get a plain title.
void set_up_title(GtkWindow* window) {
  gboolean use_header_bar = TRUE;
  GdkScreen* screen = gtk_window_get_screen(window);
  if (GDK_IS_X11_SCREEN(screen)) {
    const gchar* wm_name = gdk_x11_screen_get_window_manager_name(screen);
    if (g_strcmp0(wm_name, "GNOME Shell") != 0) use_header_bar = FALSE;
  }
  if (use_header_bar) {
    GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_widget_show(GTK_WIDGET(header_bar));
    gtk_header_bar_set_title(header_bar, kTitle);
    gtk_header_bar_set_show_close_button(header_bar, TRUE);
    gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
  } else {
    gtk_window_set_title(window, kTitle);
  }
}

void connect_bus(MyApplication* self) {
  if (self->bus == nullptr) {
    GDBusConnection* own = g_application_get_dbus_connection(G_APPLICATION(self));
    self->bus = own != nullptr ? G_DBUS_CONNECTION(g_object_ref(own))
                               : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }
  if (self->bus != nullptr && self->watcher_subscription == 0) {
    self->watcher_subscription = g_dbus_connection_signal_subscribe(
        self->bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE,
        sni_watcher_owner_changed_cb, self, nullptr);
  }
  self->watcher_present = query_sni_watcher(self->bus);
}

}  // namespace

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  if (self->window != nullptr) {
    if (self->desktop_channel != nullptr) {
      fl_method_channel_invoke_method(self->desktop_channel, "reopen", nullptr);
    }
    gtk_window_present(self->window);
    return;
  }

  self->window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
  g_signal_connect_object(self->window, "destroy", G_CALLBACK(window_destroy_cb), self,
                          static_cast<GConnectFlags>(0));
  set_up_title(self->window);
  gtk_window_set_default_size(self->window, 1240, 752);

  g_autoptr(FlDartProject) project = fl_dart_project_new();
  fl_dart_project_set_dart_entrypoint_arguments(project, self->dart_entrypoint_arguments);
  FlView* view = fl_view_new(project);
  GdkRGBA background;
  gdk_rgba_parse(&background, "#000000");
  fl_view_set_background_color(view, &background);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(view));
  g_signal_connect_swapped(view, "first-frame", G_CALLBACK(first_frame_cb), self);
  gtk_widget_realize(GTK_WIDGET(view));

  fl_register_plugins(FL_PLUGIN_REGISTRY(view));

  FlBinaryMessenger* messenger = fl_engine_get_binary_messenger(fl_view_get_engine(view));
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  self->desktop_channel =
      fl_method_channel_new(messenger, "quorlet/desktop", FL_METHOD_CODEC(codec));
  fl_method_channel_set_method_call_handler(self->desktop_channel, desktop_channel_method_call_cb,
                                            self, nullptr);

  connect_bus(self);
  self->tray_available = current_tray_available(self);

  self->attach_bridge = attach_bridge_new(messenger, view);
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  g_strfreev(self->dart_entrypoint_arguments);
  self->dart_entrypoint_arguments = g_strdupv(*arguments + 1);

  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register unique application (%s); falling back to non-unique",
              error->message);
    g_clear_error(&error);
    g_application_set_flags(application,
                            static_cast<GApplicationFlags>(g_application_get_flags(application) |
                                                           G_APPLICATION_NON_UNIQUE));
    if (!g_application_register(application, nullptr, &error)) {
      g_warning("Failed to register: %s", error->message);
      *exit_status = 1;
      return TRUE;
    }
  }
  // A second instance is remote here; its activation goes to the first one.
  g_application_activate(application);
  *exit_status = 0;
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  if (self->watcher_subscription != 0 && self->bus != nullptr) {
    g_dbus_connection_signal_unsubscribe(self->bus, self->watcher_subscription);
  }
  self->watcher_subscription = 0;
  g_clear_object(&self->bus);
  g_clear_pointer(&self->attach_bridge, attach_bridge_free);
  if (self->desktop_channel != nullptr) {
    fl_method_channel_set_method_call_handler(self->desktop_channel, nullptr, nullptr, nullptr);
  }
  g_clear_object(&self->desktop_channel);
  g_clear_pointer(&self->dart_entrypoint_arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication*) {}

MyApplication* my_application_new() {
  g_set_prgname(kApplicationId);
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", kApplicationId,
                                     "flags", G_APPLICATION_DEFAULT_FLAGS, nullptr));
}
