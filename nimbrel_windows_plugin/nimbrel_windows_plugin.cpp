// The plugin library's export: the host calls it once with its registrar handle.
#include "frame/nimbrel_plugin.h"

#include <exception>
#include <string>

extern "C" NIMBREL_EXPORT void NimbrelPluginRegisterWithRegistrar(PluginHostRegistrarRef registrar) {
    // No exception may cross into the host: a plugin that cannot start (no worker thread) is
    // reported and simply not registered.
    try {
        NimbrelPluginRegisterWithRegistrar(plugin_host::PluginRegistrarManager::GetInstance().GetRegistrar(registrar));
    } catch (const std::exception& e) {
        nimbrel::NimbrelPlugin::Log(std::string("Error: Plugin registration failed: ") + e.what());
    } catch (...) {
        nimbrel::NimbrelPlugin::Log("Error: Plugin registration failed");
    }
}
