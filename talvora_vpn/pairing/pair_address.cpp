/*
 * Lists the machine's IPv4 addresses and picks one, preferring private ranges; the listing is
 * passed in as a value, so the choice itself never queries the system.
 */
#include "pairing/pair_address.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QRegularExpression>

namespace pairing {

InterfaceListing systemInterfaces() {
    return []() -> std::optional<QStringList> {
        QStringList out;
        for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces())
            for (const QNetworkAddressEntry& entry : nic.addressEntries())
                if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) out << entry.ip().toString();
        return out;
    };
}

bool isPrivate(const QString& address) {
    // The closing dot ends the second number, so 172.16. matches but 172.160. does not.
    static const QRegularExpression range172(QStringLiteral("^172\\.(1[6-9]|2\\d|3[01])\\."));
    return address.startsWith(QLatin1String("192.168.")) || address.startsWith(QLatin1String("10."))
           || range172.match(address).hasMatch();
}

std::optional<QString> chooseAddress(const std::optional<QStringList>& listing) {
    if (!listing) return std::nullopt;
    std::optional<QString> chosen;
    for (const QString& address : *listing) {
        if (QHostAddress(address).isLoopback()) continue;
        // A later private address replaces an earlier choice, while a public one only fills an
        // empty one: public, 192.168.x, 10.x gives 10.x.
        if (!chosen || isPrivate(address)) chosen = address;
    }
    return chosen;
}

}  // namespace pairing
