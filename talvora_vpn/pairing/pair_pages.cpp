/*
 * Builds the complete UTF-8 HTML pages returned to the browser. Both public functions produce only
 * a body fragment and hand it to one shared wrapper, which puts the head, the inline style and the
 * heading around it. The wrapper inserts the fragment as it stands, so each caller escapes the
 * text it was given before joining it to markup.
 */
#include "pairing/pair_pages.h"

namespace pairing::pages {
namespace {

const char kStyle[] =
    "body{background:#0a120d;color:#eef5ea;font-family:system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;"
    "padding:20px;margin:0}"
    "textarea{box-sizing:border-box;width:100%;min-height:140px;border-radius:12px;font-size:16px;padding:12px}"
    "button{width:100%;border:0;border-radius:999px;background:#b6e34a;color:#10200a;font-size:18px;"
    "font-weight:bold;padding:14px;margin-top:12px}"
    "p{color:#8fa296}";

QByteArray document(const QString& body) {
    return (QStringLiteral("<!DOCTYPE html><html lang=\"ru\"><head><meta charset=\"utf-8\">"
                           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                           "<title>Talvora-VPN</title><style>")
            + QLatin1String(kStyle) + QStringLiteral("</style></head><body><h2>Talvora-VPN</h2>") + body
            + QStringLiteral("</body></html>"))
        .toUtf8();
}

}  // namespace

// The field names "t" and "key" are the ones decide() looks up in the posted body, so the two
// places must change together.
QByteArray form(const QString& token) {
    return document(QStringLiteral("<p>Вставьте ссылку подписки или ключ и нажмите «Отправить на ТВ».</p>"
                                   "<form method=\"post\" action=\"/\">"
                                   "<input type=\"hidden\" name=\"t\" value=\"")
                    + token.toHtmlEscaped()
                    + QStringLiteral("\"><textarea name=\"key\" required placeholder=\"https://… или vless://…\">"
                                     "</textarea><button type=\"submit\">Отправить на ТВ</button></form>"));
}

QByteArray message(const QString& text) { return document(QStringLiteral("<p>") + text.toHtmlEscaped() + QStringLiteral("</p>")); }

}  // namespace pairing::pages
