#pragma once
// An AppController over a platform store in a temporary folder (seeded with `stored`) and a fake bridge.
#include "core/app_controller.h"
#include "tests/support/fake_bridge.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

struct ControllerHarness {
    QTemporaryDir tmp;
    QString prefs = tmp.path() + QStringLiteral("/prefs.json");
    FakeBridge* bridge = nullptr;
    AppControllerOptions options;
    std::unique_ptr<AppController> c;

    explicit ControllerHarness(const QJsonObject& stored = {}, bool withStore = true) {
        QFile f(prefs);
        f.open(QIODevice::WriteOnly);
        f.write(QJsonDocument(stored).toJson());
        f.close();
        if (withStore) {
            options.kvOptions.platformStore = [this] {
                return std::make_unique<QSettings>(prefs, KV::jsonSettingsFormat());
            };
        } else {
            // Neither backend works: the platform store is missing and both directories are blocked.
            options.kvOptions.platformStore = [] { return std::unique_ptr<QSettings>(); };
            options.kvOptions.directories = {prefs + QStringLiteral("/a"), prefs + QStringLiteral("/b")};
        }
        options.bridgeFactory = [this](VpnBridge::Listener l) {
            auto b = std::make_unique<FakeBridge>(std::move(l));
            bridge = b.get();
            return b;
        };
        c = std::make_unique<AppController>(options);
    }

    void init() { QCoro::waitFor(c->init()); }

    // What the store file holds now.
    QJsonObject stored() const {
        QFile f(prefs);
        f.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(f.readAll()).object();
    }

    // The start-up lines without their time stamps; checks every stamp's form.
    QStringList initLines() const {
        static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d init: "));
        QStringList out;
        for (const QString& e : c->events()) {
            const auto m = stamp.match(e);
            if (m.hasMatch()) out << e.mid(m.capturedLength());
        }
        return out;
    }
};
