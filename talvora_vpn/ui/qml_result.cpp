#include "ui/qml_result.h"

namespace {
// Parameters, not captures: the coroutine outlives the call that starts it.
QCoro::Task<void> deliver(QCoro::Task<QVariant> task, QPointer<QJSEngine> engine, QJSValue func) {
    const QVariant result = co_await std::move(task);
    if (!engine) co_return;  // the screens that asked are gone, and so is everything `func` could touch
    func.call({engine->toScriptValue(result)});
}
}  // namespace

QmlResult::QmlResult(QJSEngine* engine, QCoro::Task<QVariant>&& task) : _pending(std::make_shared<Pending>()) {
    _pending->engine = engine;
    _pending->task.emplace(std::move(task));
}

void QmlResult::then(QJSValue func) {
    if (!func.isCallable()) {
        qWarning("QmlResult.then: the argument is not a function");
        return;
    }
    if (!_pending || !_pending->task) {
        qWarning("QmlResult.then: the result was already taken");
        return;
    }
    QCoro::Task<QVariant> task = std::move(*_pending->task);
    _pending->task.reset();
    deliver(std::move(task), _pending->engine, std::move(func));  // runs on by itself
}
