/*
 * Looks up settings in the environment first, then in the values built into the program.
 */
#include "build_settings.h"

#include "build_settings_values.h"

#include <QByteArray>

namespace build_settings {

QString value(const char* name, const QString& builtIn) {
    // A variable set to empty text still overrides; only an unset one is null.
    const QByteArray env = qgetenv(QByteArray("TALVORA_SETTING_") + name);
    return env.isNull() ? builtIn : QString::fromUtf8(env);
}

QString connectivityCheckUrl() {
    return value("CONNECTIVITY_CHECK_URL", QStringLiteral(TALVORA_BUILD_CONNECTIVITY_CHECK_URL));
}

}  // namespace build_settings
