#pragma once
#include <QString>
#include <optional>
#include <utility>
#include <vector>

// One share link as an entry of the server list. Immutable once built.
struct ServerLink {
    QString raw;   // the link exactly as read
    QString name;  // display name, trimmed, never empty
    std::optional<QString> host;
    std::optional<int> port;
    QString scheme;    // lower case
    QString type;      // transport type, may be empty
    QString security;  // security layer, may be empty

    // Never fails: an unreadable link still becomes an entry named "Сервер <n>".
    static ServerLink parse(const QString& text, int n);

    // Identity across reloads: name|host|port, an absent part written as null.
    QString key() const;
};

// Tolerant Base64 (white space ignored, URL-safe alphabet, missing padding); throws AppError
// on input that is not Base64. The bytes are read as UTF-8 with malformed sequences replaced.
QString b64decode(const QString& text);

// Splits a leading flag emoji off a server name: (flag or none, rest).
std::pair<std::optional<QString>, QString> splitFlag(const QString& name);

// Drops empty query parameters and "support-x25519mlkem768"; never fails.
QString cleanLink(const QString& link);

namespace link_text {
// Strict percent-decoding as UTF-8: nullopt on a broken escape or malformed UTF-8.
std::optional<QString> percentDecode(const QString& text);
// The decoded query parameters of a link (the part before "#"), in order of first appearance, the
// last value of a repeated name winning ("+" is a blank). Throws AppError on a broken escape.
std::vector<std::pair<QString, QString>> queryParams(const QString& link);
// Percent-encodes a URI component: only A-Z a-z 0-9 - _ . ! ~ * ' ( ) stay as they are.
QString encodeComponent(const QString& text);
}  // namespace link_text
