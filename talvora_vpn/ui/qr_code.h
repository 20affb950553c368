#pragma once
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace qr {
// The QR code of `text` at error-correction level L in the smallest version that holds it, one
// pixel per module, black on white, without a margin; null when the text cannot be encoded.
QImage modules(const QString& text);
// The code drawn into a white square of `side` pixels: every module the same whole number of
// pixels, as large as fits inside a white margin of at least `margin` pixels, and centred.
// Null when the text cannot be encoded or the code does not fit at one pixel per module.
QImage render(const QString& text, int side, int margin);
// The same for a code already made by `modules`.
QImage placed(const QImage& code, int side, int margin);
}  // namespace qr

// The QR code of `text` on white, filling the item with a margin of 10 logical pixels and
// square-edged modules of whole device pixels.
class QrCode : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(bool valid READ valid NOTIFY textChanged)

public:
    explicit QrCode(QQuickItem* parent = nullptr);
    QString text() const { return _text; }
    void setText(const QString& text);
    bool valid() const { return !_modules.isNull(); }
    void paint(QPainter* painter) override;

signals:
    void textChanged();

private:
    static constexpr qreal kMargin = 10;  // logical pixels of white around the code
    QString _text;
    QImage _modules;
};
