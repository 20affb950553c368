#include "talvora_app.h"

#include <QCoreApplication>
#include <QQmlContext>
#include <QCoroTask>

namespace {
QPointer<AppController> g_current;
}

TalvoraApp::TalvoraApp(AppController::Options options, QObject* parent)
    : QObject(parent), _controller(std::make_unique<AppController>(std::move(options))) {}

TalvoraApp::~TalvoraApp() {
    if (g_current == _controller.get()) g_current = nullptr;
    _controller->dispose();
}

AppController* TalvoraApp::current() { return g_current; }

bool TalvoraApp::show(QQmlApplicationEngine& engine) {
    engine.rootContext()->setContextProperty(QStringLiteral("talvora"), this);
    engine.rootContext()->setContextProperty(QStringLiteral("controller"), _controller.get());
    engine.load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
    if (engine.rootObjects().isEmpty()) return false;
    g_current = _controller.get();
    // An exit the window did not ask for (the system ending the session, a quit from elsewhere):
    // the core is still stopped and the proxy restored before the process goes.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (_exitReady) return;
        _exiting = true;
        QCoro::waitFor(_controller->shutdown());  // shutdown never throws
        _exitReady = true;
    });
    _controller->init();  // runs on by itself; the window shows defaults until the first change
    return true;
}

void TalvoraApp::requestExit() {
    if (_exiting) return;
    _exiting = true;
    _exit();
}

QCoro::Task<void> TalvoraApp::_exit() {
    co_await _controller->shutdown();
    _exitReady = true;
    emit exitReadyChanged();
    QCoreApplication::quit();
}
