#pragma once
// Finding the share links in a subscription body or a pasted key, and the relay variants of the
// servers the operator relays. Large subscriptions hold tens of thousands of links, so the text is
// read in one pass: lines are views into it, and only the lines that are share links are copied.
#include "subscriptions/server_link.h"

#include <QList>
#include <QString>
#include <QStringView>

namespace link_extract {

// Whether a trimmed line is a share link of one of the schemes the app lists: "vless", "vmess",
// "trojan", "ss", "hysteria2", "hy2" or "socks", in any case, followed by "://".
bool isShareLink(QStringView line);

// The share links of the text in order, numbered from 1, without relay variants. A text without
// "://" is read as Base64 first; throws AppError when it is not Base64.
QList<ServerLink> shareLinks(const QString& text);

// The list followed by a relay variant of each "vless" server whose "host:port" is in the
// operator's relay table, in the order of the servers they copy. The entries are as
// ServerLink::parse made them (a variant is made from its server's entry).
QList<ServerLink> withRelays(QList<ServerLink> list);

}  // namespace link_extract
