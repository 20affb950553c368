#pragma once
// The pages a phone's browser sees: one HTML document each, Russian, dark, for a phone screen.
#include <QByteArray>
#include <QString>

namespace pairing::pages {

inline const QString kWrongCode = QStringLiteral("Отсканируйте QR-код на экране телевизора.");
inline const QString kStaleCode = QStringLiteral("Код устарел. Отсканируйте QR-код на экране заново.");
inline const QString kTooLong = QStringLiteral("Слишком длинный текст.");
inline const QString kAdded = QStringLiteral("Готово! Подписка добавлена, смотрите на экран телевизора.");
inline const QString kNotRead = QStringLiteral("Не удалось прочитать ключ. Проверьте ссылку и попробуйте ещё раз.");

// The form that sends a subscription or key, carrying the code in a hidden field.
QByteArray form(const QString& token);
// The heading and one paragraph holding `message`.
QByteArray message(const QString& message);

}  // namespace pairing::pages
