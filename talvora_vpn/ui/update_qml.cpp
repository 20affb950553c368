/*
 * Lets QML look for a newer build and open its dialog, passing each call to the app's own updater
 * unless another one was set.
 */
#include "ui/update_qml.h"

#include "update/updater.h"

#include <QJSEngine>
#include <QPointer>
#include <QVariant>

namespace {
// Becomes null when the set updater is destroyed, and updater() then falls back to the app's own.
QPointer<update::Updater> g_updater;

update::Updater& updater() {
    if (g_updater) return *g_updater;
    return update::appUpdater();
}
}  // namespace

UpdatesQml* UpdatesQml::create(QQmlEngine*, QJSEngine* js) {
    qRegisterMetaType<QmlResult>();
    auto* u = new UpdatesQml();
    QJSEngine::setObjectOwnership(u, QJSEngine::JavaScriptOwnership);
    (void)js;
    return u;
}

void UpdatesQml::setUpdater(update::Updater* u) { g_updater = u; }

QmlResult UpdatesQml::fetch() {
    // The updater is a parameter and not a capture: the lambda object is gone when the coroutine
    // resumes, while parameters live in its frame.
    return {qjsEngine(this), [](update::Updater& u) -> QCoro::Task<QVariant> {
        const std::optional<update::UpdateInfo> offer = co_await u.fetchUpdate();
        if (!offer) co_return QVariant::fromValue(nullptr);
        co_return QVariant(offer->notes);
    }(updater())};
}

void UpdatesQml::showDialog(const QString& notes) { updater().showUpdateDialog(update::UpdateInfo{notes}); }
