#include "qt_plugin_host.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>

#ifdef Q_OS_WIN
#include <QWindow>
#include <windows.h>
#endif

namespace plugin_host {

namespace {
using RegisterFn = void (*)(PluginHostRegistrarRef);
constexpr const char* kRegisterExport = "NimbrelPluginRegisterWithRegistrar";
}  // namespace

#ifdef Q_OS_WIN
// On Windows the plugin posts real window messages to the view's window: hand every message of
// that window to the registered delegates before Qt sees it.
class QtPluginHost::MessageFilter : public QAbstractNativeEventFilter {
public:
    explicit MessageFilter(QtPluginHost* owner) : owner_(owner) {}
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override {
        if (type != "windows_generic_MSG" || owner_->host_ == nullptr) return false;
        auto* msg = static_cast<MSG*>(message);
        if (msg->hwnd != static_cast<HWND>(owner_->host_->view_window())) return false;
        intptr_t r = 0;
        if (!owner_->host_->DispatchWindowMessage(msg->hwnd, msg->message, msg->wParam, msg->lParam, &r)) return false;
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
}

QtPluginHost::~QtPluginHost() {
    host_->Shutdown();
#ifdef Q_OS_WIN
    QCoreApplication::instance()->removeNativeEventFilter(filter_.get());
#endif
    host_.reset();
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
    return true;
}

}  // namespace plugin_host
