/*
 * On Linux, lifts the process's soft limit on open files to the hard one and returns the soft
 * limit then in force.
 */
#include "base/open_file_limit.h"

#include <QtGlobal>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#endif

long long raiseOpenFileLimit() {
#ifdef Q_OS_LINUX
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        // If the raise is refused, lim keeps the old value, which is returned.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    // Here -1 means unlimited; above it means the limit could not be read.
    return lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long long>(lim.rlim_cur);
#else
    return -1;
#endif
}
