#pragma once
// The plugin side of the messenger: named channels carrying bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace plugin_host {

// Sends the reply to one incoming message. Calling it more than once sends only the first;
// letting every copy go without calling it tells the host that no reply will come.
using BinaryReply = std::function<void(const uint8_t* reply, size_t size)>;
using BinaryMessageHandler = std::function<void(const uint8_t* message, size_t size, BinaryReply reply)>;

class BinaryMessenger {
public:
    virtual ~BinaryMessenger() = default;
    // Fire-and-forget message to the host side of `channel`; any thread.
    virtual void Send(const std::string& channel, const uint8_t* message, size_t size) const = 0;
    // Replaces the handler of `channel`; an empty handler removes it. UI thread.
    virtual void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

}  // namespace plugin_host
