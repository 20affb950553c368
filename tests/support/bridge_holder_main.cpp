// A process that holds a connection through WinVless until it is killed, as the app does: the
// app's store (the platform preferences store of the user, like talvora_app's), the core from the
// install folder, the registry stand-in. Crash tests kill it.
//   bridge_holder LINK    prints "CONNECTED" once the core runs and the proxy points at it, or
//                         "ERROR: ..." and exits with 1
#include "base/kv.h"
#include "tests/support/wait.h"
#include "win_vpn/win_vless.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: bridge_holder LINK\n");
        return 2;
    }
    std::unique_ptr<KV> store = QCoro::waitFor(KV::open([](const QString&) {}));
    WinVless bridge({}, {QStringLiteral(TALVORA_DIST_DIR)});
    if (store) bridge.useStore(store.get());
    try {
        waitOrThrow(bridge.initializeVless());
        waitOrThrow(bridge.startVless(WinVless::parse(QString::fromLocal8Bit(argv[1])).config));
    } catch (const std::exception& e) {
        std::printf("ERROR: %s\n", e.what());
        return 1;
    }
    std::printf("CONNECTED\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
