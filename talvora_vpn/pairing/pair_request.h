#pragma once
// Reading one request of the pairing page (a phone's browser on the local network, so anything may
// arrive) and deciding its answer. No sockets here: the server feeds bytes in, the fuzz target too.
#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <utility>

namespace pairing {

// The longest text a phone may send, and how much of a body is ever kept in memory.
inline constexpr qsizetype kMaxBody = 20000;
// The longest request target (path and query) read; the form's address is far shorter.
inline constexpr qsizetype kMaxTarget = 4096;

// One HTTP/1.x request, parsed with http-parser as its bytes arrive.
class RequestReader {
public:
    enum class State {
        reading,        // more bytes needed
        ready,          // a whole request: method, target and (for POST) body
        tooLarge,       // a POST whose declared length, or whose undeclared body so far, passes kMaxBody
        targetTooLong,  // a request target longer than kMaxTarget (refused before its headers)
        bad,            // not an HTTP request (or one with two Host headers)
    };

    RequestReader();
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Parses what arrived. Once the state is no longer `reading`, further bytes are ignored: a
    // request that is not a POST is ready with its headers (its body is never read), and a POST
    // whose declared length is too long is refused before any of its body is read.
    State feed(const char* data, qsizetype size);
    State feed(const QByteArray& bytes) { return feed(bytes.constData(), bytes.size()); }
    State state() const { return state_; }

    bool isPost() const { return post_; }
    bool isHead() const { return head_; }
    const QByteArray& target() const { return target_; }  // path and query, as sent
    const QByteArray& host() const { return host_; }      // the Host header's value, as sent
    const QByteArray& body() const { return body_; }      // POST only, at most kMaxBody bytes

private:
    struct Parser;
    friend struct Parser;
    std::unique_ptr<Parser> parser_;
    State state_ = State::reading;
    bool post_ = false;
    bool head_ = false;
    QByteArray target_;
    QByteArray host_;
    bool hostSeen_ = false;
    QByteArray body_;
};

// An HTML form body (application/x-www-form-urlencoded): "&"-separated pairs, "+" for a space,
// percent escapes in UTF-8. None when the body or a decoded name or value is not strict UTF-8.
std::optional<QList<std::pair<QString, QString>>> parseForm(const QByteArray& body);

// The value of the first field or query parameter called `name`, if any.
std::optional<QString> field(const QList<std::pair<QString, QString>>& fields, const QString& name);

// The query parameters of a request target ("/path?a=1&t=123456"), decoded like a form.
std::optional<QList<std::pair<QString, QString>>> queryOf(const QByteArray& target);

// Compares a code from the network with the token in a time that does not depend on where they
// differ.
bool sameCode(const QString& sent, const QString& token);

// What a finished request asks for, before any key is offered.
struct Decision {
    enum class Kind {
        form,       // 200, the form page
        wrongCode,  // 403, "Отсканируйте QR-код на экране телевизора."
        staleCode,  // 403, "Код устарел. Отсканируйте QR-код на экране заново."
        tooLarge,   // 413, "Слишком длинный текст."
        targetTooLong,  // 414, no page
        wrongHost,      // 421, no page: the request names another host than the shown address
        offerKey,       // the code is right: offer `key` (trimmed) and answer by the result
        noPage,         // the body is not UTF-8: the response ends without a page
    };
    Kind kind = Kind::noPage;
    QString key;
    // A code was sent, so answering tells whether it is right: a check of the code. A request
    // without any code (a browser asking for its icon) is not one.
    bool checksCode = false;
    // A check of a code that was not the token: a guess that missed.
    bool missed = false;
};
// `host` is the "address:port" the phone was shown; a request naming any other Host (a page
// elsewhere reaching this server through a name that now points here) is refused.
Decision decide(const RequestReader& request, const QString& token, const QString& host);

}  // namespace pairing
