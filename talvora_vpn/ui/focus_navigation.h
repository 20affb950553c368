#pragma once
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QtQml/qqmlregistration.h>

// Keyboard and remote-control navigation for the whole window, the way TV platforms move focus:
// - the arrow keys move to the nearest control in that direction (a text field keeps the arrows
//   until its cursor is at that edge);
// - Tab and Shift+Tab go through the controls in reading order (left before right, top before
//   bottom, a column or a side list read as a whole before the next one);
// - Return, Enter and the remote's select key press the focused button, as Space does;
// - the remote's back key is Escape: it closes the topmost sheet, dialog or menu; with none open,
//   `backRequested` lets the screens go back (to Home).
// Only the topmost open popup (sheet, dialog, menu) is navigated while one is open; focus moves
// into it when it opens and back to the control that opened it when it closes. A control that
// takes focus this way is scrolled into view inside every list or page that holds it.
class FocusNavigation : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)

public:
    explicit FocusNavigation(QObject* parent = nullptr);
    ~FocusNavigation() override;

    QQuickWindow* window() const { return _window; }
    void setWindow(QQuickWindow* window);

    enum class Direction { Left, Right, Up, Down };

    // The focusable controls of the navigated part of the window, in reading order.
    QList<QQuickItem*> stops() const;
    // Moves the focus one step; false when there is nowhere to go.
    bool move(Direction direction);
    bool step(bool forward);

    // The open popup (its item) that takes the keys now, or none.
    QQuickItem* topPopup() const;

    static bool isEditableText(const QQuickItem* item);
    static QRectF sceneRect(const QQuickItem* item);
    // Scrolls every list or page that holds `item` so that it is in view.
    static void bringIntoView(QQuickItem* item);

signals:
    void windowChanged();
    void backRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Opened {
        QPointer<QQuickItem> popup;
        QPointer<QQuickItem> opener;
        QRectF openerRect;
    };

    QQuickItem* contentRoot() const;
    QQuickItem* stopOf(QQuickItem* item, const QList<QQuickItem*>& stops) const;
    void focusStop(QQuickItem* stop);
    bool keyPressed(QKeyEvent* event);
    void focusChanged();
    void popupHidden(QQuickItem* popup);
    void pressFocused();
    void recover(QPointer<QQuickItem> strayed, int attempt);
    static QQuickItem* nearest(const QList<QQuickItem*>& stops, QPointF at);

    QPointer<QQuickWindow> _window;
    QPointer<QQuickItem> _lastFocus;
    QString _lastFocusName;
    QMetaObject::Connection _hiding;
    QRectF _lastFocusRect;
    QList<Opened> _opened;
};
