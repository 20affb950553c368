// A plugin host for the kill tests: hosts the plugin with the process-wide manager (the engines
// of this build), starts a full tunnel (or, with "proxy", a proxy-only session) through the
// channel from the configuration file given, prints "started <0|1>" and then waits to be killed.
//
//   vpn_session_host CONFIG_FILE RUNTIME_PARENT [proxy]
//
// It runs in the network namespace it was started in. For a full tunnel its mounts (the
// session's runtime is bound onto itself) are private to it, so a kill leaves none behind in the
// caller's view.
#include "frame/nimbrel_plugin.h"
#include "native/native.h"
#include "native/protected_runtime.h"
#include "plugin_host/ui_thread_host.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "proxy")) return 2;
    const bool proxy_only = argc == 4;
    if (!proxy_only &&
        (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
        return 3;
    }
    std::ifstream in(argv[1]);
    const std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nimbrel::native::SetHostDirectoryForTesting(nimbrel::native::Wide(TALVORA_DIST_DIR));
    nimbrel::native::detail::SetRuntimeParentForTesting(nimbrel::native::Wide(argv[2]));

    plugin_host::UiThreadHost ui;
    ui.RunSync([&] {
        auto* registrar = plugin_host::PluginRegistrarManager::GetInstance().GetRegistrar(ui.registrar());
        registrar->AddPlugin(std::make_unique<nimbrel::NimbrelPlugin>(registrar));
    });
    using plugin_host::EncodableValue;
    auto future = ui.InvokeMethod("nimbrel", "startVless",
                                  EncodableValue(plugin_host::EncodableMap{
                                      {EncodableValue("remark"), EncodableValue("Host")},
                                      {EncodableValue("config"), EncodableValue(config)},
                                      {EncodableValue("proxy_only"), EncodableValue(proxy_only)}}));
    const auto answer = plugin_host::WaitFor(future, std::chrono::seconds(120));
    const bool started = answer && answer->kind == plugin_host::Envelope::Kind::kSuccess;
    std::fprintf(stderr, "started %d\n", started ? 1 : 0);
    std::fflush(stderr);
    for (;;) ::pause();
}
