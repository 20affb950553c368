#pragma once
// The app-side host: loads a plugin library, calls its registration export with a registrar
// served on the Qt main thread, and delivers the plugin's channel traffic and posted window
// messages there.
#include "plugin_host/host.h"

#include <QAbstractNativeEventFilter>
#include <QLibrary>
#include <QObject>
#include <QString>

#include <memory>

class QWindow;

namespace plugin_host {

class QtPluginHost : public QObject {
    Q_OBJECT
public:
    // Create on the main thread, after the application object.
    explicit QtPluginHost(QObject* parent = nullptr);
    // Destroys the registrar (and with it the plugin) on the main thread, if the application's
    // end has not done so already. The library stays mapped: its threads are gone, but
    // process-wide objects end with the process.
    ~QtPluginHost() override;

    // Destroys the registrar and with it the plugin, which stops its sessions: on the main
    // thread, while the process is still whole. Runs by itself when the application is about to
    // quit (on Windows the end of the user's session ends the process right after that signal)
    // and from exit() when the process leaves without returning from main. Safe to call twice.
    void shutdown();

    // The plugin library beside the executable.
    static QString defaultPluginPath();

    // Loads the library and calls its registration export. False with a reason when the
    // library or the export cannot be found.
    bool loadPlugin(const QString& path, QString* error = nullptr);

    Host& host() { return *host_; }

private:
    QObject context_;  // receives the queued UI-thread work; pending work dies with it
#ifdef Q_OS_WIN
    class MessageFilter;
    std::unique_ptr<QWindow> window_;
    std::unique_ptr<MessageFilter> filter_;
#endif
    std::unique_ptr<Host> host_;
    QLibrary library_;
};

}  // namespace plugin_host
