#pragma once
#include <QString>
#include <QStringList>

// Fixed endpoints and tables of the app. Their values are build settings
// (talvora_vpn/build_settings.cmake); a test may override any of them at run time with the
// environment variable "TALVORA_SETTING_" + the setting's name (for example
// TALVORA_SETTING_CONNECTIVITY_CHECK_URL), so no test ever needs the internet.
// The settings that decide trust - the update servers, the accepted publishers and their roots -
// come from the build only: the shipped program ignores overrides of them. Test programs, whose
// entry point calls allowTrustOverrides() first, may override them too.
namespace build_settings {

// The override named `name` when set, else `builtIn`.
QString value(const char* name, const QString& builtIn);

// Lets the trust settings be overridden like the others; called by test programs only.
void allowTrustOverrides();

// Delay test through the running core: an HTTPS URL whose path is "/generate_204".
QString connectivityCheckUrl();

// Paths starting with this belong to the operator's subscription service ("/…/").
QString subscriptionPathPrefix();
// The operator's subscription mirrors: base URLs (scheme, host, port), in order.
QStringList subscriptionMirrors();
// The operator's relay server, and the endpoints ("host:port") it relays, mapped in
// table order to relay ports 9001, 9002, ...
QString relayAddress();
QStringList relayTable();
constexpr int kFirstRelayPort = 9001;

// Service domains routed around the proxy when the Russian bypass is on (bare domains, in order).
QStringList directDomains();

// The flag-image service (scheme, host, port); images are at "/w80/<code>.png".
QString flagImageHost();

// Support links: the support and setup bots' Telegram handles (without "@"), the web site's
// address, and the Telegram web host where a handle's page is "/" + handle.
QString supportBot();
QString setupBot();
QString siteUrl();
QString telegramWebHost();

// The two update servers (scheme, host, port), asked at the same time.
QStringList updateBases();
// SHA-256 fingerprints (hex, any case) of the certificates whose signature an installer must carry.
QStringList updatePublishers();
// The trusted roots (PEM) the installer's signature must chain to where the system has no
// Authenticode trust service of its own.
QString updateCaFile();
// The program that checks the signature where the system has none of its own (osslsigncode); a
// test program may put a slower or stricter stand-in in its place.
QString updateCheckTool();

}  // namespace build_settings
