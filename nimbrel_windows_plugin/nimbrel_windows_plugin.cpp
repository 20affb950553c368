// The plugin library's export: the host calls it once with its registrar handle.
#include "frame/nimbrel_plugin.h"
#include "frame/process_end.h"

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

#ifdef _WIN32
#include <windows.h>

// A detach with `reserved` set comes from the process ending: every other thread is gone by then,
// and the static teardown that follows this call must not wait for any of them.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) nimbrel::process_end::NoteEnding();
    return TRUE;
}
#endif
