#pragma once
// The update server's manifest ("/static/version.json"): the newest build and its release notes.
#include <QByteArray>
#include <QString>
#include <optional>

namespace update {

struct Manifest {
    qint64 build = 0;  // 0 when absent or not a whole decimal number
    QString notes;     // empty when absent
};

// The manifest in an answer body, or none when the body is not UTF-8 text holding a JSON object.
// "build" counts by its text form: 54 and "54" are build 54, while 54.0, "54a", true or a number
// too large for 64 bits are build 0. "notes" is used when it is text.
std::optional<Manifest> readManifest(const QByteArray& body);

}  // namespace update
