#pragma once
// The trust check of a downloaded installer: its Authenticode signature must be intact, chain to a
// trusted root and be made by one of the accepted publisher certificates. Plain C++, so the
// Windows backend builds without Qt.
#include <string>
#include <vector>

namespace authenticode {

struct Policy {
    // SHA-256 fingerprints (hex, any case) of the accepted signer certificates, in DER form.
    // Empty: nothing is accepted.
    std::vector<std::string> publishers;
    // Off Windows only: the trusted roots (PEM file) the signature must chain to, and the
    // osslsigncode program that checks it.
    std::string caFile;
    std::string tool = "/usr/bin/osslsigncode";
};

// Empty when the file passes; otherwise why it does not (for the log, not for the user).
// Windows: WinVerifyTrust with the system's trust store, then the signer certificate's fingerprint.
// Elsewhere: `osslsigncode verify` against the policy's roots, requiring the signer's fingerprint.
std::string verify(const std::string& pathUtf8, const Policy& policy);

}  // namespace authenticode
