// libFuzzer target over the stored-value readers of KV: the input is the content of the store
// file (file backend) and of the platform settings file. Opening never fails on content, reads
// answer only values of the asked type, and the next write leaves a JSON object on disk. The
// bridge's kept proxy values, read from a stored text, read back as written.
#include "base/app_error.h"
#include "base/bounded_json.h"
#include "base/kv.h"
#include "tests/support/fuzz_support.h"
#include "win_vpn/win_vless.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using fuzz_support::check;

namespace {

QTemporaryDir* tmp = nullptr;

const char* const kKeys[] = {"src", "cache", "meta", "updatedAt", "selRaw", "bypassRu", "autoUpdate", "hwid", "savedProxy", ""};

void writeFile(const QString& path, const uint8_t* data, size_t size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) fuzz_support::fail("cannot write the store file");
    f.write(reinterpret_cast<const char*>(data), qint64(size));
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Whatever the stored text, the reader answers values or none; what it answers is written and
// read back unchanged.
void savedProxy(const QString& text) {
    const std::optional<SavedProxy> saved = WinVless::_readSavedProxy(text);
    if (!saved) return;
    check(WinVless::_readSavedProxy(WinVless::_savedProxyText(*saved)) == saved, "kept proxy values round-trip", text);
}

void readAll(KV& kv) {
    for (const char* key : kKeys) {
        const QString k = QString::fromLatin1(key);
        const bool asText = kv.getString(k).has_value();
        const bool asBool = kv.getBool(k).has_value();
        const bool asInt = kv.getInt(k).has_value();
        check(int(asText) + int(asBool) + int(asInt) <= 1, "a value has one type", k);
    }
    if (const auto text = kv.getString(QString::fromLatin1(WinVless::kSavedProxyKey))) savedProxy(*text);
}

void fileBackend(const uint8_t* data, size_t size, const QString& input) {
    const QString dir = tmp->path() + QStringLiteral("/files");
    const QString file = dir + QStringLiteral("/talvora_store.json");
    writeFile(file, data, size);
    KVOptions o;
    o.platformStore = [] { return std::unique_ptr<QSettings>(); };
    o.directories = {dir};
    auto kv = QCoro::waitFor(KV::open([](const QString&) {}, o));
    check(kv && kv->usesFile(), "the file store opens whatever the file holds", input);
    readAll(*kv);
    QCoro::waitFor(kv->setString(QStringLiteral("src"), QStringLiteral("written")));
    const auto after = nlohmann::ordered_json::parse(readFile(file).toStdString(), nullptr, false);
    check(after.is_object() && after.value("src", "") == "written", "the write leaves a JSON object", input);
}

void platformBackend(const uint8_t* data, size_t size, const QString& input) {
    static int n = 0;
    // A new name each round: the settings layer keeps files it has read by name.
    const QString file = tmp->path() + QStringLiteral("/prefs%1.json").arg(++n % 64);
    writeFile(file, data, size);
    KVOptions o;
    o.platformStore = [&] { return std::make_unique<QSettings>(file, KV::jsonSettingsFormat()); };
    o.directories = {tmp->path() + QStringLiteral("/fallback")};
    auto kv = QCoro::waitFor(KV::open([](const QString&) {}, o));
    check(bool(kv), "some store opens", input);
    readAll(*kv);
    if (kv->usesFile()) return;
    try {
        QCoro::waitFor(kv->setBool(QStringLiteral("autoUpdate"), false));
    } catch (const AppError&) {
        return;
    }
    const QByteArray after = readFile(file);
    const auto doc = nlohmann::ordered_json::parse(after.toStdString(), nullptr, false);
    check(doc.is_object() && doc.value("autoUpdate", true) == false, "the write leaves a JSON object", input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_support::init(argc, argv);
    static QTemporaryDir dir;
    tmp = &dir;
    QDir().mkpath(dir.path() + QStringLiteral("/files"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString input = fuzz_support::text(data, size);
    try {
        savedProxy(input);
        fileBackend(data, size, input);
        platformBackend(data, size, input);
    } catch (const std::exception& e) {
        fuzz_support::fail("the store threw", errorText(e));
    }
    return 0;
}
