#pragma once
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace qr {
// The QR code of `text` at error-correction level L in the smallest version that holds it, one
// pixel per module, black on white with a white margin of `margin` modules; null when the text
// cannot be encoded.
QImage modules(const QString& text, int margin = 10);
}  // namespace qr

// The QR code of `text`, filling the item with square-edged modules.
class QrCode : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(bool valid READ valid NOTIFY textChanged)

public:
    explicit QrCode(QQuickItem* parent = nullptr);
    QString text() const { return _text; }
    void setText(const QString& text);
    bool valid() const { return !_image.isNull(); }
    void paint(QPainter* painter) override;

signals:
    void textChanged();

private:
    QString _text;
    QImage _image;
};
