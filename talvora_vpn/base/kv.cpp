#include "kv.h"

#include "app_error.h"
#include "bounded_json.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <filesystem>
#include <system_error>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// QSettings in JSON form keeps value types (bool stays bool, integers stay integers) on every
// platform, which the store's typed reads rely on.
bool readJsonSettings(QIODevice& device, QSettings::SettingsMap& map) {
    const QByteArray bytes = device.readAll();
    if (bytes.trimmed().isEmpty()) return true;
    if (!bounded_json::withinDepth(std::string_view(bytes.constData(), size_t(bytes.size())))) return false;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return false;
    map = doc.object().toVariantMap();
    return true;
}

bool writeJsonSettings(QIODevice& device, const QSettings::SettingsMap& map) {
    return device.write(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact)) >= 0;
}

QString settingsStatusText(QSettings::Status s) {
    return s == QSettings::AccessError ? QStringLiteral("preferences store: access error")
                                       : QStringLiteral("preferences store: format error");
}

QString osErrorText(const char* what, const QString& path, const std::error_code& ec) {
    return QStringLiteral("%1, path = '%2' (OS Error: %3, errno = %4)")
        .arg(QString::fromLatin1(what), path, QString::fromLocal8Bit(ec.message().c_str()))
        .arg(ec.value());
}

// The store holds server credentials ("cache") and values the app acts on ("savedProxy", "src"):
// its folder is the user's alone. Off Windows that is checked and enforced here; on Windows the
// folder lies under the user's own profile, whose access list it inherits.
void ownerOnlyFolder(const QString& dir) {
#ifndef Q_OS_WIN
    struct stat st {};
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw AppError(QStringLiteral("not a folder: ") + dir);
    if (st.st_uid != ::getuid()) throw AppError(QStringLiteral("the folder belongs to another user: ") + dir);
    if ((st.st_mode & 077) != 0 && ::chmod(QFile::encodeName(dir).constData(), 0700) != 0)
        throw AppError(QStringLiteral("cannot make the folder private: ") + dir);
#else
    (void)dir;
#endif
}

// Writes `bytes` as the store file: beside it first, then renamed over it, readable by the owner only.
bool writeStoreFile(const QString& file, const QByteArray& bytes) {
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly)) return false;
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Flushed before the commit: a write that fails only when the buffer reaches the disk (a full
    // disk, a size limit) is not reported by commit(), which would put a torn file in place.
    if (out.write(bytes) != bytes.size() || !out.flush()) {
        out.cancelWriting();
        return false;
    }
    return out.commit();
}

// A store file left at an earlier build's place is read and moved into the user's folder.
void moveLegacyFile(const QStringList& legacy, const QString& file, const KV::Log& log) {
    for (const QString& dir : legacy) {
        const QString old = dir + QStringLiteral("/talvora_store.json");
        QFile in(old);
        if (!in.exists() || !in.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = in.readAll();
        in.close();
        if (!writeStoreFile(file, bytes)) return;
        QFile::remove(old);
        log(QStringLiteral("хранилище: файл перенесён из ") + dir);
        return;
    }
}

}  // namespace

QStringList KV::defaultDirectories() {
#ifdef Q_OS_WIN
    const QString base = qEnvironmentVariable("LOCALAPPDATA");
    if (base.isEmpty()) return {};
#else
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (!QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.local/share");
#endif
    return {QDir(base).filePath(QStringLiteral("Talvora"))};
}

QStringList KV::legacyDirectories() {
    return {QStringLiteral("/data/user/0/ru.talvora.talvora_vpn/files"),
            QStringLiteral("/data/data/ru.talvora.talvora_vpn/files")};
}

QSettings::Format KV::jsonSettingsFormat() {
    static const QSettings::Format format =
        QSettings::registerFormat(QStringLiteral("json"), readJsonSettings, writeJsonSettings);
    return format;
}

QCoro::Task<std::unique_ptr<KV>> KV::open(Log log, Options options) {
    std::unique_ptr<KV> kv(new KV());
    QString failure;
    try {
        std::unique_ptr<QSettings> prefs =
            options.platformStore
                ? options.platformStore()
                : std::make_unique<QSettings>(jsonSettingsFormat(), QSettings::UserScope, QStringLiteral("Talvora"),
                                              QStringLiteral("Talvora-VPN"));
        if (!prefs) throw AppError(QStringLiteral("preferences store unavailable"));
        (void)prefs->allKeys();  // surfaces a store that is present but broken
        if (prefs->status() != QSettings::NoError) throw AppError(settingsStatusText(prefs->status()));
        kv->_prefs = std::move(prefs);
        log(QStringLiteral("хранилище: настройки платформы"));
        co_return kv;
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    log(QStringLiteral("настройки платформы не работают: ") + failure.left(90));

    const QStringList dirs = options.directories.isEmpty() ? defaultDirectories() : options.directories;
    const QStringList legacy = options.directories.isEmpty() && options.legacyDirectories.isEmpty()
                                   ? legacyDirectories()
                                   : options.legacyDirectories;
    for (const QString& dir : dirs) {
        try {
            const std::filesystem::path p(dir.toStdString());
            std::error_code ec;
            const bool exists = std::filesystem::exists(p, ec);
            if (ec) throw AppError(osErrorText("Exists failed", dir, ec));
            if (!exists) {
                std::filesystem::create_directories(p, ec);
                if (ec) throw AppError(osErrorText("Creation failed", dir, ec));
            }
            ownerOnlyFolder(dir);
            const QString file = dir + QStringLiteral("/talvora_store.json");
            if (!QFileInfo::exists(file)) moveLegacyFile(legacy, file, log);
            QFile f(file);
            if (f.exists() && f.open(QIODevice::ReadOnly)) {
                // Unreadable or non-object content is treated as empty; the next write replaces it.
                auto parsed = bounded_json::parse<nlohmann::ordered_json>(f.readAll().toStdString());
                if (parsed.is_object()) kv->_data = std::move(parsed);
            }
            kv->_file = file;
            log(QStringLiteral("хранилище: файл ") + dir);
            co_return kv;
        } catch (const std::exception& e) {
            log(QStringLiteral("файл ") + dir + QStringLiteral(": ") + errorText(e));
        }
    }
    co_return std::unique_ptr<KV>();
}

std::optional<QString> KV::getString(const QString& key) const {
    if (_prefs) {
        const QVariant v = _prefs->value(key);
        if (v.typeId() == QMetaType::QString) return v.toString();
        return std::nullopt;
    }
    auto it = _data.find(key.toStdString());
    if (it == _data.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

std::optional<bool> KV::getBool(const QString& key) const {
    if (_prefs) {
        const QVariant v = _prefs->value(key);
        if (v.typeId() == QMetaType::Bool) return v.toBool();
        return std::nullopt;
    }
    auto it = _data.find(key.toStdString());
    if (it == _data.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<qint64> KV::getInt(const QString& key) const {
    if (_prefs) {
        const QVariant v = _prefs->value(key);
        switch (v.typeId()) {
            case QMetaType::Int:
            case QMetaType::LongLong:
            case QMetaType::UInt:
            case QMetaType::ULongLong:
                return v.toLongLong();
            default:
                return std::nullopt;
        }
    }
    auto it = _data.find(key.toStdString());
    if (it == _data.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<qint64>();
}

QCoro::Task<void> KV::setString(QString key, QString value) {
    return _set(std::move(key), value.toStdString(), QVariant(value));
}
QCoro::Task<void> KV::setBool(QString key, bool value) { return _set(std::move(key), value, QVariant(value)); }
QCoro::Task<void> KV::setInt(QString key, qint64 value) { return _set(std::move(key), value, QVariant(value)); }

QCoro::Task<void> KV::_set(QString key, nlohmann::ordered_json value, QVariant prefsValue) {
    if (_prefs) {
        _writePrefs([&](QSettings& prefs) { prefs.setValue(key, prefsValue); });
        co_return;
    }
    _data[key.toStdString()] = std::move(value);
    _save();
    co_return;
}

QCoro::Task<void> KV::remove(QString key) {
    if (_prefs) {
        _writePrefs([&](QSettings& prefs) { prefs.remove(key); });
        co_return;
    }
    _data.erase(key.toStdString());
    _save();
    co_return;
}

// A settings object keeps the first error of any sync for its whole life, so one failed write (a
// folder briefly unwritable, a file held by another program) would make every later write look
// failed although it reaches the disk. Each write therefore uses a settings object of its own on
// the same store: it shares the store's unsaved changes within the process (a value whose write
// failed still reads back, and the next write that reaches the disk carries it along) and reports
// only the outcome of its own sync.
void KV::_writePrefs(const std::function<void(QSettings&)>& change) {
    QSettings writer(_prefs->fileName(), _prefs->format());
    change(writer);
    writer.sync();
    if (writer.status() != QSettings::NoError) throw AppError(settingsStatusText(writer.status()));
}

// The whole map is written in one go: to a temporary file beside the store, flushed to disk,
// then renamed over it, so a crash mid-write never leaves a torn or empty store. Writes run to
// completion on the UI thread, so they never overlap and the file always ends with the latest map.
// Errors are ignored: the in-memory value stays changed for the rest of the run.
void KV::_save() {
    const std::string text = _data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    writeStoreFile(_file, QByteArray(text.data(), qsizetype(text.size())));
}
