#include "ui/navigator.h"

#include <QCoroSignal>
#include <QJSEngine>
#include <memory>

Navigator& appNavigator() {
    static Navigator* instance = new Navigator();  // lives for the process, like the window's navigator
    return *instance;
}

Navigator* Navigator::create(QQmlEngine*, QJSEngine*) {
    Navigator* n = &appNavigator();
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

namespace {
// One open question. It takes the first answer meant for it and passes it on once, through a
// signal of its own: `answered` of the navigator may come again (the dialog's own answer and the
// screen going away in one turn) before the waiting coroutine has resumed, and an awaiter that
// listened there directly would get the second call after its coroutine had ended.
class Question : public QObject {
    Q_OBJECT
public:
    Question(Navigator* nav, int id) {
        _answered = connect(nav, &Navigator::answered, this, [this, id](int answeredId, int button) {
            // Id 0 ends every open question (the screen went away).
            if (answeredId == id || answeredId == 0) end(button);
        });
        // The navigator lives for the process; should it go first, the question ends unanswered.
        _gone = connect(nav, &QObject::destroyed, this, [this] { end(-1); });
    }

signals:
    void done(int button);

private:
    void end(int button) {
        disconnect(_answered);
        disconnect(_gone);
        emit done(button);
    }
    QMetaObject::Connection _answered;
    QMetaObject::Connection _gone;
};
}  // namespace

QCoro::Task<std::optional<int>> Navigator::ask(QString title, QString text, QStringList buttons, int filled) {
    if (!hasScreen()) co_return std::nullopt;
    const int id = _nextId++;
    // Destroyed with this coroutine, and with it any delivery still queued for it.
    const std::unique_ptr<Question> question = std::make_unique<Question>(this, id);
    emit dialogRequested(id, title, text, buttons, filled);
    const int button = co_await qCoro(question.get(), &Question::done);
    co_return button >= 0 ? std::optional<int>(button) : std::nullopt;
}

#include "navigator.moc"
