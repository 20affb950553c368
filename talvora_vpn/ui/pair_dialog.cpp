/*
 * Keeps a pairing server running for one showing of the dialog and hands each key it receives to
 * the process-wide sink. run() drives the sequence: start the server, announce its address,
 * request the dialog, wait for closed(), then stop the server. Keys arrive meanwhile through
 * offer(), which asks the dialog to close once the sink has accepted one; _closed and _closedByKey
 * carry that outcome back to run().
 */
#include "ui/pair_dialog.h"

#include "ui/navigator.h"

#include <QCoroSignal>

namespace {
QPointer<PairDialog> g_current;

pairing::InterfaceListing& interfaces() {
    static pairing::InterfaceListing listing = pairing::systemInterfaces();
    return listing;
}

pairing::PairServer::AddressChoice& addressChoice() {
    static pairing::PairServer::AddressChoice choose = pairing::chooseAddress;
    return choose;
}

PairDialog::KeySink& keySink() {
    static PairDialog::KeySink sink;
    return sink;
}
}  // namespace

PairDialog* PairDialog::create(QQmlEngine*, QJSEngine*) {
    auto* dialog = new PairDialog();  // the engine owns it
    g_current = dialog;
    return dialog;
}

PairDialog* PairDialog::current() { return g_current; }

void PairDialog::setInterfaces(pairing::InterfaceListing listing, pairing::PairServer::AddressChoice choose) {
    interfaces() = listing ? std::move(listing) : pairing::systemInterfaces();
    addressChoice() = choose ? std::move(choose) : pairing::chooseAddress;
}

void PairDialog::setKeySink(KeySink sink) { keySink() = std::move(sink); }

QmlResult PairDialog::showPairDialog() {
    // `self` is a parameter because the closure dies with this statement, while parameters live on
    // in the coroutine.
    return {qjsEngine(this), [](QPointer<PairDialog> self) -> QCoro::Task<QVariant> {
                if (self) co_await self->run();
                co_return QVariant();
            }(this)};
}

void PairDialog::dialogClosed() { emit closed(); }

QCoro::Task<void> PairDialog::run() {
    if (_running) co_return;  // one dialog at a time
    QPointer<PairDialog> self(this);
    _running = true;
    _closed = false;
    _closedByKey = false;
    emit runningChanged();

    // Copied, so a later setKeySink() does not affect a dialog already open.
    KeySink sink = keySink();
    pairing::PairServer::Options options;
    options.interfaces = interfaces();
    options.choose = addressChoice();
    // A child, so the server goes with this object whatever happens to the dialog.
    auto* server = new pairing::PairServer(
        [self, sink](QString key) { return offer(self, sink, std::move(key)); }, options, this);
    _server = server;
    _address = server->start().value_or(QString());
    emit addressChanged();

    // Without a screen nobody would report closed(), so the wait is skipped and the server stops
    // straight away.
    if (appNavigator().hasScreen()) {
        emit dialogRequested();
        co_await qCoro(this, &PairDialog::closed);
    }
    // The object may have been destroyed during the wait, so no member is touched before this
    // check.
    if (!self) co_return;
    _closed = true;
    // An accepted key closed the dialog: its phone gets the success page before the server stops.
    if (_closedByKey && server) co_await server->settle();
    if (!self) co_return;
    if (server) {
        server->stop();
        server->deleteLater();
    }
    _server = nullptr;
    _running = false;
    emit runningChanged();
}

QCoro::Task<bool> PairDialog::offer(QPointer<PairDialog> dialog, KeySink sink, QString key) {
    if (!sink) co_return false;
    bool added = false;
    try {
        added = co_await sink(key);
    } catch (...) {
        added = false;
    }
    // The sink may finish after the dialog has closed or gone: the phone still gets the result,
    // but no close is requested.
    if (added && dialog && !dialog->_closed) {
        dialog->_closed = true;
        dialog->_closedByKey = true;
        emit dialog->closeRequested();
    }
    co_return added;
}
