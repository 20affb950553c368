/*
 * Supplies the app's fixed settings, each from an environment override or else from the text
 * compiled in. Ordinary settings go through value(); those that decide trust go through
 * trustValue(), which looks at the environment only after allowTrustOverrides() has been called.
 * Nothing is cached, so each call reads the environment again. Lists are kept as one
 * comma-separated text and split on the way out.
 */
#include "build_settings.h"

#include "build_settings_values.h"

#include <QByteArray>

namespace build_settings {

QString value(const char* name, const QString& builtIn) {
    const QByteArray env = qgetenv(QByteArray("TALVORA_SETTING_") + name);
    // Tests for null, not for empty: a variable set to an empty text still overrides, and for a
    // list setting that gives an empty list.
    return env.isNull() ? builtIn : QString::fromUtf8(env);
}

namespace {
// Starts as false and is never set back, so the call that sets it has to come before the first
// trust setting is read.
bool trustOverrides = false;

// A setting that decides trust: the build's value, unless a test program allowed overrides.
QString trustValue(const char* name, const QString& builtIn) {
    return trustOverrides ? value(name, builtIn) : builtIn;
}
}  // namespace

void allowTrustOverrides() { trustOverrides = true; }

QString connectivityCheckUrl() {
    return value("CONNECTIVITY_CHECK_URL", QStringLiteral(TALVORA_BUILD_CONNECTIVITY_CHECK_URL));
}

QString subscriptionPathPrefix() { return value("SUB_PATH_PREFIX", QStringLiteral(TALVORA_BUILD_SUB_PATH_PREFIX)); }

QStringList subscriptionMirrors() {
    // Empty parts are dropped, so "a,,b" gives two entries, but spaces around a part are kept.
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
    return trustValue("UPDATE_BASES", QStringLiteral(TALVORA_BUILD_UPDATE_BASES))
        .split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QStringList updatePublishers() {
    return trustValue("UPDATE_PUBLISHERS", QStringLiteral(TALVORA_BUILD_UPDATE_PUBLISHERS))
        .split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QString updateCaFile() { return trustValue("UPDATE_CA_FILE", QStringLiteral(TALVORA_BUILD_UPDATE_CA_FILE)); }

QString updateCheckTool() { return trustValue("UPDATE_CHECK_TOOL", QStringLiteral("/usr/bin/osslsigncode")); }

}  // namespace build_settings
