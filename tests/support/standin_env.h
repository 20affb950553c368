#pragma once
// Test fixture pieces for the connection bridge: a private stand-in root (registry hive) and
// APPDATA for each test, direct access to the proxy values, and a recorder of status events.
#include "base/app_error.h"
#include "base/vpn_bridge.h"
#include "common/hive.h"
#include "tests/support/wait.h"

#include <QCoroTask>
#include <QByteArray>
#include <QDir>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>
#include <string>

namespace test_support {

inline const std::string kInternetSettings = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";

// Points STANDIN_ROOT and APPDATA at fresh folders for the object's lifetime.
class StandinEnv {
public:
    StandinEnv() : oldRoot_(qgetenv("STANDIN_ROOT")), oldAppData_(qgetenv("APPDATA")) {
        QDir(dir_.path()).mkpath(QStringLiteral("root"));
        QDir(dir_.path()).mkpath(QStringLiteral("appdata"));
        qputenv("STANDIN_ROOT", QDir(dir_.path()).filePath(QStringLiteral("root")).toUtf8());
        qputenv("APPDATA", appData().toUtf8());
    }
    ~StandinEnv() {
        restore("STANDIN_ROOT", oldRoot_);
        restore("APPDATA", oldAppData_);
    }
    QString path() const { return dir_.path(); }
    QString appData() const { return QDir(dir_.path()).filePath(QStringLiteral("appdata")); }

private:
    static void restore(const char* name, const QByteArray& old) {
        if (old.isNull())
            qunsetenv(name);
        else
            qputenv(name, old);
    }
    QTemporaryDir dir_;
    QByteArray oldRoot_, oldAppData_;
};

// The three proxy values as the hive holds them (nullopt: no such value).
struct ProxyValues {
    std::optional<standin::hive::Value> enable, server, override_;
    bool operator==(const ProxyValues&) const = default;
};

inline ProxyValues readProxy() {
    return {standin::hive::get(kInternetSettings, "ProxyEnable"), standin::hive::get(kInternetSettings, "ProxyServer"),
            standin::hive::get(kInternetSettings, "ProxyOverride")};
}

inline void writeProxy(const ProxyValues& v) {
    const std::pair<const char*, const std::optional<standin::hive::Value>*> all[] = {
        {"ProxyEnable", &v.enable}, {"ProxyServer", &v.server}, {"ProxyOverride", &v.override_}};
    for (const auto& [name, value] : all) {
        if (*value)
            standin::hive::set(kInternetSettings, name, **value);
        else
            standin::hive::remove(kInternetSettings, name);
    }
}

inline ProxyValues corporateProxy() {
    return {standin::hive::Value::dword(1), standin::hive::Value::sz("proxy.corp.example:3128"),
            standin::hive::Value::sz("*.corp.example;<local>")};
}

// Waits for a task that may fail and gives its error text, empty when it succeeded.
// (QCoro::waitFor itself never returns when the awaited task throws.)
inline QString errorOf(QCoro::Task<void>&& task) {
    try {
        waitOrThrow(std::move(task));
    } catch (const std::exception& e) {
        return errorText(e);
    }
    return QString();
}

// Collects the states a bridge emits.
struct StatusLog {
    QStringList states;
    VpnBridge::Listener listener() {
        return [this](const WinStatus& s) { states << s.state; };
    }
};

}  // namespace test_support
