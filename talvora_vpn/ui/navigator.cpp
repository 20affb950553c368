#include "ui/navigator.h"

#include <QCoroSignal>
#include <QJSEngine>
#include <QPointer>

Navigator& navKey() {
    static Navigator* instance = new Navigator();  // lives for the process, like the window's navigator
    return *instance;
}

Navigator* Navigator::create(QQmlEngine*, QJSEngine*) {
    Navigator* n = &navKey();
    QJSEngine::setObjectOwnership(n, QJSEngine::CppOwnership);
    return n;
}

void Navigator::attach() {
    if (_screens++ == 0) emit hasScreenChanged();
}

void Navigator::detach() {
    if (_screens == 0) return;
    if (--_screens == 0) {
        emit hasScreenChanged();
        emit answered(0, -1);  // open questions end unanswered with their screen
    }
}

bool Navigator::toast(const QString& text) {
    if (!hasScreen()) return false;
    emit toastRequested(text);
    return true;
}

void Navigator::answer(int id, int button) { emit answered(id, button); }

bool Navigator::showProgress(const QString& text) {
    if (!hasScreen()) return false;
    emit progressRequested(text);
    return true;
}

void Navigator::setProgress(qint64 received, qint64 total) { emit progressChanged(received, total); }

void Navigator::closeTop() { emit closeTopRequested(); }

QCoro::Task<std::optional<int>> Navigator::ask(QString title, QString text, QStringList buttons, int filled) {
    if (!hasScreen()) co_return std::nullopt;
    const int id = _nextId++;
    QPointer<Navigator> self(this);
    emit dialogRequested(id, title, text, buttons, filled);
    while (self) {
        // Id 0 ends every open question (the screen went away).
        const auto [answeredId, button] = co_await qCoro(this, &Navigator::answered);
        if (answeredId == id || answeredId == 0) co_return button >= 0 ? std::optional<int>(button) : std::nullopt;
    }
    co_return std::nullopt;
}
