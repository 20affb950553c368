/*
 * Static helpers work on a live AppController: some return references to its parts and flags,
 * others write state. Server list changes go through one replace call on the list, while the
 * connection flags are assigned directly and announce nothing here, so a test that needs an
 * announcement calls notify itself.
 */
#pragma once
// Reaches the controller's parts and private flags in tests that drive them directly.
#include "core/app_controller.h"

#include <QTimer>

class AppControllerTestAccess {
public:
    // The reference lets a test both read and set the flag; it is valid only while the controller
    // lives.
    static bool& userStop(AppController& c) { return c._connection._userStop; }
    static bool& switching(AppController& c) { return c._connection._switching; }
    static bool graceRunning(const AppController& c) { return c._connection._grace != nullptr; }
    // Gives -1 without a grace timer, which keeps that case apart from an interval of 0.
    static int graceIntervalMs(const AppController& c) {
        return c._connection._grace ? c._connection._grace->interval() : -1;
    }
    static bool& inited(AppController& c) { return c._connection._inited; }

    // The writers of the server list, as the parts use them.
    static ServerList& list(AppController& c) { return c._list; }
    static EventLog& log(AppController& c) { return c._log; }
    static SubscriptionClient& client(AppController& c) { return c._client; }
    static SubscriptionLoader& loader(AppController& c) { return c._subs; }
    static Latency& latency(AppController& c) { return c._latency; }

    // One field of the list changed, the others kept (each announced as a replaced list).
    static void setServers(AppController& c, QList<ServerLink> servers) {
        // Pings and selection are handed back as they stand; nothing here adapts them to a shorter
        // or reordered list.
        c._list.replace(std::move(servers), c._list.pings(), c._list.selected());
    }
    static void addServer(AppController& c, const ServerLink& server) {
        // Works on a copy, so the list changes only through the replace in setServers.
        QList<ServerLink> servers = c._list.servers();
        servers << server;
        setServers(c, std::move(servers));
    }
    static void setPings(AppController& c, QMap<int, int> pings) {
        c._list.replace(c._list.servers(), std::move(pings), c._list.selected());
    }
    static void setSelected(AppController& c, int index) { c._list.replace(c._list.servers(), c._list.pings(), index); }

    static void setBypassRu(AppController& c, bool on) { c._bypassRu = on; }
    // Raw state and state are set separately; a test that needs them to agree sets both.
    static void setRawState(AppController& c, const QString& raw) { c._connection._rawState = raw; }
    static void setState(AppController& c, VpnState state) { c._connection._state = state; }
    static void setBusy(AppController& c, bool busy) { c._connection._busy = busy; }
    static void setSource(AppController& c, const QString& source) {
        // Restores with the current meta and update time, so only the source differs.
        c._subs.restore(source, c._subs.meta(), c._subs.updatedAt());
    }
    static void notify(AppController& c) { c.notify(); }
    static QCoro::Task<void> probe(AppController& c) { return c._connection._probe(); }
};
