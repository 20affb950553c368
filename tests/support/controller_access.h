#pragma once
// Reaches the controller's private flags in tests that drive its state machine directly.
#include "core/app_controller.h"

#include <QTimer>

class AppControllerTestAccess {
public:
    static bool& userStop(AppController& c) { return c._userStop; }
    static bool& switching(AppController& c) { return c._switching; }
    static bool& inited(AppController& c) { return c._inited; }
    static bool graceRunning(const AppController& c) { return c._grace != nullptr; }
    static int graceIntervalMs(const AppController& c) { return c._grace ? c._grace->interval() : -1; }
};
