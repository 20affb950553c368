#pragma once
#include "core/app_controller.h"
#include "ui/qml_controller.h"

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <memory>

// The app's root object: owns the one AppController for the app's lifetime, starts it once the
// window is up, and holds the window's close until the core is stopped and the proxy restored.
// It wires the app once: the platform's bridge unless the options name another, and, when the
// window is up, the process's updater (its core stop and its screens) and the pairing dialog's
// key sink.
class TalvoraApp : public QObject {
    Q_OBJECT
public:
    explicit TalvoraApp(AppController::Options options = {}, QObject* parent = nullptr);
    ~TalvoraApp() override;

    AppController* controller() const { return _controller.get(); }
    QmlController* adapter() const { return _adapter.get(); }

    // Loads the main window into the engine and starts the controller.
    bool show(QQmlApplicationEngine& engine);

    // Window close: waits for shutdown(), then lets the app exit.
    Q_INVOKABLE void requestExit();
    Q_PROPERTY(bool exitReady READ exitReady NOTIFY exitReadyChanged)
    bool exitReady() const { return _exitReady; }

signals:
    void exitReadyChanged();

private:
    QCoro::Task<void> _exit();
    std::unique_ptr<AppController> _controller;
    std::unique_ptr<QmlController> _adapter;
    bool _exitReady = false;
    bool _exiting = false;
};
