#include "runner/embed/fl_engine.h"

#include "runner/embed/fl_codec.h"

struct _FlDartProject {
  GObject parent_instance;
  gchar** entrypoint_arguments;
};

struct _FlEngine {
  GObject parent_instance;
  FlDartProject* project;
  FlBinaryMessenger* messenger;
  GPtrArray* plugins;
  gboolean started;
};

G_DEFINE_TYPE(FlDartProject, fl_dart_project, G_TYPE_OBJECT)
G_DEFINE_TYPE(FlEngine, fl_engine, G_TYPE_OBJECT)

static void fl_dart_project_finalize(GObject* object) {
  g_strfreev(FL_DART_PROJECT(object)->entrypoint_arguments);
  G_OBJECT_CLASS(fl_dart_project_parent_class)->finalize(object);
}

static void fl_dart_project_class_init(FlDartProjectClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = fl_dart_project_finalize;
}

static void fl_dart_project_init(FlDartProject*) {}

FlDartProject* fl_dart_project_new() {
  return FL_DART_PROJECT(g_object_new(fl_dart_project_get_type(), nullptr));
}

void fl_dart_project_set_dart_entrypoint_arguments(FlDartProject* self, char** argv) {
  g_return_if_fail(FL_IS_DART_PROJECT(self));
  g_strfreev(self->entrypoint_arguments);
  self->entrypoint_arguments = g_strdupv(argv);
}

gchar** fl_dart_project_get_dart_entrypoint_arguments(FlDartProject* self) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(self), nullptr);
  return self->entrypoint_arguments;
}

static void fl_engine_dispose(GObject* object) {
  FlEngine* self = FL_ENGINE(object);
  g_clear_object(&self->messenger);
  g_clear_object(&self->project);
  g_clear_pointer(&self->plugins, g_ptr_array_unref);
  G_OBJECT_CLASS(fl_engine_parent_class)->dispose(object);
}

static void fl_engine_class_init(FlEngineClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_engine_dispose;
}

static void fl_engine_init(FlEngine* self) {
  self->plugins = g_ptr_array_new_with_free_func(g_free);
}

FlEngine* fl_engine_new(FlDartProject* project) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(project), nullptr);
  FlEngine* self = FL_ENGINE(g_object_new(fl_engine_get_type(), nullptr));
  self->project = FL_DART_PROJECT(g_object_ref(project));
  self->messenger = fl_binary_messenger_new();
  const gchar* socket_path = g_getenv("QUORLET_UI_SOCKET");
  if (socket_path != nullptr && *socket_path != '\0') {
    g_autoptr(GError) error = nullptr;
    if (!fl_binary_messenger_connect(self->messenger, socket_path, &error)) {
      g_warning("Couldn't reach the user interface at %s: %s", socket_path, error->message);
    }
  }
  return self;
}

FlBinaryMessenger* fl_engine_get_binary_messenger(FlEngine* self) {
  g_return_val_if_fail(FL_IS_ENGINE(self), nullptr);
  return self->messenger;
}

void fl_engine_add_plugin(FlEngine* self, const gchar* name) {
  g_return_if_fail(FL_IS_ENGINE(self) && name != nullptr);
  g_ptr_array_add(self->plugins, g_strdup(name));
}

gboolean fl_engine_start(FlEngine* self) {
  g_return_val_if_fail(FL_IS_ENGINE(self), FALSE);
  if (self->started) return FALSE;
  self->started = TRUE;
  g_autoptr(FlValue) args = fl_value_new_list();
  gchar** argv = self->project->entrypoint_arguments;
  for (gchar** arg = argv; arg != nullptr && *arg != nullptr; arg++) {
    fl_value_append_take(args, fl_value_new_string(*arg));
  }
  g_autoptr(FlValue) plugins = fl_value_new_list();
  for (guint i = 0; i < self->plugins->len; i++) {
    fl_value_append_take(plugins,
                         fl_value_new_string(static_cast<gchar*>(self->plugins->pdata[i])));
  }
  g_autoptr(FlValue) start = fl_value_new_map();
  fl_value_set_string(start, "args", args);
  fl_value_set_string(start, "plugins", plugins);
  g_autoptr(GBytes) payload = fl_standard_message_codec_encode_message(start);
  fl_binary_messenger_send_start(self->messenger, payload);
  return TRUE;
}
