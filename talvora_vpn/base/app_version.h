#pragma once
// This program's version text and build number: the report's head line, the settings screen and
// the update check (a newer build on the update server) all read them here.
#include <QString>
#include <QtGlobal>

namespace app_version {

inline const QString kVersion = QStringLiteral("1.0.0");
inline constexpr qint64 kBuild = 53;

}  // namespace app_version
