#pragma once
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include "ui/qml_result.h"

class QQmlEngine;
class QJSEngine;

namespace update {
class Updater;
}

// The update check a person asks for on the settings screen ("Updates"): the same check and
// dialog as the one a few seconds after start.
class UpdatesQml : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Updates)
    QML_SINGLETON

public:
    static UpdatesQml* create(QQmlEngine*, QJSEngine*);
    // The updater the screens use; default: the app's own. For tests.
    static void setUpdater(update::Updater* updater);

    // → null when there is no newer build, else the offer's notes (possibly "").
    Q_INVOKABLE QmlResult fetch();
    // The offer's dialog.
    Q_INVOKABLE void showDialog(const QString& notes);

private:
    using QObject::QObject;
};
