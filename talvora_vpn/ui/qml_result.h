#pragma once
// What a call from the screens that finishes later returns: `.then(function (result) { … })` runs
// the function with the result, like QCoro::QmlTask, but only while the engine of the screens
// that asked still exists. QCoro::QmlTask calls it regardless: a result that arrives after the
// window and its engine are gone (a check still waiting for a slow server when the window was
// closed) would be handed to the destroyed engine and crash the app.
#include <QJSEngine>
#include <QJSValue>
#include <QMetaType>
#include <QPointer>
#include <QVariant>
#include <QCoroTask>
#include <memory>
#include <optional>

class QmlResult {
    Q_GADGET

public:
    QmlResult() = default;
    // `engine`: the one whose screens asked (qjsEngine() of the object they called).
    QmlResult(QJSEngine* engine, QCoro::Task<QVariant>&& task);

    // Calls `func` with the result once there is one, unless the engine has been destroyed by
    // then. Only the first call takes the result.
    Q_INVOKABLE void then(QJSValue func);

private:
    // Shared by the copies the engine makes of the value; holds the task until then() takes it.
    struct Pending {
        QPointer<QJSEngine> engine;
        std::optional<QCoro::Task<QVariant>> task;
    };
    std::shared_ptr<Pending> _pending;
};

Q_DECLARE_METATYPE(QmlResult)
