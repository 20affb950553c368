#include "ui/qr_code.h"

#include <QPainter>
#include <memory>
#include <qrencode.h>

namespace qr {

QImage modules(const QString& text, int margin) {
    const QByteArray bytes = text.toUtf8();
    // Version 0: the smallest that holds the text; 8-bit mode keeps the text exactly as given.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_L),
                                                          &QRcode_free);
    if (!code) return {};
    const int n = code->width;
    QImage image(n + 2 * margin, n + 2 * margin, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (code->data[y * n + x] & 1) image.setPixelColor(margin + x, margin + y, Qt::black);
    return image;
}

}  // namespace qr

QrCode::QrCode(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(false); }

void QrCode::setText(const QString& text) {
    if (text == _text) return;
    _text = text;
    _image = text.isEmpty() ? QImage() : qr::modules(text);
    emit textChanged();
    update();
}

void QrCode::paint(QPainter* painter) {
    if (_image.isNull()) return;
    // Each module covers whole pixels: the image is scaled without smoothing.
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->drawImage(QRectF(0, 0, width(), height()), _image);
}
