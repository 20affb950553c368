#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <array>
#include <atomic>

class QQmlApplicationEngine;
class QQuickItem;
class QSocketNotifier;

// A read-only view of the window for a test that drives the installed app from outside, the way
// a person does (real pointer and keyboard input through the display server): it answers where a
// named item is on the screen and what it shows, and nothing else — it cannot press, type or
// change anything. It exists only when the process starts with TALVORA_UI_PROBE=1, and it talks
// only over the process's own standard input and output, which belong to whoever started it.
//
// One request per line on standard input, one answer per line on standard output, prefixed with
// "probe: " so it stands apart from other output:
//   find <path>             {"found":true,"x":…,"y":…,"w":…,"h":…,"enabled":…,"focus":…,"text":"…"}
//   prop <path> <property>  {"found":true,"value":"…"}
//   frames                  {"frames":N,"ns":[…]}: how many frames the window has drawn so far, and
//                           when the first ones went out (steady clock, ns); an item a "find"
//                           reports is on the screen once a frame after that answer has gone out
//   focus                   the focused item: {"found":true,"name":"…","x":…,…,"shown":…,"frame":…,
//                           "fx":…,"fy":…,"fw":…,"fh":…} — "frame" tells whether its focus frame is
//                           drawn and in view, and fx… is that frame's rectangle on the screen
// <path> is an objectName, or names joined by "/" (each one looked for inside the one before);
// only items now shown count. Coordinates are the item's rectangle on the screen, in logical pixels.
class UiProbe : public QObject {
    Q_OBJECT
public:
    // The probe when TALVORA_UI_PROBE is "1", else nothing.
    static UiProbe* startIfAsked(QQmlApplicationEngine& engine, QObject* parent);

private:
    UiProbe(QQmlApplicationEngine& engine, QObject* parent);
    void readInput();
    QByteArray answer(const QByteArray& request) const;
    QQuickItem* find(const QString& path) const;
    QJsonObject focusAnswer() const;

    QQmlApplicationEngine& _engine;
    QSocketNotifier* _notifier = nullptr;
    QByteArray _buffer;
    // Counted on whichever thread draws the window.
    std::atomic<int> _frames{0};
    std::array<std::atomic<qint64>, 32> _frameNs{};  // when the first frames went out
};
