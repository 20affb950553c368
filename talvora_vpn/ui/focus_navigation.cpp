#include "ui/focus_navigation.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// Shown: visible, and not faded out by itself or anything above it. A popup that is still fading
// in as it opens counts as shown (its controls take the focus from the start).
bool shown(const QQuickItem* item) {
    if (!item->isVisible()) return false;
    for (const QQuickItem* at = item; at; at = at->parentItem()) {
        if (at->inherits("QQuickPopupItem")) break;
        if (at->opacity() <= 0) return false;
    }
    return true;
}

bool within(const QQuickItem* item, const QQuickItem* ancestor) {
    for (const QQuickItem* at = item; at; at = at->parentItem())
        if (at == ancestor) return true;
    return false;
}

const QQuickItem* popupOf(const QQuickItem* item) {
    for (const QQuickItem* at = item; at; at = at->parentItem())
        if (at->inherits("QQuickPopupItem")) return at;
    return nullptr;
}

QQuickItem* flickableOf(const QQuickItem* item) {
    for (QQuickItem* at = item->parentItem(); at; at = at->parentItem())
        if (at->inherits("QQuickFlickable")) return at;
    return nullptr;
}

// Whether some of the item shows in the list's view.
bool seenIn(const QQuickItem* item, const QQuickItem* list) {
    const QRectF view = FocusNavigation::sceneRect(list);
    return FocusNavigation::sceneRect(item).intersected(view).height() > 1;
}

bool insideFlickable(const QQuickItem* item) {
    for (const QQuickItem* at = item->parentItem(); at; at = at->parentItem())
        if (at->inherits("QQuickFlickable")) return true;
    return false;
}


// A control the keyboard can stop on: it takes focus from Tab (or is a menu entry), is enabled
// and shown, and lies on the window or in a list or page that can scroll it into view.
bool isStop(const QQuickItem* item, const QRectF& windowRect) {
    if (!(item->activeFocusOnTab() || item->inherits("QQuickMenuItem"))) return false;
    if (!item->isEnabled() || !shown(item) || item->width() <= 0 || item->height() <= 0) return false;
    if (item->inherits("QQuickScrollBar") || item->inherits("QQuickFlickable")) return false;
    // (A sheet that is still rising counts as in view.)
    return insideFlickable(item) || popupOf(item) || windowRect.intersects(FocusNavigation::sceneRect(item));
}

// The controls below `item` as a tree whose every level is in reading order.
struct Node {
    QQuickItem* stop = nullptr;
    QRectF rect;
    std::vector<Node> kids;
};

void flatten(const Node& node, QList<QQuickItem*>& out) {
    if (node.stop) out << node.stop;
    for (const Node& kid : node.kids) flatten(kid, out);
}

// Siblings in rows: a sibling whose middle lies within the first one's height reads beside it,
// left to right; otherwise below it. A region (a column, a side list) is read as a whole.
void readingOrder(std::vector<Node>& nodes) {
    std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.rect.top() < b.rect.top(); });
    std::vector<Node> ordered;
    size_t i = 0;
    while (i < nodes.size()) {
        const QRectF& lead = nodes[i].rect;
        size_t end = i + 1;
        while (end < nodes.size() && nodes[end].rect.center().y() < lead.bottom()) ++end;
        std::stable_sort(nodes.begin() + qsizetype(i), nodes.begin() + qsizetype(end),
                         [](const Node& a, const Node& b) { return a.rect.left() < b.rect.left(); });
        for (size_t k = i; k < end; ++k) ordered.push_back(std::move(nodes[k]));
        i = end;
    }
    nodes = std::move(ordered);
}

bool collect(QQuickItem* item, const QRectF& windowRect, Node& out) {
    if (!item->isVisible() || item->inherits("QQuickOverlay")) return false;
    if (isStop(item, windowRect)) {
        out.stop = item;
        out.rect = FocusNavigation::sceneRect(item);
        return true;
    }
    std::vector<Node> kids;
    for (QQuickItem* child : item->childItems()) {
        Node kid;
        if (collect(child, windowRect, kid)) kids.push_back(std::move(kid));
    }
    if (kids.empty()) return false;
    if (kids.size() == 1) {
        out = std::move(kids.front());
        return true;
    }
    readingOrder(kids);
    out.rect = QRectF();
    for (const Node& kid : kids) out.rect = out.rect.isNull() ? kid.rect : out.rect.united(kid.rect);
    out.kids = std::move(kids);
    return true;
}

// Spatial choice among the candidates, as TV platforms make it: only controls that lie in the
// direction count; one in line with the focused control (its "beam") beats one off to the side;
// otherwise the nearest by 13 × (distance along the direction)² + (offset across it)².
using Dir = FocusNavigation::Direction;

bool vertical(Dir d) { return d == Dir::Up || d == Dir::Down; }

bool inDirection(Dir d, const QRectF& s, const QRectF& c) {
    switch (d) {
    case Dir::Left: return (s.right() > c.right() || s.left() >= c.right()) && s.left() > c.left();
    case Dir::Right: return (s.left() < c.left() || s.right() <= c.left()) && s.right() < c.right();
    case Dir::Up: return (s.bottom() > c.bottom() || s.top() >= c.bottom()) && s.top() > c.top();
    case Dir::Down: return (s.top() < c.top() || s.bottom() <= c.top()) && s.bottom() < c.bottom();
    }
    return false;
}

bool whollyBeyond(Dir d, const QRectF& s, const QRectF& c) {
    switch (d) {
    case Dir::Left: return s.left() >= c.right();
    case Dir::Right: return s.right() <= c.left();
    case Dir::Up: return s.top() >= c.bottom();
    case Dir::Down: return s.bottom() <= c.top();
    }
    return false;
}

bool inBeam(Dir d, const QRectF& s, const QRectF& c) {
    return vertical(d) ? c.right() > s.left() && c.left() < s.right() : c.bottom() > s.top() && c.top() < s.bottom();
}

qreal majorDistance(Dir d, const QRectF& s, const QRectF& c) {
    switch (d) {
    case Dir::Left: return std::max<qreal>(0, s.left() - c.right());
    case Dir::Right: return std::max<qreal>(0, c.left() - s.right());
    case Dir::Up: return std::max<qreal>(0, s.top() - c.bottom());
    case Dir::Down: return std::max<qreal>(0, c.top() - s.bottom());
    }
    return 0;
}

qreal majorDistanceToFarEdge(Dir d, const QRectF& s, const QRectF& c) {
    switch (d) {
    case Dir::Left: return std::max<qreal>(1, s.left() - c.left());
    case Dir::Right: return std::max<qreal>(1, c.right() - s.right());
    case Dir::Up: return std::max<qreal>(1, s.top() - c.top());
    case Dir::Down: return std::max<qreal>(1, c.bottom() - s.bottom());
    }
    return 1;
}

qreal minorDistance(Dir d, const QRectF& s, const QRectF& c) {
    return vertical(d) ? std::abs(s.center().x() - c.center().x()) : std::abs(s.center().y() - c.center().y());
}

bool beamBeats(Dir d, const QRectF& s, const QRectF& a, const QRectF& b) {
    const bool aIn = inBeam(d, s, a), bIn = inBeam(d, s, b);
    if (bIn || !aIn) return false;
    if (!whollyBeyond(d, s, b)) return true;
    if (!vertical(d)) return true;
    return majorDistance(d, s, a) < majorDistanceToFarEdge(d, s, b);
}

qreal weighted(Dir d, const QRectF& s, const QRectF& c) {
    const qreal major = majorDistance(d, s, c), minor = minorDistance(d, s, c);
    return 13 * major * major + minor * minor;
}

bool better(Dir d, const QRectF& s, const QRectF& a, const QRectF& b) {
    if (beamBeats(d, s, a, b)) return true;
    if (beamBeats(d, s, b, a)) return false;
    return weighted(d, s, a) < weighted(d, s, b);
}

// Whether a text field's cursor stands at the edge it would leave through.
bool cursorAtEdge(QQuickItem* field, Dir d) {
    const int position = field->property("cursorPosition").toInt();
    const int length = field->property("length").toInt();
    const bool selection = field->property("selectionStart").toInt() != field->property("selectionEnd").toInt();
    if (d == Dir::Left) return position == 0 && !selection;
    if (d == Dir::Right) return position == length && !selection;
    const QRectF cursor = field->property("cursorRectangle").toRectF();
    QRectF edge;
    QMetaObject::invokeMethod(field, "positionToRectangle", Q_RETURN_ARG(QRectF, edge), Q_ARG(int, d == Dir::Up ? 0 : length));
    return d == Dir::Up ? cursor.top() <= edge.top() + 1 : cursor.top() >= edge.top() - 1;
}

constexpr qreal kViewMargin = 12;  // room kept around a control scrolled into view, for its frame

}  // namespace

FocusNavigation::FocusNavigation(QObject* parent) : QObject(parent) {}

FocusNavigation::~FocusNavigation() {
    if (_window) _window->removeEventFilter(this);
}

void FocusNavigation::setWindow(QQuickWindow* window) {
    if (window == _window) return;
    if (_window) {
        _window->removeEventFilter(this);
        disconnect(_window, nullptr, this, nullptr);
    }
    _window = window;
    if (_window) {
        _window->installEventFilter(this);
        connect(_window, &QQuickWindow::activeFocusItemChanged, this, &FocusNavigation::focusChanged);
    }
    emit windowChanged();
}

QRectF FocusNavigation::sceneRect(const QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

bool FocusNavigation::isEditableText(const QQuickItem* item) {
    return item && (item->inherits("QQuickTextEdit") || item->inherits("QQuickTextInput")) &&
           !item->property("readOnly").toBool();
}

QQuickItem* FocusNavigation::contentRoot() const {
    if (!_window) return nullptr;
    // The application window's own content item leaves out the overlay that holds the popups.
    if (auto* content = _window->property("contentItem").value<QQuickItem*>()) return content;
    return _window->contentItem();
}

QQuickItem* FocusNavigation::topPopup() const {
    if (!_window) return nullptr;
    QQuickItem* top = nullptr;
    for (QQuickItem* child : _window->contentItem()->childItems()) {
        if (!child->inherits("QQuickOverlay")) continue;
        for (QQuickItem* popup : child->childItems())
            if (popup->inherits("QQuickPopupItem") && popup->isVisible() && (!top || popup->z() >= top->z())) top = popup;
    }
    return top;
}

QList<QQuickItem*> FocusNavigation::stops() const {
    QList<QQuickItem*> out;
    QQuickItem* popup = topPopup();
    QQuickItem* root = popup ? popup : contentRoot();
    if (!root) return out;
    Node tree;
    if (collect(root, QRectF(0, 0, _window->width(), _window->height()), tree)) flatten(tree, out);
    return out;
}

// The stop that holds `item` (itself, or the control a focused inner part belongs to).
QQuickItem* FocusNavigation::stopOf(QQuickItem* item, const QList<QQuickItem*>& stops) const {
    for (QQuickItem* at = item; at; at = at->parentItem())
        if (stops.contains(at)) return at;
    return nullptr;
}

void FocusNavigation::bringIntoView(QQuickItem* item) {
    for (QQuickItem* at = item->parentItem(); at; at = at->parentItem()) {
        if (!at->inherits("QQuickFlickable")) continue;
        const QRectF r = item->mapRectToItem(at, QRectF(0, 0, item->width(), item->height()));
        const qreal y = at->property("contentY").toReal();
        const qreal top = at->property("originY").toReal();
        const qreal most = top + std::max<qreal>(0, at->property("contentHeight").toReal() - at->height());
        qreal to = y;
        if (r.height() + 2 * kViewMargin > at->height() || r.top() < kViewMargin)
            to = y + r.top() - kViewMargin;
        else if (r.bottom() > at->height() - kViewMargin)
            to = y + r.bottom() - at->height() + kViewMargin;
        to = std::clamp(to, top, std::max(top, most));
        if (!qFuzzyCompare(to, y)) at->setProperty("contentY", to);
    }
}

void FocusNavigation::focusStop(QQuickItem* stop) {
    if (!stop) return;
    stop->forceActiveFocus(Qt::TabFocusReason);
    bringIntoView(stop);
}

bool FocusNavigation::step(bool forward) {
    const QList<QQuickItem*> all = stops();
    if (all.isEmpty()) return false;
    QQuickItem* current = _window ? stopOf(_window->activeFocusItem(), all) : nullptr;
    qsizetype at = current ? all.indexOf(current) : -1;
    if (at < 0)
        at = forward ? 0 : all.size() - 1;
    else
        at = (at + (forward ? 1 : all.size() - 1)) % all.size();
    focusStop(all[at]);
    return true;
}

bool FocusNavigation::move(Direction direction) {
    const QList<QQuickItem*> all = stops();
    if (all.isEmpty()) return false;
    QQuickItem* current = _window ? stopOf(_window->activeFocusItem(), all) : nullptr;
    if (!current) {  // nothing focused yet: the first control, in reading order
        focusStop(all.first());
        return true;
    }
    // From the part of the focused control that shows (a text field taller than its box).
    QRectF from = sceneRect(current);
    for (const QQuickItem* at = current->parentItem(); at; at = at->parentItem())
        if (at->clip()) {
            const QRectF seen = from.intersected(sceneRect(at));
            if (!seen.isEmpty()) from = seen;
        }
    QQuickItem* best = nullptr;
    QRectF bestRect;
    for (QQuickItem* candidate : all) {
        if (candidate == current) continue;
        // A control scrolled out of its list's view is reached only from inside that list (the
        // next row down); from elsewhere it is not there.
        if (QQuickItem* list = flickableOf(candidate); list && !within(current, list) && !seenIn(candidate, list))
            continue;
        const QRectF r = sceneRect(candidate);
        if (!inDirection(direction, from, r)) continue;
        if (!best || better(direction, from, r, bestRect)) {
            best = candidate;
            bestRect = r;
        }
    }
    if (!best) return false;
    focusStop(best);
    return true;
}

void FocusNavigation::pressFocused() {
    // Space is the key every button already answers (pressed on press, clicked on release).
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(_window, &press);
    if (_window) QCoreApplication::sendEvent(_window, &release);
}

bool FocusNavigation::keyPressed(QKeyEvent* event) {
    const Qt::KeyboardModifiers mods = event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    if (mods != Qt::NoModifier) return false;
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    QQuickItem* focus = _window->activeFocusItem();
    switch (event->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        step(event->key() == Qt::Key_Tab && !shift);
        return true;
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down: {
        if (shift) return false;
        const Dir d = event->key() == Qt::Key_Left    ? Dir::Left
                      : event->key() == Qt::Key_Right ? Dir::Right
                      : event->key() == Qt::Key_Up    ? Dir::Up
                                                      : Dir::Down;
        if (isEditableText(focus) && !cursorAtEdge(focus, d)) return false;
        move(d);
        return true;  // at the edge of the screen focus stays where it is
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Select:
        if (!focus || !focus->inherits("QQuickAbstractButton") || shift) return false;
        if (!event->isAutoRepeat()) pressFocused();
        return true;
    case Qt::Key_Escape:
    case Qt::Key_Back:
        if (topPopup()) {
            if (event->key() == Qt::Key_Escape) return false;  // the popup closes itself
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(_window, &escape);
            return true;
        }
        emit backRequested();
        return true;
    default:
        return false;
    }
}

bool FocusNavigation::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _window && event->type() == QEvent::KeyPress) return keyPressed(static_cast<QKeyEvent*>(event));
    return QObject::eventFilter(watched, event);
}

void FocusNavigation::focusChanged() {
    QQuickItem* item = _window ? _window->activeFocusItem() : nullptr;
    if (!item) return;
    auto* popup = const_cast<QQuickItem*>(popupOf(item));
    if (popup) {
        const bool known = std::any_of(_opened.begin(), _opened.end(), [&](const Opened& o) { return o.popup == popup; });
        if (!known) {
            const bool fromOutside = _lastFocus && !within(_lastFocus, popup);
            _opened.append({popup, fromOutside ? _lastFocus : nullptr, _lastFocusRect});
            connect(popup, &QQuickItem::visibleChanged, this, [this, p = QPointer<QQuickItem>(popup)] {
                if (p && !p->isVisible()) popupHidden(p);
            });
            // Into the popup: unless it chose a control of its own, its first one.
            QTimer::singleShot(0, this, [this, p = QPointer<QQuickItem>(popup)] {
                if (!p || !p->isVisible() || !_window || p != topPopup()) return;
                const QList<QQuickItem*> all = stops();
                if (!all.isEmpty() && !stopOf(_window->activeFocusItem(), all)) focusStop(all.first());
            });
        }
    }
    if (item->activeFocusOnTab() || item->inherits("QQuickMenuItem") || isEditableText(item)) {
        _lastFocus = item;
        _lastFocusName = item->objectName();
        _lastFocusRect = sceneRect(item);
        // A focused control that goes out of sight (the other layout's navigation, a row that
        // scrolled away for good) hands the focus on instead of keeping it hidden.
        disconnect(_hiding);
        _hiding = connect(item, &QQuickItem::visibleChanged, this, [this, watched = QPointer<QQuickItem>(item)] {
            if (watched && !watched->isVisible() && _window && _window->activeFocusItem() == watched)
                recover(watched, 0);
        });
        return;
    }
    // Focus that lands on something that is no control (a list whose rows were replaced keeps it
    // itself) goes back to the control that had it, or to its replacement.
    if (popup == item) return;  // a popup that opens; handled above
    recover(QPointer<QQuickItem>(item), 0);
}

// The replacement of the control that had the focus: itself, else the control of the same name
// (a list's row made anew), else, once the list had time to make its rows, the nearest one.
void FocusNavigation::recover(QPointer<QQuickItem> strayed, int attempt) {
    QTimer::singleShot(attempt == 0 ? 0 : 50, this, [this, strayed, attempt] {
        if (!_window || !strayed || _window->activeFocusItem() != strayed) return;
        const QList<QQuickItem*> all = stops();
        if (all.isEmpty()) return;
        if (_lastFocus && all.contains(_lastFocus)) return focusStop(_lastFocus);
        if (!_lastFocusName.isEmpty())
            for (QQuickItem* candidate : all)
                if (candidate->objectName() == _lastFocusName) return focusStop(candidate);
        if (attempt < 6) return recover(strayed, attempt + 1);
        focusStop(nearest(all, _lastFocusRect.center()));
    });
}

QQuickItem* FocusNavigation::nearest(const QList<QQuickItem*>& stops, QPointF at) {
    QQuickItem* best = nullptr;
    qreal bestDistance = std::numeric_limits<qreal>::max();
    for (QQuickItem* candidate : stops) {
        const QPointF d = sceneRect(candidate).center() - at;
        const qreal distance = d.x() * d.x() + d.y() * d.y();
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    }
    return best;
}

void FocusNavigation::popupHidden(QQuickItem* popup) {
    const auto it = std::find_if(_opened.begin(), _opened.end(), [&](const Opened& o) { return o.popup == popup; });
    if (it == _opened.end()) return;
    const Opened closed = *it;
    _opened.erase(it);
    disconnect(popup, &QQuickItem::visibleChanged, this, nullptr);
    // A popup opened from this one (a menu entry that opens a sheet) returns to this one's opener.
    for (Opened& other : _opened)
        if (other.popup && other.popup->isVisible() && (!other.opener || within(other.opener, popup))) {
            other.opener = closed.opener;
            other.openerRect = closed.openerRect;
        }
    QTimer::singleShot(0, this, [this, closed] {
        if (!_window) return;
        QQuickItem* now = _window->activeFocusItem();
        if (now && popupOf(now) && popupOf(now)->isVisible()) return;  // another popup has it
        const QList<QQuickItem*> all = stops();
        if (all.isEmpty()) return;
        if (closed.opener && all.contains(closed.opener)) {
            focusStop(closed.opener);
            return;
        }
        // The opener is gone (the empty list's button once the list has servers): the control
        // nearest to where it was.
        focusStop(nearest(all, closed.openerRect.center()));
    });
}
