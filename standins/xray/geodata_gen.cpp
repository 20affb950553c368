// Build-time tool: writes the core's geo data files, "geoip.dat" and "geosite.dat", into the
// folder given as its one argument. The files use the core's own protobuf layout
// (GeoIPList{entry: GeoIP{country_code, cidr: CIDR{ip, prefix}}} and
// GeoSiteList{entry: GeoSite{country_code, domain: Domain{type, value}}}) and hold only the
// lists our configurations name: the private and special-use address ranges and local names.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

void varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(char((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(char(v));
}

void lengthField(std::string& out, int field, const std::string& bytes) {
    varint(out, uint64_t(field) << 3 | 2);
    varint(out, bytes.size());
    out += bytes;
}

void varintField(std::string& out, int field, uint64_t v) {
    varint(out, uint64_t(field) << 3 | 0);
    varint(out, v);
}

struct Cidr {
    const char* ip;
    int prefix;
};

// Private, loopback, link-local, shared, documentation, benchmark, multicast and reserved ranges.
const Cidr kPrivate[] = {
    {"0.0.0.0", 8},          {"10.0.0.0", 8},      {"100.64.0.0", 10},  {"127.0.0.0", 8},    {"169.254.0.0", 16},
    {"172.16.0.0", 12},      {"192.0.0.0", 24},    {"192.0.2.0", 24},   {"192.88.99.0", 24}, {"192.168.0.0", 16},
    {"198.18.0.0", 15},      {"198.51.100.0", 24}, {"203.0.113.0", 24}, {"224.0.0.0", 4},    {"240.0.0.0", 4},
    {"255.255.255.255", 32}, {"::", 128},          {"::1", 128},        {"fc00::", 7},       {"fe80::", 10},
    {"ff00::", 8},
};

enum DomainType { Plain = 0, Regex = 1, Domain = 2, Full = 3 };

struct Site {
    DomainType type;
    const char* value;
};

const Site kPrivateSites[] = {
    {Full, "localhost"},  {Domain, "localhost"}, {Domain, "local"},       {Domain, "lan"},
    {Domain, "internal"}, {Domain, "home.arpa"}, {Domain, "localdomain"},
};

std::string geoip() {
    std::string entry;
    lengthField(entry, 1, "PRIVATE");
    for (const Cidr& c : kPrivate) {
        std::string ip;
        unsigned char buf[16];
        if (inet_pton(AF_INET, c.ip, buf) == 1)
            ip.assign(reinterpret_cast<char*>(buf), 4);
        else if (inet_pton(AF_INET6, c.ip, buf) == 1)
            ip.assign(reinterpret_cast<char*>(buf), 16);
        else
            continue;
        std::string cidr;
        lengthField(cidr, 1, ip);
        varintField(cidr, 2, uint64_t(c.prefix));
        lengthField(entry, 2, cidr);
    }
    std::string list;
    lengthField(list, 1, entry);
    return list;
}

std::string geosite() {
    std::string entry;
    lengthField(entry, 1, "PRIVATE");
    for (const Site& s : kPrivateSites) {
        std::string domain;
        varintField(domain, 1, uint64_t(s.type));
        lengthField(domain, 2, s.value);
        lengthField(entry, 2, domain);
    }
    std::string list;
    lengthField(list, 1, entry);
    return list;
}

bool write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    if (!write(dir + "/geoip.dat", geoip()) || !write(dir + "/geosite.dat", geosite())) {
        std::fprintf(stderr, "cannot write the geo data files into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
