#pragma once
#include <QList>
#include <QString>
#include <QStringView>
#include <optional>
#include <utility>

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
// Its members move as plain bytes, so lists of tens of thousands grow without copying each one.
Q_DECLARE_TYPEINFO(ServerLink, Q_RELOCATABLE_TYPE);

// Tolerant Base64 (white space ignored, URL-safe alphabet, missing padding); throws AppError
// on input that is not Base64. The bytes are read as UTF-8 with malformed sequences replaced.
QString b64decode(QStringView text);

// Splits a leading flag emoji off a server name: (flag or none, rest).
std::pair<std::optional<QString>, QString> splitFlag(const QString& name);

// Drops empty query parameters and "support-x25519mlkem768"; never fails.
QString cleanLink(const QString& link);

// What a saved selection is compared with: the servers' keys, or (for the stored selection, read
// back at start-up) their keys and their link texts.
enum class SavedAs { key, keyOrLink };
// The index of the first server the saved selection names, or -1.
int indexOfSelection(const QList<ServerLink>& servers, const QString& saved, SavedAs savedAs);
