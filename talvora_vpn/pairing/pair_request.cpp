/*
 * Turns the bytes of one HTTP request into a Decision. http-parser drives static callbacks that
 * fill the reader's target, Host value and body, and that move its state away from `reading` as
 * soon as the outcome is known. decide() then works from that state: it checks the Host and looks
 * for the code in the query or, for a POST, in the form body. Bytes must be fed first, since a
 * reader still in `reading` is decided as noPage.
 */
#include "pairing/pair_request.h"

#include <QStringDecoder>
#include <http_parser.h>

namespace pairing {

// Links the C callbacks to the reader: the parser's data pointer leads here, and `owner` leads on
// to the RequestReader being filled. The reader cannot be copied, so `owner` stays valid for as
// long as this object lives.
struct RequestReader::Parser {
    http_parser parser{};
    RequestReader* owner = nullptr;
    QByteArray field;      // the header name being read
    bool inValue = false;  // its value is being read
    bool isHost = false;   // ... and it is the Host header

    static RequestReader& of(http_parser* p) { return *static_cast<Parser*>(p->data)->owner; }

    // Ends reading: http_parser_execute returns at once and nothing more is parsed.
    static int finish(http_parser* p, State state) {
        // The state is set before the pause, so feed() finds the outcome already decided and does
        // not take the stop for a parse error.
        of(p).state_ = state;
        http_parser_pause(p, 1);
        return 0;
    }

    static int onUrl(http_parser* p, const char* at, size_t length) {
        RequestReader& r = of(p);
        // One target may arrive over several calls. The sum is checked before appending, so
        // target_ never passes the bound; exactly 4096 bytes are still accepted.
        if (r.target_.size() + qsizetype(length) > kMaxTarget) return finish(p, State::targetTooLong);
        r.target_.append(at, qsizetype(length));
        return 0;
    }

    static int onHeaderField(http_parser* p, const char* at, size_t length) {
        Parser& self = *static_cast<Parser*>(p->data);
        // A name may come in pieces, which are joined; the first piece after a value starts a new
        // header. At most 7 + 8 = 15 bytes are held, and a shortened name has at least 8, so it
        // cannot be mistaken for "host".
        if (self.inValue) {
            self.inValue = false;
            self.field.clear();
        }
        // Only "Host" matters: a longer name is kept no further than needed to tell it apart.
        if (self.field.size() < 8) self.field.append(at, qsizetype(std::min<size_t>(length, 8)));
        return 0;
    }

    static int onHeaderValue(http_parser* p, const char* at, size_t length) {
        Parser& self = *static_cast<Parser*>(p->data);
        RequestReader& r = *self.owner;
        if (!self.inValue) {
            self.inValue = true;
            // The name is complete once its value begins, so it is compared here once and later
            // pieces of the value reuse the result.
            self.isHost = self.field.compare("host", Qt::CaseInsensitive) == 0;
            if (self.isHost) {
                // Two Host headers: which one a proxy in between believed is unknown.
                if (r.hostSeen_) return finish(p, State::bad);
                r.hostSeen_ = true;
            }
        }
        if (self.isHost) r.host_.append(at, qsizetype(length));
        return 0;
    }

    static int onHeadersComplete(http_parser* p) {
        RequestReader& r = of(p);
        // Recorded before any early finish, because the answer to a request without a body still
        // depends on its method.
        r.post_ = p->method == HTTP_POST;
        r.head_ = p->method == HTTP_HEAD;
        // Only a POST has a body worth reading; every other request is answered from its target.
        if (!r.post_) return finish(p, State::ready);
        // Refused from the declared length alone, before a byte of the body is read.
        if ((p->flags & F_CONTENTLENGTH) && p->content_length > uint64_t(kMaxBody)) return finish(p, State::tooLarge);
        return 0;
    }

    static int onBody(http_parser* p, const char* at, size_t length) {
        // With 15000 bytes held, a piece of 5001 is refused whole rather than cut to fit.
        RequestReader& r = of(p);
        // A chunked body declares no length: it is cut off at the same bound.
        if (r.body_.size() + qsizetype(length) > kMaxBody) return finish(p, State::tooLarge);
        r.body_.append(at, qsizetype(length));
        return 0;
    }

    // Only a POST gets this far; other methods were finished at their headers.
    static int onMessageComplete(http_parser* p) { return finish(p, State::ready); }

    static const http_parser_settings& settings() {
        static const http_parser_settings s = [] {
            http_parser_settings x{};
            x.on_url = onUrl;
            x.on_header_field = onHeaderField;
            x.on_header_value = onHeaderValue;
            x.on_headers_complete = onHeadersComplete;
            x.on_body = onBody;
            x.on_message_complete = onMessageComplete;
            return x;
        }();
        return s;
    }
};

RequestReader::RequestReader() : parser_(std::make_unique<Parser>()) {
    http_parser_init(&parser_->parser, HTTP_REQUEST);
    parser_->parser.data = parser_.get();
    parser_->owner = this;
}

// Defined here because unique_ptr needs the complete Parser type to delete it.
RequestReader::~RequestReader() = default;

RequestReader::State RequestReader::feed(const char* data, qsizetype size) {
    // An empty piece must not reach http_parser_execute, which takes a length of 0 as the end of
    // the stream.
    if (state_ != State::reading || size <= 0) return state_;
    http_parser_execute(&parser_->parser, &Parser::settings(), data, size_t(size));
    const auto error = http_errno(parser_->parser.http_errno);
    if (state_ == State::reading && error != HPE_OK && error != HPE_PAUSED) state_ = State::bad;
    return state_;
}

namespace {

std::optional<QString> strictUtf8(const QByteArray& bytes) {
    // Stateless makes a sequence cut short at the end an error instead of something kept for a
    // next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

std::optional<QString> formComponent(QByteArray raw) {
    // Pluses go first, so an escaped one survives: "a%2Bb+c" becomes "a+b c".
    raw.replace('+', ' ');
    return strictUtf8(QByteArray::fromPercentEncoding(raw));
}

}  // namespace

std::optional<QList<std::pair<QString, QString>>> parseForm(const QByteArray& body) {
    // The raw bytes are checked before unescaping, because a raw byte D0 followed by "%BA" is
    // broken as sent yet would join into a valid letter once decoded.
    if (!strictUtf8(body)) return std::nullopt;
    QList<std::pair<QString, QString>> fields;
    for (const QByteArray& pair : body.split('&')) {
        if (pair.isEmpty()) continue;
        // Only the first "=" divides: "a=b=c" gives "a" and "b=c", and a pair without one is a
        // name with an empty value.
        const qsizetype eq = pair.indexOf('=');
        const auto name = formComponent(eq < 0 ? pair : pair.left(eq));
        const auto value = formComponent(eq < 0 ? QByteArray() : pair.mid(eq + 1));
        if (!name || !value) return std::nullopt;
        fields.append({*name, *value});
    }
    return fields;
}

std::optional<QString> field(const QList<std::pair<QString, QString>>& fields, const QString& name) {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return std::nullopt;
}

std::optional<QList<std::pair<QString, QString>>> queryOf(const QByteArray& target) {
    const qsizetype question = target.indexOf('?');
    // No query is an empty list, distinct from the nullopt of a query that fails to decode.
    if (question < 0) return QList<std::pair<QString, QString>>();
    QByteArray query = target.mid(question + 1);
    if (const qsizetype hash = query.indexOf('#'); hash >= 0) query.truncate(hash);
    return parseForm(query);
}

// The loop always runs over the whole token and gathers differences without leaving early. For
// "1234567" against "123456" each compared position matches, so only the size term refuses it. An
// empty token is refused first, or an empty code would equal it.
bool sameCode(const QString& sent, const QString& token) {
    if (token.isEmpty()) return false;
    unsigned diff = unsigned(sent.size() != token.size());
    for (qsizetype i = 0; i < token.size(); ++i)
        diff |= unsigned(token.at(i).unicode() ^ (i < sent.size() ? sent.at(i).unicode() : 0u));
    return diff == 0;
}

Decision decide(const RequestReader& request, const QString& token, const QString& host) {
    Decision d;
    // A target that is too long stopped the parser before any Host was read, so it is answered
    // ahead of the Host check. A body that is too large was found after the headers, so its Host
    // is checked first.
    switch (request.state()) {
        case RequestReader::State::targetTooLong:
            d.kind = Decision::Kind::targetTooLong;
            return d;
        case RequestReader::State::reading:
        case RequestReader::State::bad:
            d.kind = Decision::Kind::noPage;
            return d;
        case RequestReader::State::tooLarge:
        case RequestReader::State::ready:
            break;
    }
    // An empty `host` is refused explicitly, since a request without a Host header would otherwise
    // match it.
    if (QString::fromLatin1(request.host()).trimmed().compare(host, Qt::CaseInsensitive) != 0 || host.isEmpty()) {
        d.kind = Decision::Kind::wrongHost;
        return d;
    }
    if (request.state() == RequestReader::State::tooLarge) {
        d.kind = Decision::Kind::tooLarge;
        return d;
    }
    if (!request.isPost()) {
        const auto query = queryOf(request.target());
        const std::optional<QString> code = query ? field(*query, QStringLiteral("t")) : std::nullopt;
        const bool right = code && sameCode(*code, token);
        d.kind = right ? Decision::Kind::form : Decision::Kind::wrongCode;
        // An absent or empty code is no guess, so it is refused without counting as a miss.
        d.checksCode = code && !code->isEmpty();
        d.missed = d.checksCode && !right;
        return d;
    }
    const auto form = parseForm(request.body());
    if (!form) {
        d.kind = Decision::Kind::noPage;
        return d;
    }
    const std::optional<QString> code = field(*form, QStringLiteral("t"));
    d.checksCode = code && !code->isEmpty();
    // Only the form's own code counts for a POST; one in the address is ignored.
    if (!code || !sameCode(*code, token)) {
        d.kind = Decision::Kind::staleCode;
        d.missed = d.checksCode;
        return d;
    }
    d.kind = Decision::Kind::offerKey;
    // A missing "key" field is offered as an empty string, not refused here.
    d.key = field(*form, QStringLiteral("key")).value_or(QString()).trimmed();
    return d;
}

}  // namespace pairing
