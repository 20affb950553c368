#pragma once
#include "update/updater.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <optional>

class QQmlEngine;
class QJSEngine;

// The app-wide navigator: code that runs without a screen of its own (the update check a few
// seconds after start) shows message bars and dialogs on whatever screen is current through it,
// or nothing when no screen is shown. The shell attaches itself while it is on screen.
class Navigator : public QObject, public update::UpdatePrompt {
    Q_OBJECT
    QML_NAMED_ELEMENT(Nav)
    QML_SINGLETON
    Q_PROPERTY(bool hasScreen READ hasScreen NOTIFY hasScreenChanged)

public:
    static Navigator* create(QQmlEngine*, QJSEngine*);

    bool hasScreen() const override { return _screens > 0; }

    // A message bar on the current screen; false (and nothing shown) when there is none.
    bool toast(const QString& text) override;
    // A dialog with the given buttons on the current screen: the index of the button pressed,
    // or none when the dialog was dismissed otherwise or there is no screen. The button at
    // `filled` (if any) is drawn filled, as the one the dialog suggests.
    QCoro::Task<std::optional<int>> ask(QString title, QString text, QStringList buttons, int filled = -1) override;
    // A dialog that only code closes (closeTop): a spinner and the text, above everything the
    // screens offer. False (and nothing shown) when there is no screen.
    bool showProgress(const QString& text) override;
    // Bytes received of the declared total (total <= 0: unknown) for the progress dialog.
    void setProgress(qint64 received, qint64 total) override;
    // Closes the topmost dialog when it can be closed.
    void closeTop() override;

    // Called by the shell.
    Q_INVOKABLE void attach();
    Q_INVOKABLE void detach();
    Q_INVOKABLE void answer(int id, int button);

signals:
    void hasScreenChanged();
    void toastRequested(const QString& text);
    void dialogRequested(int id, const QString& title, const QString& text, const QStringList& buttons, int filled);
    void progressRequested(const QString& text);
    void progressChanged(qint64 received, qint64 total);
    void closeTopRequested();
    void answered(int id, int button);

private:
    Navigator() = default;
    friend Navigator& appNavigator();
    int _screens = 0;
    int _nextId = 1;
};

// The one navigator of the process, created on first use.
Navigator& appNavigator();
