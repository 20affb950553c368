#include "ui/ui_probe.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

constexpr int kMaxRequestBytes = 4096;

bool shown(const QQuickItem* item) { return item->isVisible() && item->opacity() > 0; }

// The first shown item with this name at or below `from` (rows of lists and repeaters have no
// QObject parent, and popups live in the window's overlay, so the search walks the visual tree).
QQuickItem* findShown(QQuickItem* from, const QString& name) {
    if (!shown(from)) return nullptr;
    if (from->objectName() == name) return from;
    for (QQuickItem* child : from->childItems())
        if (QQuickItem* hit = findShown(child, name)) return hit;
    return nullptr;
}

}  // namespace

UiProbe* UiProbe::startIfAsked(QQmlApplicationEngine& engine, QObject* parent) {
    if (qgetenv("TALVORA_UI_PROBE") != "1") return nullptr;
#ifdef Q_OS_UNIX
    return new UiProbe(engine, parent);
#else
    qWarning("TALVORA_UI_PROBE: not available on this platform");
    return nullptr;
#endif
}

UiProbe::UiProbe(QQmlApplicationEngine& engine, QObject* parent) : QObject(parent), _engine(engine) {
#ifdef Q_OS_UNIX
    _notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &UiProbe::readInput);
#endif
}

void UiProbe::readInput() {
#ifdef Q_OS_UNIX
    char chunk[1024];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {  // the other side is gone: nobody asks any more
        _notifier->setEnabled(false);
        return;
    }
    _buffer.append(chunk, n);
    qsizetype end;
    while ((end = _buffer.indexOf('\n')) >= 0) {
        const QByteArray request = _buffer.left(end).trimmed();
        _buffer.remove(0, end + 1);
        const QByteArray line = "probe: " + answer(request) + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fflush(stdout);
    }
    if (_buffer.size() > kMaxRequestBytes) _buffer.clear();
#endif
}

QQuickItem* UiProbe::find(const QString& path) const {
    if (_engine.rootObjects().isEmpty()) return nullptr;
    auto* window = qobject_cast<QQuickWindow*>(_engine.rootObjects().constFirst());
    if (!window) return nullptr;
    QQuickItem* at = window->contentItem();
    while (at->parentItem()) at = at->parentItem();
    for (const QString& name : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        at = findShown(at, name);
        if (!at) return nullptr;
    }
    return at;
}

QByteArray UiProbe::answer(const QByteArray& request) const {
    const QList<QByteArray> words = request.split(' ');
    QJsonObject out;
    QQuickItem* item = words.size() >= 2 ? find(QString::fromUtf8(words[1])) : nullptr;
    out[QStringLiteral("found")] = item != nullptr;
    if (words.value(0) == "find" && words.size() == 2) {
        if (item) {
            const QPointF topLeft = item->mapToGlobal(QPointF(0, 0));
            out[QStringLiteral("x")] = topLeft.x();
            out[QStringLiteral("y")] = topLeft.y();
            out[QStringLiteral("w")] = item->width();
            out[QStringLiteral("h")] = item->height();
            out[QStringLiteral("enabled")] = item->isEnabled();
            out[QStringLiteral("focus")] = item->hasActiveFocus();
            out[QStringLiteral("text")] = item->property("text").toString();
        }
    } else if (words.value(0) == "prop" && words.size() == 3) {
        if (item) out[QStringLiteral("value")] = item->property(words[2].constData()).toString();
    } else {
        out = {{QStringLiteral("error"), QStringLiteral("unknown request")}};
    }
    return QJsonDocument(out).toJson(QJsonDocument::Compact);
}
