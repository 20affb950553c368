#pragma once
// The installed app as a test drives it from outside, like a person: its process, its read-only
// probe (where a named item is and what it shows) and real pointer and key input (xdotool).
#include "tests/support/x11_close.h"
#include "tests/support/wait_until.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRectF>
#include <QTest>

namespace test_support {

// What the probe says about one item.
struct Seen {
    bool found = false;
    QRectF rect;
    bool enabled = false;
    bool focus = false;
    QString text;
    QPoint centre() const { return rect.center().toPoint(); }
};

// What the probe says about the focused item and its focus frame.
struct Focus {
    bool found = false;
    QString name;
    QRectF rect;
    bool shown = false;
    bool frame = false;  // drawn, opaque and in view
    QRectF frameRect;
    qreal frameRadius = 0;
};

// The app under test: its process, its probe, and the person's hands (xdotool).
class App {
public:
    // `wrapper`: a command that runs the app (e.g. "ip netns exec <name>"); none: the app itself.
    // `program`: the installed app to run; the build's own by default.
    explicit App(const QProcessEnvironment& env, const QStringList& wrapper = {}, const QString& program = {}) {
        process_.setProcessEnvironment(env);
        const QString app = program.isEmpty() ? QStringLiteral(TALVORA_DIST_DIR "/talvora_app") : program;
        if (wrapper.isEmpty()) {
            process_.setProgram(app);
        } else {
            process_.setProgram(wrapper.first());
            process_.setArguments(wrapper.mid(1) << app);
        }
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { out_ += process_.readAllStandardOutput(); });
        QObject::connect(&process_, &QProcess::readyReadStandardError, [this] { err_ += process_.readAllStandardError(); });
        process_.start();
    }
    ~App() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }
    QProcess& process() { return process_; }
    QString log(int chars = 6000) const { return QString::fromUtf8(out_ + err_).right(chars); }

    Seen find(const QString& path) {
        const QJsonObject a = ask("find " + path.toUtf8());
        Seen s;
        s.found = a.value(QStringLiteral("found")).toBool();
        s.rect = QRectF(a.value(QStringLiteral("x")).toDouble(), a.value(QStringLiteral("y")).toDouble(),
                        a.value(QStringLiteral("w")).toDouble(), a.value(QStringLiteral("h")).toDouble());
        s.enabled = a.value(QStringLiteral("enabled")).toBool();
        s.focus = a.value(QStringLiteral("focus")).toBool();
        s.text = a.value(QStringLiteral("text")).toString();
        return s;
    }
    QString prop(const QString& path, const QString& name) {
        return ask("prop " + path.toUtf8() + ' ' + name.toUtf8()).value(QStringLiteral("value")).toString();
    }
    Focus focus() {
        const QJsonObject a = ask("focus");
        Focus f;
        f.found = a.value(QStringLiteral("found")).toBool();
        f.name = a.value(QStringLiteral("name")).toString();
        f.rect = QRectF(a.value(QStringLiteral("x")).toDouble(), a.value(QStringLiteral("y")).toDouble(),
                        a.value(QStringLiteral("w")).toDouble(), a.value(QStringLiteral("h")).toDouble());
        f.shown = a.value(QStringLiteral("shown")).toBool();
        f.frame = a.value(QStringLiteral("frame")).toBool();
        f.frameRect = QRectF(a.value(QStringLiteral("fx")).toDouble(), a.value(QStringLiteral("fy")).toDouble(),
                             a.value(QStringLiteral("fw")).toDouble(), a.value(QStringLiteral("fh")).toDouble());
        f.frameRadius = a.value(QStringLiteral("fradius")).toDouble();
        return f;
    }
    QString errors() const { return QString::fromUtf8(err_); }
    bool shows(const QString& path) { return find(path).found; }
    QString text(const QString& path) { return find(path).text; }

    // Waits for the item to be shown and to stay where it is (a sheet or a page has stopped moving).
    Seen settled(const QString& path, int ms = 15000) {
        Seen last;
        int still = 0;
        waitUntil(
            [&] {
                const Seen now = find(path);
                still = now.found && now.rect == last.rect ? still + 1 : 0;
                last = now;
                return still >= 3;
            },
            ms);
        return still >= 3 ? last : Seen{};
    }

    // A person's click in the middle of the item.
    bool click(const QString& path) {
        const Seen s = settled(path);
        if (!s.found) return false;
        const QPoint p = s.centre();
        // A synchronous move to where the pointer already is never completes: click in place then.
        if (p == pointer_) {
            xdotool({QStringLiteral("click"), QStringLiteral("1")});
        } else {
            xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(p.x()),
                     QString::number(p.y()), QStringLiteral("click"), QStringLiteral("1")});
            pointer_ = p;
        }
        QTest::qWait(150);
        return true;
    }
    // Types into the focused field; the app reads the keys when it gets to them (callers wait for
    // the text to arrive).
    void type(const QString& text) {
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text});
    }

    // A key as the keyboard (or a TV remote) sends it, e.g. "Tab", "shift+Tab", "Down", "Return".
    void key(const QString& name) { xdotool({QStringLiteral("key"), name}); }

    // The app's window on the display, or 0.
    ulong windowId() {
        QProcess search;
        search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                 QStringLiteral("--name"), QStringLiteral("^Talvora-VPN$")});
        search.waitForFinished(10000);
        const QList<QByteArray> ids = search.readAllStandardOutput().trimmed().split('\n');
        return ids.size() == 1 ? ids[0].toULong() : 0;
    }
    // Keys go to the app's window (the display has no window manager to give it the focus).
    bool takeKeyboard() {
        const ulong id = windowId();
        if (!id) return false;
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(id)});
        return true;
    }
    bool resizeWindow(int w, int h) {
        const ulong id = windowId();
        if (!id) return false;
        xdotool({QStringLiteral("windowsize"), QStringLiteral("--sync"), QString::number(id), QString::number(w),
                 QString::number(h)});
        return true;
    }

    // The trust settings the app uses, as its probe reports them.
    QJsonObject trust() { return ask("trust"); }

    // The close button of the window's frame: the window manager's request to close (WM_DELETE_WINDOW).
    bool askToClose() {
        const ulong id = windowId();
        return id && test_support::askX11WindowToClose(id);
    }

private:
    QJsonObject ask(const QByteArray& request) {
        process_.write(request + '\n');
        QJsonObject answer;
        waitUntil(
            [&] {
                const qsizetype at = out_.indexOf("probe: ");
                const qsizetype end = at < 0 ? -1 : out_.indexOf('\n', at);
                if (end < 0) return process_.state() == QProcess::NotRunning;
                answer = QJsonDocument::fromJson(out_.mid(at + 7, end - at - 7)).object();
                out_.remove(at, end - at + 1);
                return true;
            },
            10000);
        return answer;
    }
    static void xdotool(const QStringList& args) {
        QProcess x;
        x.start(QStringLiteral("xdotool"), args);
        x.waitForFinished(15000);
    }
    QProcess process_;
    QByteArray out_, err_;
    inline static QPoint pointer_{-1, -1};  // where the display's pointer was last put (one per display)
};

}  // namespace test_support
