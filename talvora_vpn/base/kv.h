#pragma once
#include <QCoroTask>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

// The app's persistent store of settings and caches: a flat map from text keys to text, bool or
// integer values. Backed by the platform preferences store when it works, else by a JSON file
// "talvora_store.json" in the first usable fallback directory, a folder of the user's own.
// How KV::open finds its backends (tests point both at temporary places).
struct KVOptions {
    // Opens the platform preferences store; the default is the app's QSettings.
    std::function<std::unique_ptr<QSettings>()> platformStore;
    // Fallback directories, tried in order; empty means defaultDirectories().
    QStringList directories;
    // Where earlier builds kept the file: one found there while the chosen directory holds none is
    // read and moved over. With `directories` empty, legacyDirectories() is used as well.
    QStringList legacyDirectories;
};

class KV {
public:
    using Log = std::function<void(const QString&)>;

    using Options = KVOptions;

    // The user's own folder: %LOCALAPPDATA%\\Talvora on Windows, $XDG_DATA_HOME/Talvora elsewhere.
    static QStringList defaultDirectories();
    // The folders earlier builds used (on Windows under C:\\data, which any local user can create).
    static QStringList legacyDirectories();
    static QSettings::Format jsonSettingsFormat();

    // Completes with a store, or with none when no backend works.
    static QCoro::Task<std::unique_ptr<KV>> open(Log log, Options options = {});

    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    std::optional<qint64> getInt(const QString& key) const;

    QCoro::Task<void> setString(QString key, QString value);
    QCoro::Task<void> setBool(QString key, bool value);
    QCoro::Task<void> setInt(QString key, qint64 value);
    QCoro::Task<void> remove(QString key);

    bool usesFile() const { return !_file.isEmpty(); }
    QString filePath() const { return _file; }

private:
    KV() = default;
    QCoro::Task<void> _set(QString key, nlohmann::ordered_json value, QVariant prefsValue);
    void _save();
    void _writePrefs(const std::function<void(QSettings&)>& change);

    std::unique_ptr<QSettings> _prefs;
    QString _file;  // non-empty when the file backend is in use
    nlohmann::ordered_json _data = nlohmann::ordered_json::object();
};
