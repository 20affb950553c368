// Winsock started for the life of one object and stopped again on every path out of its scope.
// Declare it before the sockets of that scope, so they close first.
#pragma once

#include <winsock2.h>

namespace win {

class WinsockScope {
public:
    WinsockScope() {
        WSADATA data{};
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockScope() {
        if (started_) WSACleanup();
    }
    WinsockScope(const WinsockScope&) = delete;
    WinsockScope& operator=(const WinsockScope&) = delete;

    bool Started() const { return started_; }

private:
    bool started_ = false;
};

}  // namespace win
