#pragma once
// The client side of SOCKS5 (RFC 1928) with user name/password authentication (RFC 1929), as
// byte strings: what tun2socks sends and how it reads the answers. No I/O here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace standin::tun2socks::socks5 {

using Bytes = std::vector<std::uint8_t>;

struct Endpoint {
    std::uint32_t address = 0;  // IPv4, host byte order
    std::uint16_t port = 0;
};

inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdUdpAssociate = 3;

// Offers only user name/password (method 2): the inbound must check the credentials.
Bytes Greeting();
// The RFC 1929 request. `user` and `password` are 1 to 255 bytes each.
Bytes AuthRequest(const std::string& user, const std::string& password);
Bytes Request(std::uint8_t command, Endpoint destination);

enum class Parse { kIncomplete, kOk, kRefused, kMalformed };

// The server's method choice (2 bytes): kOk for method 2, kRefused for 0xFF ("no acceptable
// methods") or any other method, kMalformed for another version.
Parse ParseMethodChoice(const std::uint8_t* data, std::size_t size);
// The RFC 1929 answer (2 bytes): kOk for status 0, kRefused otherwise.
Parse ParseAuthReply(const std::uint8_t* data, std::size_t size);

struct Reply {
    std::uint8_t code = 0;   // REP
    Endpoint bound;          // BND for IPv4; zero for other address types
    std::size_t length = 0;  // bytes the reply took
};
// A request's reply: kOk with `reply` filled once complete (also for a failure code, which the
// caller reads from reply.code), kMalformed for a bad version or address type.
Parse ParseReply(const std::uint8_t* data, std::size_t size, Reply& reply);
// RFC 1928's text for a reply code.
std::string ReplyText(std::uint8_t code);

// A UDP datagram to or from the relay: header (RSV RSV FRAG ATYP ADDR PORT) and payload.
Bytes EncodeUdp(Endpoint destination, const std::uint8_t* payload, std::size_t size);
// Finds the payload of a relay datagram; false for fragments, non-IPv4 sources or short data.
bool DecodeUdp(const std::uint8_t* data, std::size_t size, Endpoint& source, std::size_t& payloadOffset);

}  // namespace standin::tun2socks::socks5
