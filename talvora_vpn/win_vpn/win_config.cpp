// WinVless.parse and WinVless._stream: share link -> core configuration.
#include "win_vless.h"

#include "base/app_error.h"
#include "base/bounded_json.h"
#include "shared/xray_rules/file_members.h"
#include "subscriptions/link_text.h"
#include "subscriptions/server_link.h"

#include <QRegularExpression>
#include <QUrl>

namespace {

using Json = nlohmann::ordered_json;
using link_text::memberText;

std::string s(const QString& text) { return text.toStdString(); }

// A decimal integer with an optional sign; fails with the number parser's message.
int parseDecimal(const QString& text) {
    // The pattern decides what counts as a number before toInt runs: " +44 " gives 44, while "44x"
    // and an empty text fail. Digits beyond the range of int, such as 2147483648, pass the
    // pattern, but then toInt clears ok and they fail with the same message.
    static const QRegularExpression decimal(QStringLiteral("^\\s*[+-]?[0-9]+\\s*$"));
    bool ok = decimal.match(text).hasMatch();
    const int v = ok ? text.trimmed().toInt(&ok) : 0;
    if (!ok) throw AppError(QStringLiteral("Invalid radix-10 number: \"%1\"").arg(text));
    return v;
}

// For a field where a bad number must not cost the user the link: a vmess "aid" of "x" ends up as
// 0, while a bad port goes through parseDecimal and fails.
std::optional<int> tryDecimal(const QString& text) {
    try {
        return parseDecimal(text);
    } catch (const AppError&) {
        return std::nullopt;
    }
}

// The link's query parameters by name; a broken escape is taken as written.
QMap<QString, QString> queryParams(const QString& link) {
    // insert replaces an earlier value, so the last of a repeated name wins: type=ws&type=grpc
    // gives grpc.
    QMap<QString, QString> out;
    const auto params = link_text::parseQuery(link, link_text::Escapes::tolerant);
    for (const auto& [name, value] : *params) out.insert(name, value);
    return out;
}

// A missing parameter and an empty one both come back as an empty string. Where the difference
// matters, as with "security", the caller asks the map itself.
QString given(const QMap<QString, QString>& p, const char* name) { return p.value(QString::fromLatin1(name)); }

Json sniffing() { return Json{{"enabled", true}, {"destOverride", Json::array({"http", "tls", "quic"})}}; }

// Reads a vmess link, whose body is base64 of a JSON object rather than a URL. name is both input
// and output: a name from the link's fragment stays, and "ps" fills it in only when it is empty.
Json vmessOutbound(const QString& link, QString& name) {
    const QString payload = link_text::body(link).mid(8);
    const std::string decoded = s(b64decode(payload));
    // Checked on the text, before a value exists: a member such as "ps" may itself be nested and
    // is later written out as text, which recurses once per level.
    if (!bounded_json::withinDepth(decoded))
        throw AppError(QStringLiteral("vmess: JSON nested deeper than %1 levels").arg(bounded_json::kMaxDepth));
    Json j;
    try {
        j = Json::parse(decoded);
    } catch (const std::exception& e) {
        // The JSON library's own exception is turned into AppError, the one type that the fuzz
        // target accepts from parse.
        throw AppError(QString::fromUtf8(e.what()));
    }
    if (!j.is_object()) throw AppError(QStringLiteral("vmess: the link does not hold a JSON object"));
    if (name.isEmpty()) name = memberText(j, "ps").value_or(QString());

    // An absent "add" or "id" becomes the text "null" and the link is still accepted; an absent
    // "port" gets the same text, which parseDecimal then rejects.
    const QString address = memberText(j, "add").value_or(QStringLiteral("null"));
    // Renames the JSON members to the parameter names of the other links, so that _stream can
    // serve them too. "path" goes in twice because the gRPC branch reads serviceName. Parameters
    // not copied here, such as "mode" and "allowInsecure", count as absent for vmess: no
    // multiMode, and mode auto under xhttp.
    QMap<QString, QString> params;
    params.insert(QStringLiteral("host"), memberText(j, "host").value_or(QString()));
    params.insert(QStringLiteral("path"), memberText(j, "path").value_or(QString()));
    params.insert(QStringLiteral("sni"), memberText(j, "sni").value_or(QString()));
    params.insert(QStringLiteral("alpn"), memberText(j, "alpn").value_or(QString()));
    params.insert(QStringLiteral("fp"), memberText(j, "fp").value_or(QString()));
    params.insert(QStringLiteral("serviceName"), memberText(j, "path").value_or(QString()));  // gRPC service name
    const QString network = memberText(j, "net").value_or(QStringLiteral("tcp"));
    // Only the exact text "tls" switches security on. "reality" becomes none; the parameters above
    // hold no reality keys.
    const QString security =
        memberText(j, "tls") == QStringLiteral("tls") ? QStringLiteral("tls") : QStringLiteral("none");

    // memberText yields text for a JSON number as well as for a string, so 443 and "443" are both
    // read.
    const int port = parseDecimal(memberText(j, "port").value_or(QStringLiteral("null")));
    const Json user = {{"id", s(memberText(j, "id").value_or(QStringLiteral("null")))},
                       {"alterId", tryDecimal(memberText(j, "aid").value_or(QString())).value_or(0)},
                       {"security", s(memberText(j, "scy").value_or(QStringLiteral("auto")))}};
    return Json{
        {"tag", "proxy"},
        {"protocol", "vmess"},
        {"settings",
         {{"vnext", Json::array({Json{{"address", s(address)}, {"port", port}, {"users", Json::array({user})}}})}}},
        {"streamSettings", WinVless::_stream(address, network, params, security)}};
}

// Accepts two forms: credentials@host:port, with the credentials in base64 or plain, and the whole
// of that as one base64 text. An "@" in the undecoded body tells them apart, as base64 has no such
// character. Both branches leave method:password in credentials and host:port in server for the
// shared steps below.
Json ssOutbound(const QString& link) {
    const QString body = link_text::body(link).mid(5);
    QString credentials, server;
    const qsizetype at = body.lastIndexOf(u'@');
    if (at >= 0) {
        const QString user = body.left(at);
        server = body.mid(at + 1);
        // Percent escapes come off first, since base64 padding may arrive as %3D. What then is not
        // base64 is taken as plain text: "chacha20-ietf-poly1305:pa%3Ass" becomes
        // "chacha20-ietf-poly1305:pa:ss", and a colon is no base64 character.
        const auto decodedUser = link_text::percentDecode(user);
        if (!decodedUser) throw AppError(QStringLiteral("Illegal percent encoding in URI"));
        try {
            credentials = b64decode(*decodedUser);
        } catch (const std::exception&) {
            credentials = *decodedUser;
        }
    } else {
        const QString decoded = b64decode(body);
        const qsizetype dAt = decoded.lastIndexOf(u'@');
        if (dAt < 0) throw AppError(QStringLiteral("RangeError: the decoded link has no \"@\""));
        credentials = decoded.left(dAt);
        server = decoded.mid(dAt + 1);
    }
    // The query goes before the port is read; otherwise "443?plugin=x" would fail as a number.
    server = server.section(u'?', 0, 0);
    const qsizetype colon = server.lastIndexOf(u':');
    const QString address = colon < 0 ? server : server.left(colon);
    // No colon means an empty port text, which parseDecimal rejects: unlike vless and trojan, ss
    // has no default port.
    const int port = parseDecimal(colon < 0 ? QString() : server.mid(colon + 1));
    // Split at the first colon, so later ones belong to the password.
    const qsizetype sep = credentials.indexOf(u':');
    if (sep < 0) throw AppError(QStringLiteral("RangeError: the credentials have no \":\""));
    return Json{{"tag", "proxy"},
                {"protocol", "shadowsocks"},
                {"settings",
                 {{"servers", Json::array({Json{{"address", s(address)},
                                                {"port", port},
                                                {"method", s(credentials.left(sep))},
                                                {"password", s(credentials.mid(sep + 1))}}})}}}};
}

// Builds the outbound for both schemes, which share the URL form and differ in their settings and
// default security. The scheme doubles as the core's protocol name and is compared exactly, so it
// must arrive in lower case.
Json vlessOrTrojanOutbound(const QString& link, const QString& scheme) {
    const QString body = link_text::body(link);
    // Tolerant like the links' other readers: raw blanks, quotes or braces in a parameter (an
    // unencoded JSON "extra") are taken as written; only a link without a usable host or port fails.
    const QUrl url(body, QUrl::TolerantMode);
    if (!url.isValid()) {
        // The parser's message goes on to quote the whole link, user id or password included;
        // the user sees, and the event log keeps, only the reason.
        QString reason = url.errorString();
        if (const qsizetype cut = reason.indexOf(QStringLiteral("; source was")); cut >= 0) reason.truncate(cut);
        throw AppError(reason);
    }
    const QMap<QString, QString> params = queryParams(body);
    const QString address = url.host();
    // QUrl reports -1 when the link names no port; a number such as 99999 has already failed
    // isValid.
    const int port = url.port() >= 0 ? url.port() : 443;
    // Taken encoded and decoded once, so "p%40ss" becomes "p@ss". userInfo includes a part after a
    // colon, so a trojan password with a colon stays in one piece. If an escape is broken, the raw
    // text is used.
    const QString rawSecret = url.userInfo(QUrl::FullyEncoded);
    const QString secret = link_text::percentDecode(rawSecret).value_or(rawSecret);

    QString network = params.value(QStringLiteral("type"));
    if (network.isEmpty()) network = QStringLiteral("tcp");
    QString security;
    // Absent and empty differ here: trojan without the parameter gets tls, but trojan with
    // "security=" gets none.
    if (!params.contains(QStringLiteral("security")))
        security = scheme == QStringLiteral("trojan") ? QStringLiteral("tls") : QStringLiteral("none");
    else
        security = params.value(QStringLiteral("security"));
    if (security.isEmpty()) security = QStringLiteral("none");

    Json settings;
    if (scheme == QStringLiteral("vless")) {
        const QString encryption = given(params, "encryption");
        Json user = {{"id", s(secret)}, {"encryption", s(encryption.isEmpty() ? QStringLiteral("none") : encryption)}};
        if (const QString flow = given(params, "flow"); !flow.isEmpty()) user["flow"] = s(flow);
        settings = {
            {"vnext", Json::array({Json{{"address", s(address)}, {"port", port}, {"users", Json::array({user})}}})}};
    } else {
        settings = {{"servers", Json::array({Json{{"address", s(address)}, {"port", port}, {"password", s(secret)}}})}};
    }
    return Json{{"tag", "proxy"},
                {"protocol", s(scheme)},
                {"settings", settings},
                {"streamSettings", WinVless::_stream(address, network, params, security)}};
}

}  // namespace

// Cuts the blanks around the link, lets the scheme pick the builder of the proxy outbound, and
// sets that into an otherwise fixed document. A builder that cannot read the link throws, so no
// partial configuration comes out.
WinParsed WinVless::parse(const QString& input) {
    const QString link = input.trimmed();
    const QString scheme = link_text::scheme(link);
    QString name = link_text::fragmentName(link);

    Json proxy;
    if (scheme == QStringLiteral("vmess"))
        proxy = vmessOutbound(link, name);
    else if (scheme == QStringLiteral("ss"))
        proxy = ssOutbound(link);
    else if (scheme == QStringLiteral("vless") || scheme == QStringLiteral("trojan"))
        proxy = vlessOrTrojanOutbound(link, scheme);
    else
        throw AppError(QStringLiteral("Протокол ") + scheme +
                       QStringLiteral(" не поддерживается в версии для Windows"));

    // Members keep the order written here, so equal links give equal bytes. The proxy stands first
    // because the core sends traffic that matches no rule to its first outbound. Json::array is
    // spelled out because a brace list whose entries are all pairs starting with a string would
    // become an object.
    const Json config = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds", Json::array({Json{{"tag", "socks"},
                                       {"listen", "127.0.0.1"},
                                       {"port", kSocksPort},
                                       {"protocol", "socks"},
                                       {"settings", {{"udp", true}}},
                                       {"sniffing", sniffing()}},
                                  Json{{"tag", "http"},
                                       {"listen", "127.0.0.1"},
                                       {"port", kHttpPort},
                                       {"protocol", "http"},
                                       {"sniffing", sniffing()}}})},
        {"outbounds", Json::array({proxy, Json{{"tag", "direct"}, {"protocol", "freedom"}}})},
        {"routing",
         {{"domainStrategy", "AsIs"},
          {"rules", Json::array({Json{
                        {"type", "field"}, {"ip", Json::array({"geoip:private"})}, {"outboundTag", "direct"}}})}}}};
    return WinParsed{name, QString::fromStdString(config.dump())};
}

// Builds a security block and a transport block, each chosen by exact, case-sensitive name. A name
// without a branch, such as "xtls" or "WS", is passed on as written and gets no block.
Json WinVless::_stream(const QString& address, const QString& network, const QMap<QString, QString>& params,
                       const QString& security) {
    auto param = [&](const char* n) { return given(params, n); };
    auto orDefault = [&](const char* n, const char* fallback) {
        const QString v = param(n);
        return s(v.isEmpty() ? QString::fromLatin1(fallback) : v);
    };

    Json out = {{"network", s(network)}, {"security", s(security)}};
    if (security == QStringLiteral("reality")) {
        out["realitySettings"] = {{"serverName", s(param("sni"))},
                                  {"fingerprint", orDefault("fp", "chrome")},
                                  {"publicKey", s(param("pbk"))},
                                  {"shortId", s(param("sid"))},
                                  {"spiderX", s(param("spx"))}};
    } else if (security == QStringLiteral("tls")) {
        QString serverName = param("sni");
        if (serverName.isEmpty()) serverName = param("host");
        if (serverName.isEmpty()) serverName = address;
        Json tls = {{"serverName", s(serverName)}, {"fingerprint", orDefault("fp", "chrome")}};
        if (const QString alpn = param("alpn"); !alpn.isEmpty()) {
            Json list = Json::array();
            for (const QString& p : alpn.split(u',')) list.push_back(s(p));
            tls["alpn"] = list;
        }
        // Must be exactly "1"; with "true" the member is left out and the certificate is still
        // checked.
        if (param("allowInsecure") == QStringLiteral("1") || param("insecure") == QStringLiteral("1"))
            tls["allowInsecure"] = true;
        out["tlsSettings"] = tls;
    }

    if (network == QStringLiteral("ws")) {
        Json ws = {{"path", orDefault("path", "/")}};
        // For ws the host goes into the headers; httpupgrade and xhttp take it as a plain "host"
        // member.
        if (const QString host = param("host"); !host.isEmpty()) ws["headers"] = {{"Host", s(host)}};
        out["wsSettings"] = ws;
    } else if (network == QStringLiteral("grpc")) {
        Json grpc = {{"serviceName", s(param("serviceName"))}};
        if (param("mode") == QStringLiteral("multi")) grpc["multiMode"] = true;
        out["grpcSettings"] = grpc;
    } else if (network == QStringLiteral("httpupgrade")) {
        Json hu = {{"path", orDefault("path", "/")}};
        if (const QString host = param("host"); !host.isEmpty()) hu["host"] = s(host);
        out["httpupgradeSettings"] = hu;
    } else if (network == QStringLiteral("xhttp") || network == QStringLiteral("splithttp")) {
        // Replaces the value set at the top, so a link with splithttp reaches the core as xhttp.
        out["network"] = "xhttp";
        Json xh = {{"path", orDefault("path", "/")}, {"mode", orDefault("mode", "auto")}};
        if (const QString host = param("host"); !host.isEmpty()) xh["host"] = s(host);
        if (const QString extra = param("extra"); !extra.isEmpty()) {
            Json parsed = bounded_json::parse<Json>(s(extra));
            // A link never makes the core read or write files (a TLS key log of every session):
            // such members go, wherever they sit.
            xray_rules::DropFileMembers(parsed);
            // A discarded value means that the text was not JSON or was nested too deeply; the
            // link then works on without its extra.
            if (!parsed.is_discarded()) xh["extra"] = parsed;
        }
        out["xhttpSettings"] = xh;
    }
    return out;
}
