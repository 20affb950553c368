/*
 * Turns requests into SOCKS5 wire bytes and reads answers out of a caller's buffer, keeping no
 * state between calls. The exchange runs method choice, authentication, request; after each send
 * the caller hands what it has received to the matching parser, and kIncomplete means call again
 * from the same start with more bytes. PutEndpoint and GetEndpoint hold the IPv4 address layout
 * that requests, replies and relayed datagrams share.
 */
#include "socks5.h"

namespace standin::tun2socks::socks5 {

namespace {

void PutEndpoint(Bytes& out, Endpoint e) {
    out.push_back(1);  // ATYP IPv4
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(e.address >> shift));
    out.push_back(static_cast<std::uint8_t>(e.port >> 8));
    out.push_back(static_cast<std::uint8_t>(e.port));
}

// Reads the six bytes after the type byte; callers check first that they are present. The casts
// precede the shifts so that a first octet of 128 or more does not reach an int's sign bit.
Endpoint GetEndpoint(const std::uint8_t* p) {
    Endpoint e;
    e.address = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    e.port = static_cast<std::uint16_t>((p[4] << 8) | p[5]);
    return e;
}

}  // namespace

Bytes Greeting() { return {5, 1, 2}; }

Bytes AuthRequest(const std::string& user, const std::string& password) {
    Bytes out;
    out.reserve(3 + user.size() + password.size());
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>(user.size()));
    out.insert(out.end(), user.begin(), user.end());
    out.push_back(static_cast<std::uint8_t>(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    return out;
}

Bytes Request(std::uint8_t command, Endpoint destination) {
    Bytes out = {5, command, 0};
    PutEndpoint(out, destination);
    return out;
}

Parse ParseMethodChoice(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return Parse::kIncomplete;
    if (data[0] != 5) return Parse::kMalformed;
    return data[1] == 2 ? Parse::kOk : Parse::kRefused;
}

Parse ParseAuthReply(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return Parse::kIncomplete;
    if (data[0] != 1) return Parse::kMalformed;
    return data[1] == 0 ? Parse::kOk : Parse::kRefused;
}

Parse ParseReply(const std::uint8_t* data, std::size_t size, Reply& reply) {
    // Byte 4 holds the length of a domain name and must be there before the switch reads it. No
    // complete reply is this short: the IPv4 form takes 10 bytes.
    if (size < 5) return Parse::kIncomplete;
    if (data[0] != 5 || data[2] != 0) return Parse::kMalformed;
    std::size_t length = 0;
    switch (data[3]) {
        case 1:
            length = 4 + 4 + 2;
            break;
        case 4:
            length = 4 + 16 + 2;
            break;
        case 3:
            // A name of 11 bytes gives 4 + 1 + 11 + 2 = 18.
            length = 4 + 1 + std::size_t(data[4]) + 2;
            break;
        default:
            return Parse::kMalformed;
    }
    if (size < length) return Parse::kIncomplete;
    reply = Reply{};
    reply.code = data[1];
    reply.length = length;
    if (data[3] == 1) reply.bound = GetEndpoint(data + 4);
    return Parse::kOk;
}

std::string ReplyText(std::uint8_t code) {
    switch (code) {
        case 0:
            return "succeeded";
        case 1:
            return "general SOCKS server failure";
        case 2:
            return "connection not allowed by ruleset";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "TTL expired";
        case 7:
            return "command not supported";
        case 8:
            return "address type not supported";
        default:
            return "reply code " + std::to_string(code);
    }
}

Bytes EncodeUdp(Endpoint destination, const std::uint8_t* payload, std::size_t size) {
    Bytes out = {0, 0, 0};
    out.reserve(10 + size);
    PutEndpoint(out, destination);
    out.insert(out.end(), payload, payload + size);
    return out;
}

bool DecodeUdp(const std::uint8_t* data, std::size_t size, Endpoint& source, std::size_t& payloadOffset) {
    // Ten bytes are a whole header, so a datagram of exactly 10 passes with an empty payload.
    if (size < 10 || data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 1) return false;
    source = GetEndpoint(data + 4);
    payloadOffset = 10;
    return true;
}

}  // namespace standin::tun2socks::socks5
