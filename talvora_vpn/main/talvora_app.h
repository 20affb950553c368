#pragma once
#include "core/app_controller.h"
#include "ui/qml_controller.h"

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <memory>

// The app's root object: owns the one AppController for the app's lifetime, starts it once the
// window is up, and holds the window's close until the core is stopped and the proxy restored.
class TalvoraApp : public QObject {
    Q_OBJECT
public:
    explicit TalvoraApp(AppController::Options options = {}, QObject* parent = nullptr);
    ~TalvoraApp() override;

    AppController* controller() const { return _controller.get(); }
    QmlController* adapter() const { return _adapter.get(); }

    // Loads the main window into the engine and starts the controller.
    bool show(QQmlApplicationEngine& engine);

    // The one live controller (for the self-update, which stops the core before installing).
    static AppController* current();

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
