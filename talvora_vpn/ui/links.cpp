/*
 * Supplies the settings screen's fixed texts and opens addresses through one launcher function
 * shared by the whole process. The Telegram helpers only build addresses; opening one takes a
 * separate call to `launch`.
 */
#include "ui/links.h"

#include "base/app_version.h"
#include "base/build_settings.h"

#include <QDesktopServices>

namespace {
Links::Launcher& launcher() {
    // Created on first use and returned by reference, so `setLauncher` replaces the very object
    // that `launch` calls.
    static Links::Launcher l = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return l;
}
}  // namespace

void Links::setLauncher(Launcher l) {
    // An empty launcher restores the desktop one, so `launch` never calls an empty function.
    launcher() = l ? std::move(l) : [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

QString Links::supportHandle() const { return build_settings::supportBot(); }
QString Links::setupHandle() const { return build_settings::setupBot(); }
QString Links::siteUrl() const { return build_settings::siteUrl(); }
QString Links::siteDomain() const { return QUrl(siteUrl()).host(); }
QString Links::versionText() const {
    return QStringLiteral("Версия %1 (сборка %2)").arg(app_version::kVersion).arg(app_version::kBuild);
}

bool Links::launch(const QString& address) const {
    const QUrl url(address, QUrl::StrictMode);
    // A bare word can parse as a relative URL, so validity alone is not enough and a scheme is
    // required too.
    if (!url.isValid() || url.scheme().isEmpty()) return false;
    try {
        return launcher()(url);
    } catch (...) {
        return false;
    }
}

QString Links::telegramApp(const QString& handle) const { return QStringLiteral("tg://resolve?domain=") + handle; }

QString Links::telegramWeb(const QString& handle) const {
    QUrl web(build_settings::telegramWebHost());
    // A path following a host must start with a slash; `setPath` also replaces any path the
    // setting carried.
    web.setPath(QLatin1Char('/') + handle);
    return web.toString();
}

QString Links::sourceLabel(const QString& source) const {
    if (source.isEmpty()) return QStringLiteral("не добавлена");
    const QUrl url(source, QUrl::TolerantMode);
    // Text such as "vless:opaque" has a scheme but no host, so it falls through to the manual-key
    // label.
    if (url.isValid() && !url.host().isEmpty()) return url.host();
    return QStringLiteral("ключ вставлен вручную");
}
