#pragma once
// DNS messages for the tests' own DNS servers and clients (plain C++, IPv4 only).
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace test_support {

// A recursive query for `name` of the given type (1: A, 28: AAAA).
inline std::string DnsQuery(std::uint16_t id, const std::string& name, std::uint16_t type) {
    std::string q = {char(id >> 8), char(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        q += char(dot - start);
        q += name.substr(start, dot - start);
        start = dot + 1;
    }
    q += '\0';
    q += {char(type >> 8), char(type & 0xff), 0, 1};
    return q;
}

// The answer to `query`: one A record with `address` for a type A question, no record for any
// other type; "" when the query is too short to answer.
inline std::string DnsAnswer(const std::string& query, const char* address) {
    std::size_t i = 12;
    while (i < query.size() && query[i] != 0) i += 1 + static_cast<std::uint8_t>(query[i]);
    if (query.size() < 12 || i + 5 > query.size()) return {};
    const bool a = query[i + 1] == 0 && query[i + 2] == 1;
    std::string r = query.substr(0, 2) + std::string("\x81\x80\x00\x01\x00", 5) + std::string(1, a ? 1 : 0) +
                    std::string(4, '\0') + query.substr(12, i + 5 - 12);
    if (a) {
        r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
        in_addr bytes{};
        ::inet_pton(AF_INET, address, &bytes);
        r.append(reinterpret_cast<const char*>(&bytes), 4);
    }
    return r;
}

// The address of the A record that ends `answer`, or "" when it has no record.
inline std::string AnsweredAddress(const std::string& answer) {
    if (answer.size() < 12 + 4 || answer[7] == 0) return {};
    const std::string tail = answer.substr(answer.size() - 4);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, tail.data(), text, sizeof text);
    return text;
}

}  // namespace test_support
