#include "build_settings.h"

#include "build_settings_values.h"

#include <QByteArray>

namespace build_settings {

QString value(const char* name, const QString& builtIn) {
    const QByteArray env = qgetenv(QByteArray("TALVORA_SETTING_") + name);
    return env.isNull() ? builtIn : QString::fromUtf8(env);
}

QString connectivityCheckUrl() {
    return value("CONNECTIVITY_CHECK_URL", QStringLiteral(TALVORA_BUILD_CONNECTIVITY_CHECK_URL));
}

QString subscriptionPathPrefix() { return value("SUB_PATH_PREFIX", QStringLiteral(TALVORA_BUILD_SUB_PATH_PREFIX)); }

QStringList subscriptionMirrors() {
    return value("SUB_MIRRORS", QStringLiteral(TALVORA_BUILD_SUB_MIRRORS)).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QString relayAddress() { return value("RELAY_ADDRESS", QStringLiteral(TALVORA_BUILD_RELAY_ADDRESS)); }

QStringList relayTable() {
    return value("RELAY_TABLE", QStringLiteral(TALVORA_BUILD_RELAY_TABLE)).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QStringList directDomains() {
    return value("DIRECT_DOMAINS", QStringLiteral(TALVORA_BUILD_DIRECT_DOMAINS))
        .split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QString supportBot() { return value("SUPPORT_BOT", QStringLiteral(TALVORA_BUILD_SUPPORT_BOT)); }
QString setupBot() { return value("SETUP_BOT", QStringLiteral(TALVORA_BUILD_SETUP_BOT)); }
QString siteUrl() { return value("SITE_URL", QStringLiteral(TALVORA_BUILD_SITE_URL)); }
QString telegramWebHost() { return value("TELEGRAM_WEB_HOST", QStringLiteral(TALVORA_BUILD_TELEGRAM_WEB_HOST)); }

QString flagImageHost() { return value("FLAG_IMAGE_HOST", QStringLiteral(TALVORA_BUILD_FLAG_IMAGE_HOST)); }

QStringList updateBases() {
    return value("UPDATE_BASES", QStringLiteral(TALVORA_BUILD_UPDATE_BASES)).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QStringList updatePublishers() {
    return value("UPDATE_PUBLISHERS", QStringLiteral(TALVORA_BUILD_UPDATE_PUBLISHERS))
        .split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QString updateCaFile() { return value("UPDATE_CA_FILE", QStringLiteral(TALVORA_BUILD_UPDATE_CA_FILE)); }

}  // namespace build_settings
