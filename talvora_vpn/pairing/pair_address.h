#pragma once
// Which of the machine's addresses the phone is told to open.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace pairing {

// The machine's IPv4 addresses as dotted text, interface by interface in the system's order;
// none when the listing fails. Tests give it listings of their own.
using InterfaceListing = std::function<std::optional<QStringList>()>;
InterfaceListing systemInterfaces();

// 192.168.0.0/16, 10.0.0.0/8 and 172.16.0.0/12, by the dotted text.
bool isPrivate(const QString& address);

// The last private address of the listing, or else its first address that is not loopback;
// none when there is no such address or the listing failed.
std::optional<QString> chooseAddress(const std::optional<QStringList>& listing);

}  // namespace pairing
