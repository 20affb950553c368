#include "qt_plugin_host.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#ifdef Q_OS_WIN
#include <QWindow>

#include "plugin_host/qt/os/window_message.h"
#endif

namespace plugin_host {

namespace {
using RegisterFn = void (*)(PluginHostRegistrarRef);
constexpr const char* kRegisterExport = "NimbrelPluginRegisterWithRegistrar";

// Hosts whose plugins are still registered, for the exit() guard. Never destroyed: the guard may
// run after this file's other static objects are gone.
std::mutex& liveHostsMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::vector<QtPluginHost*>& liveHosts() {
    static auto* hosts = new std::vector<QtPluginHost*>;
    return *hosts;
}

// exit() without main returning (a library ending the process, a lost display connection): the
// plugins are destroyed here, before the libraries' own static objects, so their sessions stop
// while every thread still runs and no loader lock is held.
void shutDownLiveHostsAtExit() {
    std::vector<QtPluginHost*> hosts;
    {
        std::lock_guard lock(liveHostsMutex());
        hosts = liveHosts();
    }
    for (QtPluginHost* host : hosts) host->shutdown();
}
}  // namespace

#ifdef Q_OS_WIN
// On Windows the plugin posts real window messages to the view's window: hand every message of
// that window to the registered delegates before Qt sees it.
class QtPluginHost::MessageFilter : public QAbstractNativeEventFilter {
public:
    explicit MessageFilter(QtPluginHost* owner) : owner_(owner) {}
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override {
        const std::string_view kind(type.constData(), std::size_t(type.size()));
        os::WindowMessage msg;
        if (owner_->host_ == nullptr || !os::readWindowMessage(kind, message, msg)) return false;
        if (msg.window != owner_->host_->view_window()) return false;
        intptr_t r = 0;
        if (!owner_->host_->DispatchWindowMessage(msg.window, msg.message, msg.wparam, msg.lparam, &r)) return false;
        if (result) *result = r;
        return true;
    }

private:
    QtPluginHost* owner_;
};
#endif

QtPluginHost::QtPluginHost(QObject* parent) : QObject(parent) {
    Host::Options options;
#ifdef Q_OS_WIN
    // A hidden native window of the main thread stands for the view.
    window_ = std::make_unique<QWindow>();
    window_->create();
    options.view_window = reinterpret_cast<void*>(window_->winId());
    filter_ = std::make_unique<MessageFilter>(this);
    QCoreApplication::instance()->installNativeEventFilter(filter_.get());
#endif
    host_ = std::make_unique<Host>(
        [this](std::function<void()> f) { QMetaObject::invokeMethod(&context_, std::move(f), Qt::QueuedConnection); },
        options);
    // On Windows the end of the user's session ends the process as soon as this signal's
    // handlers return: main never gets to destroy the host.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &QtPluginHost::shutdown);
}

QtPluginHost::~QtPluginHost() {
    shutdown();
#ifdef Q_OS_WIN
    QCoreApplication::instance()->removeNativeEventFilter(filter_.get());
#endif
    host_.reset();
}

void QtPluginHost::shutdown() {
    {
        std::lock_guard lock(liveHostsMutex());
        std::erase(liveHosts(), this);
    }
    if (QThread::currentThread() != thread()) {
        // The plugin may only be destroyed on its UI thread; the library's teardown is left.
        qWarning("Native plugin not shut down: the process is leaving from another thread");
        return;
    }
    host_->Shutdown();
}

QString QtPluginHost::defaultPluginPath() {
#ifdef Q_OS_WIN
    const QString name = QStringLiteral("nimbrel_windows_plugin.dll");
#else
    const QString name = QStringLiteral("nimbrel_windows_plugin.so");
#endif
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

bool QtPluginHost::loadPlugin(const QString& path, QString* error) {
    library_.setFileName(path);
    if (!library_.load()) {
        if (error) *error = library_.errorString();
        return false;
    }
    auto registerPlugin = reinterpret_cast<RegisterFn>(library_.resolve(kRegisterExport));
    if (registerPlugin == nullptr) {
        if (error) *error = library_.errorString();
        return false;
    }
    registerPlugin(host_->registrar());
    {
        std::lock_guard lock(liveHostsMutex());
        liveHosts().push_back(this);
    }
    // Registered after the plugin's first registration, so that exit() runs it before the static
    // objects that registration created (handlers run in the reverse order of registration).
    static const bool guarded = std::atexit(&shutDownLiveHostsAtExit) == 0;
    if (!guarded) qWarning("Native plugin: no shutdown at exit() could be arranged");
    return true;
}

}  // namespace plugin_host
