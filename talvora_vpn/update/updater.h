#pragma once
// The app's self-update: asks the operator's two update servers for the newest build, offers it
// in a dialog, downloads the Windows installer, checks its signature, stops the core, starts the
// installer and ends the app so the installer can replace it.
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace installer_file {
class Held;
}

namespace update {

// Where the updater shows itself: message bars and dialogs on the app's current screen. The
// screens' navigator is the app's one.
class UpdatePrompt {
public:
    virtual ~UpdatePrompt() = default;
    virtual bool hasScreen() const = 0;
    // A message bar; false (and nothing shown) when there is no screen.
    virtual bool toast(const QString& text) = 0;
    // A dialog: the index of the button pressed, or none when dismissed or there is no screen.
    // The button at `filled` (if any) is drawn as the one the dialog suggests.
    virtual QCoro::Task<std::optional<int>> ask(QString title, QString text, QStringList buttons, int filled) = 0;
    // A dialog only closeTop() closes: a spinner and the text. False when there is no screen.
    virtual bool showProgress(const QString& text) = 0;
    // Bytes received of the declared total (total <= 0: unknown).
    virtual void setProgress(qint64 received, qint64 total) = 0;
    virtual void closeTop() = 0;
};

// An offer of a newer build.
struct UpdateInfo {
    QString notes;  // possibly empty
};

// How an installer that passed the trust check is started. Tests replace it.
struct InstallerLauncher {
    // Empty when this system can run the installer, else why not (shown to the person).
    std::function<QString()> unavailable;
    // Starts the installer detached; empty once it runs, else why it could not start. `path` names
    // exactly the file that was checked (see installer_file::Held::usePath).
    std::function<QString(const QString& path, const QStringList& args)> start;

    // The system's own: a detached process on Windows; elsewhere none can run.
    static InstallerLauncher system();
};

struct UpdaterOptions {
    // The two update servers (scheme, host, port); default: the build's.
    QStringList bases;
    std::chrono::milliseconds manifestLimit{10000};
    std::chrono::milliseconds downloadLimit{300000};
    // The largest installer taken: a mirror that sends more is cut off before it fills the disk.
    qint64 downloadMaxBytes = qint64(1) << 30;
    // Where the download's private folder (a new one with a random name, only the user's) is made;
    // the installer is saved in it as "Talvora-VPN-Update.exe". Default: the temporary directory.
    QString downloadFolder;
    // Empty when the file may be started, else why not; default: the Authenticode check with the
    // build's accepted publishers. Runs on a worker thread, so the window keeps drawing.
    std::function<QString(const QString& path)> trustCheck;
    // Default: InstallerLauncher::system().
    InstallerLauncher launcher;
    // Stops the core and restores the proxy before the installer starts; none: nothing runs.
    std::function<QCoro::Task<void>()> stopCore;
    // Where the offer, the progress and a failure are shown; none: no screen.
    UpdatePrompt* prompt = nullptr;
    // Ends the process; default: QCoreApplication::exit.
    std::function<void(int code)> exit;
};

class Updater : public QObject {
    Q_OBJECT
public:
    explicit Updater(UpdaterOptions options = {}, QObject* parent = nullptr);
    ~Updater() override;

    // The server the update comes from: the first base until one answers with a valid manifest,
    // then that one for the rest of the run.
    QString updateBase() const { return _updateBase; }
    // The Windows installer's address on that server.
    QString installerUrl() const;

    // An offer when a newer build is available, otherwise none. Never fails.
    QCoro::Task<std::optional<UpdateInfo>> fetchUpdate();
    // fetchUpdate, then the dialog when there is an offer and a screen to show it on.
    QCoro::Task<void> checkUpdateAndAsk();
    // The offer's dialog; completes when it is closed. "Обновить" starts startUpdate and does not
    // wait for it.
    QCoro::Task<void> showUpdateDialog(UpdateInfo info);
    // Downloads, checks and starts the installer, then ends the app; a failure is shown in a
    // message bar and the app keeps running.
    QCoro::Task<void> startUpdate();

    // What the app gives its one updater: how the core is stopped, where it shows itself.
    void connectApp(std::function<QCoro::Task<void>()> stopCore, UpdatePrompt* prompt);

    // Runs checkUpdateAndAsk once after `delay`.
    void checkLater(std::chrono::milliseconds delay = std::chrono::seconds(4));

    static QString dialogText(const UpdateInfo& info);
    // The Authenticode check of this system with the build's accepted publishers: empty when the
    // file passes, else why not.
    static QString systemTrustCheck(const QString& path);
    static const QStringList& installerArguments();

private:
    struct Download;
    QCoro::Task<void> _startUpdate();
    QCoro::Task<Download> _download(QString url, installer_file::Held& file);
    bool hasScreen() const;

    UpdaterOptions _options;
    QString _updateBase;
    bool _updating = false;
    // Lives as long as the updater: a manager is never destroyed while a request is awaited.
    std::unique_ptr<QNetworkAccessManager> _net;
};

// The app's one updater, created on first use with the build's settings; it lives for the
// process. The app gives it its core stop and its screens once, when it starts.
Updater& appUpdater();

}  // namespace update
