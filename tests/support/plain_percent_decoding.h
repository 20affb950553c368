#pragma once
// Percent-decoding the plain way, kept for holding the faster readings of link text to: a text
// without "%" as it is; otherwise the escapes decoded in the text's UTF-8 form, then a strict
// UTF-8 decoder. nullopt on a broken escape or bytes that are not sound UTF-8.
#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <cctype>
#include <optional>

namespace test_support {

inline std::optional<QString> plainPercentDecode(const QString& text) {
    if (!text.contains(QLatin1Char('%'))) return text;
    QByteArray bytes;
    const QByteArray utf8 = text.toUtf8();
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (c != '%') {
            bytes.append(c);
            continue;
        }
        if (i + 2 >= utf8.size() || !isxdigit(uchar(utf8[i + 1])) || !isxdigit(uchar(utf8[i + 2]))) return std::nullopt;
        const int v = utf8.mid(i + 1, 2).toInt(nullptr, 16);
        bytes.append(char(v));
        i += 2;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString out = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return out;
}

}  // namespace test_support
