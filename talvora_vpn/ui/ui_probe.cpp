#include "ui/ui_probe.h"

#include "base/build_settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <chrono>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

constexpr int kMaxRequestBytes = 4096;

bool shown(const QQuickItem* item) { return item->isVisible() && item->opacity() > 0; }

bool shownWithAncestors(const QQuickItem* item) {
    if (!item->isVisible()) return false;
    for (const QQuickItem* at = item; at; at = at->parentItem())
        if (at->opacity() <= 0) return false;
    return true;
}

QRectF sceneRect(const QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

bool related(const QQuickItem* a, const QQuickItem* b) {
    for (const QQuickItem* at = a; at; at = at->parentItem())
        if (at == b) return true;
    for (const QQuickItem* at = b; at; at = at->parentItem())
        if (at == a) return true;
    return false;
}

// The focus frames (FocusBorder) of the scene that belong to `focus`: the frame of the focused
// control itself, of the control a focused inner part belongs to, or of a focused entry inside it.
void framesOf(QQuickItem* from, const QQuickItem* focus, QList<QQuickItem*>& out) {
    if (from->property("focusFrame").toBool()) {
        const auto* control = from->property("control").value<QQuickItem*>();
        if (control && related(control, focus)) out << from;
    }
    for (QQuickItem* child : from->childItems()) framesOf(child, focus, out);
}

// How much of the item's rectangle the person can see: what is left inside the window and
// inside every clipping item above it, as a share of the whole.
qreal seenShare(const QQuickItem* item, QSizeF window) {
    const QRectF whole = sceneRect(item);
    if (whole.isEmpty()) return 0;
    QRectF seen = whole.intersected(QRectF(QPointF(0, 0), window));
    for (const QQuickItem* at = item->parentItem(); at; at = at->parentItem())
        if (at->clip()) seen = seen.intersected(sceneRect(at));
    return seen.isEmpty() ? 0 : seen.width() * seen.height() / (whole.width() * whole.height());
}

// A name for the focused item a test can read: its own objectName, else its type below the
// nearest named item above it.
QString describe(const QQuickItem* item) {
    if (!item->objectName().isEmpty()) return item->objectName();
    QString name = QString::fromLatin1(item->metaObject()->className());
    for (const QQuickItem* at = item->parentItem(); at; at = at->parentItem())
        if (!at->objectName().isEmpty()) return at->objectName() + QLatin1String(" > ") + name;
    return name;
}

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
    if (auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst()))
        connect(
            window, &QQuickWindow::frameSwapped, this,
            [this] {  // one drawing thread: the time is in place before the count shows it
                const int n = _frames.load();
                if (n < int(_frameNs.size()))
                    _frameNs[size_t(n)] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count();
                _frames.store(n + 1);
            },
            Qt::DirectConnection);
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

QJsonObject UiProbe::focusAnswer() const {
    QJsonObject out;
    auto* window = _engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(_engine.rootObjects().constFirst());
    QQuickItem* focus = window ? window->activeFocusItem() : nullptr;
    out[QStringLiteral("found")] = focus != nullptr;
    if (!focus) return out;
    const QRectF r = sceneRect(focus);
    const QPointF origin = focus->mapToGlobal(QPointF(0, 0)) - r.topLeft();
    out[QStringLiteral("name")] = describe(focus);
    out[QStringLiteral("x")] = r.x() + origin.x();
    out[QStringLiteral("y")] = r.y() + origin.y();
    out[QStringLiteral("w")] = r.width();
    out[QStringLiteral("h")] = r.height();
    out[QStringLiteral("shown")] = shownWithAncestors(focus) && seenShare(focus, window->size()) > 0;
    QQuickItem* root = window->contentItem();
    while (root->parentItem()) root = root->parentItem();
    QList<QQuickItem*> frames;
    framesOf(root, focus, frames);
    // The frame shows when it is drawn, fully opaque (its fade-in is over), and the person can
    // see nearly all of it.
    bool visible = false;
    for (QQuickItem* frame : frames) {
        if (!shownWithAncestors(frame) || frame->property("frameAlpha").toReal() < 0.99) continue;
        if (seenShare(frame, window->size()) < 0.75) continue;
        const QRectF f = sceneRect(frame);
        out[QStringLiteral("fx")] = f.x() + origin.x();
        out[QStringLiteral("fy")] = f.y() + origin.y();
        out[QStringLiteral("fw")] = f.width();
        out[QStringLiteral("fh")] = f.height();
        out[QStringLiteral("fradius")] = frame->property("radius").toReal();
        visible = true;
        break;
    }
    out[QStringLiteral("frame")] = visible;
    return out;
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
    } else if (words.value(0) == "frames" && words.size() == 1) {
        const int frames = _frames.load();
        QJsonArray ns;
        for (int i = 0; i < std::min(frames, int(_frameNs.size())); ++i) ns.append(double(_frameNs[size_t(i)].load()));
        out = {{QStringLiteral("frames"), frames}, {QStringLiteral("ns"), ns}};
    } else if (words.value(0) == "focus" && words.size() == 1) {
        out = focusAnswer();
    } else if (words.value(0) == "trust" && words.size() == 1) {
        // The trust settings this program uses (read-only; they come from the build).
        out = {{QStringLiteral("publishers"), QJsonArray::fromStringList(build_settings::updatePublishers())},
               {QStringLiteral("caFile"), build_settings::updateCaFile()},
               {QStringLiteral("bases"), QJsonArray::fromStringList(build_settings::updateBases())}};
    } else if (words.value(0) == "prop" && words.size() == 3) {
        if (item) out[QStringLiteral("value")] = item->property(words[2].constData()).toString();
    } else {
        out = {{QStringLiteral("error"), QStringLiteral("unknown request")}};
    }
    return QJsonDocument(out).toJson(QJsonDocument::Compact);
}
