#include "runner/generated_plugin_registrant.h"

#include "runner/embed/plugins.h"

namespace {

struct Plugin {
  const char* registrar_name;
  void (*register_with_registrar)(FlPluginRegistrar*);
};

constexpr Plugin kPlugins[] = {
    {"FileSelectorPlugin", file_selector_plugin_register_with_registrar},
    {"FlutterSecureStorageLinuxPlugin",
     flutter_secure_storage_linux_plugin_register_with_registrar},
    {"ScreenRetrieverLinuxPlugin", screen_retriever_linux_plugin_register_with_registrar},
    {"TrayManagerPlugin", tray_manager_plugin_register_with_registrar},
    {"UrlLauncherPlugin", url_launcher_plugin_register_with_registrar},
    {"WindowManagerPlugin", window_manager_plugin_register_with_registrar},
};

}  // namespace

void fl_register_plugins(FlPluginRegistry* registry) {
  for (const Plugin& plugin : kPlugins) {
    g_autoptr(FlPluginRegistrar) registrar =
        fl_plugin_registry_get_registrar_for_plugin(registry, plugin.registrar_name);
    plugin.register_with_registrar(registrar);
  }
}
