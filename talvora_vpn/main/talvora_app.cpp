#include "talvora_app.h"

#include "ui/navigator.h"
#include "ui/pair_dialog.h"
#include "update/updater.h"
#include "win_vpn/default_bridge.h"

#include <QCoreApplication>
#include <QQmlContext>
#include <QCoroQml>
#include <QCoroTask>

// Generated with the "Talvora" QML module: referencing it links the module's type registration
// into the executable (the module lives in a static library).
void qml_register_types_Talvora();

namespace {

AppController::Options withDefaultBridge(AppController::Options options) {
    if (!options.bridgeFactory) options.bridgeFactory = makeDefaultBridge;
    return options;
}

// The core is stopped by whichever app is live when the installer is ready; none by then: nothing runs.
QCoro::Task<void> stopCore(QPointer<AppController> controller) {
    if (controller) co_await controller->shutdown();
}

// A key from a phone is added as the source of the app that is live when it arrives.
QCoro::Task<bool> addKey(QPointer<AppController> controller, QString key) {
    if (!controller) co_return false;
    co_return co_await controller->addSource(std::move(key));
}

}  // namespace

TalvoraApp::TalvoraApp(AppController::Options options, QObject* parent)
    : QObject(parent),
      _controller(std::make_unique<AppController>(withDefaultBridge(std::move(options)))),
      _adapter(std::make_unique<QmlController>(_controller.get())) {}

TalvoraApp::~TalvoraApp() {
    _controller->dispose();
    _adapter.reset();  // before the controller it reads
}

bool TalvoraApp::show(QQmlApplicationEngine& engine) {
    static const bool registered = [] {
        volatile auto keep = &qml_register_types_Talvora;
        (void)keep;
        QCoro::Qml::registerTypes();
        return true;
    }();
    (void)registered;
    QmlController::setInstance(_adapter.get());
    engine.rootContext()->setContextProperty(QStringLiteral("talvora"), this);
    engine.load(QUrl(QStringLiteral("qrc:/Talvora/Main.qml")));
    if (engine.rootObjects().isEmpty()) return false;
    const QPointer<AppController> controller(_controller.get());
    update::appUpdater().connectApp([controller] { return stopCore(controller); }, &appNavigator());
    PairDialog::setKeySink([controller](QString key) { return addKey(controller, std::move(key)); });
    // An exit the window did not ask for (the system ending the session, a quit from elsewhere):
    // the core is still stopped and the proxy restored before the process goes.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (_exitReady) return;
        _exiting = true;
        QCoro::waitFor(_controller->shutdown());  // shutdown never throws
        _exitReady = true;
    });
    // The window shows defaults until the first change.
    _controller->tasks().start(_controller->init());
    // Once per run, a few seconds in: the window and the first connection come first.
    update::appUpdater().checkLater(std::chrono::seconds(4));
    return true;
}

void TalvoraApp::requestExit() {
    if (_exiting) return;
    _exiting = true;
    _exit();
}

QCoro::Task<void> TalvoraApp::_exit() {
    QPointer<TalvoraApp> self(this);
    co_await _controller->shutdown();
    if (!self) co_return;
    _exitReady = true;
    emit exitReadyChanged();
    QCoreApplication::quit();
}
