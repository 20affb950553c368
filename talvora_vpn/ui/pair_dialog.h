#pragma once
#include "pairing/pair_server.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include "ui/qml_result.h"

class QQmlEngine;
class QJSEngine;

// Runs the pairing exchange for the dialog ("Pairing"): a server lives exactly as long as the
// dialog is shown, and what a phone sends is added as the source, as if typed into the add sheet.
class PairDialog : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Pairing)
    QML_SINGLETON
    Q_PROPERTY(QString address READ address NOTIFY addressChanged)  // "" when there is none
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)

public:
    static PairDialog* create(QQmlEngine*, QJSEngine*);
    // The newest engine's instance (tests).
    static PairDialog* current();

    // The interface listing new servers use and how they pick their address from it; tests give
    // listings of their own and pick a loopback address (empty: the system's).
    static void setInterfaces(pairing::InterfaceListing listing, pairing::PairServer::AddressChoice choose = {});

    // Adds a key a phone sent as the source; true once it is added. The app sets it when its
    // window is up; a dialog takes the one set when it opens.
    using KeySink = std::function<QCoro::Task<bool>(QString key)>;
    static void setKeySink(KeySink sink);

    QString address() const { return _address; }
    bool running() const { return _running; }

    // Starts a server, asks the shell to show the dialog and completes once the dialog has closed
    // and the server has stopped.
    Q_INVOKABLE QmlResult showPairDialog();
    // The dialog has closed (by "Закрыть", a dismissal, or an accepted key).
    Q_INVOKABLE void dialogClosed();

    // The server of the dialog now shown, if any (tests).
    pairing::PairServer* server() const { return _server; }

signals:
    void addressChanged();
    void runningChanged();
    void dialogRequested();
    void closeRequested();
    void closed();

private:
    PairDialog() = default;  // made by create(), so the newest instance is known
    QCoro::Task<void> run();
    static QCoro::Task<bool> offer(QPointer<PairDialog> dialog, KeySink sink, QString key);

    QString _address;
    bool _running = false;
    bool _closed = false;
    bool _closedByKey = false;
    QPointer<pairing::PairServer> _server;
};
