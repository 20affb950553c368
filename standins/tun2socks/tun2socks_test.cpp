// tun2socks: reading its configuration file and the SOCKS5 client messages.
#include "config.h"
#include "socks5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace standin::tun2socks;

TEST(Tun2socksConfig, ReadsTheSessionsFile) {
    const std::string user(32, 'a'), password(64, 'f');
    std::string error;
    const auto c = ParseConfig("device: tun://nimbrel_tun\nproxy: socks5://" + user + ":" + password +
                                   "@127.0.0.1:29808\nloglevel: silent\nmtu: 1500\n",
                               error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->device, "nimbrel_tun");
    EXPECT_EQ(c->user, user);
    EXPECT_EQ(c->password, password);
    EXPECT_EQ(c->proxy_address, 0x7f000001u);
    EXPECT_EQ(c->proxy_port, 29808);
    EXPECT_EQ(c->log_level, LogLevel::kSilent);
    EXPECT_EQ(c->mtu, 1500);
}

TEST(Tun2socksConfig, AcceptsCommentsQuotesEscapesAndDefaults) {
    std::string error;
    const auto c = ParseConfig(
        "# written by hand\r\n\n  device: \"tun://t0\"  \r\nproxy: 'socks5://u%40x:p%3Aw%25@localhost:1080/'\n", error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->device, "t0");
    EXPECT_EQ(c->user, "u@x");
    EXPECT_EQ(c->password, "p:w%");
    EXPECT_EQ(c->proxy_address, 0x7f000001u);
    EXPECT_EQ(c->proxy_port, 1080);
    EXPECT_EQ(c->log_level, LogLevel::kInfo);
    EXPECT_EQ(c->mtu, 1500);
}

TEST(Tun2socksConfig, RefusesBadFilesWithAReason) {
    const std::string device = "device: tun://t0\n";
    const std::string proxy = "proxy: socks5://u:p@127.0.0.1:1080\n";
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {"", "no \"device\""},
        {device, "no \"proxy\""},
        {proxy, "no \"device\""},
        {device + device + proxy, "line 2: \"device\" is given twice"},
        {device + proxy + "colour: blue\n", "line 3: unknown setting \"colour\""},
        {device + proxy + "just words\n", "line 3: expected \"key: value\""},
        {"device: eth0\n" + proxy, "tun://NAME"},
        {"device: tun://\n" + proxy, "valid interface"},
        {"device: tun://abcdefghijklmnop\n" + proxy, "valid interface"},
        {"device: tun://a/b\n" + proxy, "valid interface"},
        {"device: tun://a b\n" + proxy, "valid interface"},
        {device + "proxy: http://u:p@127.0.0.1:1\n", "socks5://"},
        {device + "proxy: socks5://127.0.0.1:1080\n", "no user name and password"},
        {device + "proxy: socks5://u@127.0.0.1:1080\n", "no password"},
        {device + "proxy: socks5://:p@127.0.0.1:1080\n", "1 to 255 bytes"},
        {device + "proxy: socks5://u:" + std::string(256, 'x') + "@127.0.0.1:1080\n", "1 to 255 bytes"},
        {device + "proxy: socks5://u:p%4@127.0.0.1:1080\n", "percent escape"},
        {device + "proxy: socks5://u:p%zz@127.0.0.1:1080\n", "percent escape"},
        {device + "proxy: socks5://u:p@127.0.0.1\n", "port from 1 to 65535"},
        {device + "proxy: socks5://u:p@127.0.0.1:0\n", "port from 1 to 65535"},
        {device + "proxy: socks5://u:p@127.0.0.1:65536\n", "port from 1 to 65535"},
        {device + "proxy: socks5://u:p@127.0.0.1:-1\n", "port from 1 to 65535"},
        {device + "proxy: socks5://u:p@example.com:1080\n", "not an IPv4 address"},
        {device + "proxy: socks5://u:p@10.0.0.1:1080\n", "outside the loopback network"},
        {device + proxy + "loglevel: loud\n", "loglevel must be"},
        {device + proxy + "mtu: 100\n", "mtu must be"},
        {device + proxy + "mtu: 70000\n", "mtu must be"},
        {device + proxy + "mtu: 1500x\n", "mtu must be"},
        {device + proxy + std::string("mtu: 1500\0\n", 11), "NUL"},
        {std::string(kMaxConfigBytes + 1, '#'), "larger than"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseConfig(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << " -> " << error;
    }
}

TEST(Tun2socksConfig, NeverQuotesThePassword) {
    std::string error;
    EXPECT_FALSE(ParseConfig("device: tun://t0\nproxy: socks5://u:secretpw@10.1.1.1:1\n", error));
    EXPECT_EQ(error.find("secretpw"), std::string::npos) << error;
}

TEST(Tun2socksConfig, LoadNamesTheFile) {
    std::string error;
    EXPECT_FALSE(LoadConfig("/nonexistent/tun2socks.yaml", error));
    EXPECT_NE(error.find("/nonexistent/tun2socks.yaml"), std::string::npos) << error;
}

TEST(Tun2socksSocks5, BuildsRequests) {
    using socks5::Bytes;
    EXPECT_EQ(socks5::Greeting(), (Bytes{5, 1, 2}));
    EXPECT_EQ(socks5::AuthRequest("ab", "xyz"), (Bytes{1, 2, 'a', 'b', 3, 'x', 'y', 'z'}));
    EXPECT_EQ(socks5::Request(socks5::kCmdConnect, {0xC0A80102, 443}), (Bytes{5, 1, 0, 1, 192, 168, 1, 2, 1, 187}));
    EXPECT_EQ(socks5::Request(socks5::kCmdUdpAssociate, {}), (Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    const std::uint8_t payload[] = {'q'};
    EXPECT_EQ(socks5::EncodeUdp({0xC6120002, 53}, payload, 1), (Bytes{0, 0, 0, 1, 198, 18, 0, 2, 0, 53, 'q'}));
}

TEST(Tun2socksSocks5, ReadsAnswers) {
    using P = socks5::Parse;
    const std::uint8_t ok[] = {5, 2}, none[] = {5, 0xFF}, noauth[] = {5, 0}, v4[] = {4, 2};
    EXPECT_EQ(socks5::ParseMethodChoice(ok, 1), P::kIncomplete);
    EXPECT_EQ(socks5::ParseMethodChoice(ok, 2), P::kOk);
    EXPECT_EQ(socks5::ParseMethodChoice(none, 2), P::kRefused);
    EXPECT_EQ(socks5::ParseMethodChoice(noauth, 2), P::kRefused);  // we insist on credentials
    EXPECT_EQ(socks5::ParseMethodChoice(v4, 2), P::kMalformed);

    const std::uint8_t good[] = {1, 0}, bad[] = {1, 1}, wrong[] = {5, 0};
    EXPECT_EQ(socks5::ParseAuthReply(good, 2), P::kOk);
    EXPECT_EQ(socks5::ParseAuthReply(bad, 2), P::kRefused);
    EXPECT_EQ(socks5::ParseAuthReply(wrong, 2), P::kMalformed);

    socks5::Reply r;
    const std::uint8_t ipv4[] = {5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90, 'x'};
    EXPECT_EQ(socks5::ParseReply(ipv4, 9, r), P::kIncomplete);
    ASSERT_EQ(socks5::ParseReply(ipv4, sizeof ipv4, r), P::kOk);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.bound.address, 0x7f000001u);
    EXPECT_EQ(r.bound.port, 8080);
    EXPECT_EQ(r.length, 10u);  // the 'x' after it is the caller's data
    const std::uint8_t name[] = {5, 5, 0, 3, 3, 'a', 'b', 'c', 0, 1};
    ASSERT_EQ(socks5::ParseReply(name, sizeof name, r), P::kOk);
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.length, sizeof name);
    EXPECT_EQ(socks5::ReplyText(r.code), "connection refused");
    const std::uint8_t ipv6[22] = {5, 0, 0, 4};
    ASSERT_EQ(socks5::ParseReply(ipv6, sizeof ipv6, r), P::kOk);
    EXPECT_EQ(r.length, 22u);
    const std::uint8_t badType[] = {5, 0, 0, 9, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(socks5::ParseReply(badType, sizeof badType, r), P::kMalformed);
    const std::uint8_t badVersion[] = {4, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(socks5::ParseReply(badVersion, sizeof badVersion, r), P::kMalformed);
}

TEST(Tun2socksSocks5, ReadsRelayDatagrams) {
    socks5::Endpoint from;
    std::size_t offset = 0;
    const std::uint8_t answer[] = {0, 0, 0, 1, 198, 18, 0, 2, 0, 53, 'a', 'b'};
    ASSERT_TRUE(socks5::DecodeUdp(answer, sizeof answer, from, offset));
    EXPECT_EQ(from.address, 0xC6120002u);
    EXPECT_EQ(from.port, 53);
    EXPECT_EQ(offset, 10u);
    const std::uint8_t fragment[] = {0, 0, 1, 1, 198, 18, 0, 2, 0, 53, 'a'};
    EXPECT_FALSE(socks5::DecodeUdp(fragment, sizeof fragment, from, offset));
    EXPECT_FALSE(socks5::DecodeUdp(answer, 9, from, offset));
    const std::uint8_t domain[] = {0, 0, 0, 3, 1, 'a', 0, 53, 'x', 'y', 'z'};
    EXPECT_FALSE(socks5::DecodeUdp(domain, sizeof domain, from, offset));
}

}  // namespace
