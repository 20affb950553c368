#pragma once
// A large subscription body for the extraction benchmark and its differential test: `count`
// vless links with CR LF line ends; every fifth names the endpoint "s0.talvora.test:443", so with
// that endpoint in the relay table a fifth of them get a relay variant.
#include <QString>

namespace test_support {

inline constexpr const char* kRelayedEndpoint = "s0.talvora.test:443";

inline QString subscriptionBody(int count) {
    QString out;
    out.reserve(qsizetype(count) * 160);
    for (int i = 0; i < count; ++i) {
        const QString host = i % 5 == 0 ? QStringLiteral("s0.talvora.test") : QStringLiteral("s%1.talvora.test").arg(i);
        out += QStringLiteral(
                   "vless://"
                   "0f0e%1@%2:443?type=ws&security=tls&sni=%2&path=%2Fws#%F0%9F%87%A9%F0%9F%87%AA%20Server%20%1\r\n")
                   .arg(i)
                   .arg(host);
    }
    return out;
}

}  // namespace test_support
