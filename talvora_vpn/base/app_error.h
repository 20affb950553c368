#pragma once
#include <QString>
#include <exception>
#include <stdexcept>

// The app's error type: operations fail by throwing it (inside a coroutine the exception travels
// to whoever awaits), and the operation that failed builds the user's Russian message from text().
class AppError : public std::runtime_error {
public:
    explicit AppError(const QString& text) : std::runtime_error(text.toStdString()), text_(text) {}
    const QString& text() const { return text_; }

private:
    QString text_;
};

// The text form of any error caught by the app.
inline QString errorText(const std::exception& e) {
    if (auto* app = dynamic_cast<const AppError*>(&e)) return app->text();
    return QString::fromUtf8(e.what());
}

inline QString errorText(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

// An error's text as shown to the person: without the "Exception: " that wrapped errors carry.
inline QString cleanErrorText(const QString& text) {
    QString s = text;
    const qsizetype at = s.indexOf(QStringLiteral("Exception: "));
    if (at >= 0) s.remove(at, 11);
    return s;
}
