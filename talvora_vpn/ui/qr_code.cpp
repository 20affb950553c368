/*
 * Turns text into a QR code image and paints it with sharp module edges. qr::modules() encodes to
 * one pixel per module, and qr::placed() enlarges that by a whole factor inside a white square.
 * QrCode keeps the encoded modules, so a repaint or resize only scales them again.
 */
#include "ui/qr_code.h"

#include <QPainter>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>
#include <memory>
#include <qrencode.h>

namespace qr {

QImage modules(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    // Version 0: the smallest that holds the text; 8-bit mode keeps the text exactly as given.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_L),
                                                          &QRcode_free);
    if (!code) return {};
    const int n = code->width;
    QImage image(n, n, QImage::Format_Grayscale8);
    image.fill(255);
    // The data holds n bytes per row without padding; only the lowest bit of a byte tells black
    // from white, the others describe the module's role.
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (code->data[y * n + x] & 1) image.setPixelColor(x, y, Qt::black);
    return image;
}

QImage render(const QString& text, int side, int margin) {
    return placed(modules(text), side, margin);
}

QImage placed(const QImage& code, int side, int margin) {
    if (code.isNull()) return {};
    const int n = code.width();
    // Rounds down: side 200, margin 10 and 21 modules give 180 / 21 = 8 pixels each. The code is
    // then 168 wide and starts at 16, so the white border exceeds the margin.
    const int module = (side - 2 * margin) / n;
    if (module < 1) return {};
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    const int at = (side - n * module) / 2;
    QPainter painter(&image);
    // Smoothing would blur the module edges into grey.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(QRect(at, at, n * module, n * module), code);
    return image;
}

}  // namespace qr

QrCode::QrCode(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(false); }

void QrCode::setText(const QString& text) {
    if (text == _text) return;
    _text = text;
    _modules = text.isEmpty() ? QImage() : qr::modules(text);
    emit textChanged();
    update();
}

void QrCode::paint(QPainter* painter) {
    // Drawn at the screen's own pixels, so that every module covers the same whole pixels.
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // Device pixels: a 200 by 300 item at ratio 1.5 gives side 300 and margin 15.
    const int side = int(std::floor(std::min(width(), height()) * ratio));
    const QImage image = qr::placed(_modules, side, int(std::ceil(kMargin * ratio)));
    if (image.isNull()) return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    // Dividing by the ratio returns to logical units, so one image pixel lands on one device
    // pixel.
    painter->drawImage(QRectF(0, 0, side / ratio, side / ratio), image);
}
