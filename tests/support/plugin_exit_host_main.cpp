// A host process for the exit tests: loads the plugin library through the app's Qt host, as the
// app's main does, starts a proxy-only session through the "nimbrel" channel, and once it is up
// leaves the process the way it is told:
//   quit         QCoreApplication::quit: the window's close, once the app has stopped its own core
//   installer    QCoreApplication::exit(0) from a running call: the self-update's hand-off
//   session-end  what Qt's Windows platform does on WM_ENDSESSION (the user's session ends, or the
//                installer's restart manager closes the app): aboutToQuit is emitted, and the
//                system ends the process right after, without main returning
//   exit         std::exit from inside the event loop: a library ending the process
//
//   plugin_exit_host <mode> <plugin library> <configuration file>
// Writes "exit-host: session up" once the session runs; exits 2 when it cannot get that far.
#include "plugin_host/qt/qt_plugin_host.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void say(const std::string& line) {
    std::fputs(("exit-host: " + line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void leave(const QString& mode) {
    if (mode == QLatin1String("quit")) {
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    } else if (mode == QLatin1String("installer")) {
        QCoreApplication::exit(0);
    } else if (mode == QLatin1String("session-end")) {
        // The platform emits the signal itself (it is private to the application object), then
        // returns to the system, which ends the process.
        QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
        std::fflush(nullptr);
        std::_Exit(0);
    } else if (mode == QLatin1String("exit")) {
        std::exit(0);
    } else {
        say("unknown mode");
        QCoreApplication::exit(2);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        say("usage: plugin_exit_host <mode> <plugin library> <configuration file>");
        return 2;
    }
    const QString mode = QString::fromLocal8Bit(argv[1]);
    QFile file(QString::fromLocal8Bit(argv[3]));
    if (!file.open(QIODevice::ReadOnly)) {
        say("configuration not readable");
        return 2;
    }
    const std::string config = file.readAll().toStdString();

    plugin_host::QtPluginHost pluginHost;
    QString error;
    if (!pluginHost.loadPlugin(QString::fromLocal8Bit(argv[2]), &error)) {
        say("plugin not loaded: " + error.toStdString());
        return 2;
    }
    using plugin_host::EncodableValue;
    const plugin_host::EncodableMap arguments{{EncodableValue("remark"), EncodableValue("Exit test")},
                                              {EncodableValue("config"), EncodableValue(config)},
                                              {EncodableValue("proxy_only"), EncodableValue(true)}};
    pluginHost.host().InvokeMethod("nimbrel", "startVless", EncodableValue(arguments),
                                   [mode](plugin_host::Envelope answer) {
                                       if (answer.kind != plugin_host::Envelope::Kind::kSuccess) {
                                           say("start failed: " + answer.error_code + " " + answer.error_message);
                                           QCoreApplication::exit(2);
                                           return;
                                       }
                                       say("session up");
                                       leave(mode);
                                   });
    return QCoreApplication::exec();
}
