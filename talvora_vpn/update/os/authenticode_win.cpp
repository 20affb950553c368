// The installer's Authenticode signature checked by Windows itself (WinVerifyTrust, with
// revocation checks of the chain below its root), then its signer certificate compared with the
// accepted publishers.
#include "update/os/authenticode.h"

#include "shared/win/utf8.h"

#include <windows.h>
// After windows.h:
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

namespace authenticode {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Lower-case digits, two per byte, so 32 bytes give 64 characters; verify relies on that case when
// it compares. The buffer's third char is for the ending NUL.
std::string hex(const BYTE* bytes, DWORD n) {
    std::string out;
    char two[3];
    for (DWORD i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// The cast prints a negative status as its 32-bit pattern: -2146762496 becomes 0x800B0100.
std::string code(const char* what, long value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return std::string(what) + " failed, code=" + text;
}

// Ends the verification state however the check leaves.
struct TrustState {
    // Borrowed, not owned: the structure must outlive this object. In verify it is declared
    // earlier and is therefore destroyed later.
    WINTRUST_DATA* data;
    GUID action;
    ~TrustState() {
        data->dwStateAction = WTD_STATEACTION_CLOSE;
        ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, data);
    }
};

}  // namespace

std::string verify(const std::string& pathUtf8, const Policy& policy) {
    if (policy.publishers.empty()) return "no publisher is accepted by this build";
    const std::wstring path = win::Wide(pathUtf8);
    if (path.empty()) return "installer path is not valid UTF-8";

    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    // Keeps the provider's state open after the call, so the signer can be read from
    // hWVTStateData; it must be closed by a second call.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // Stands before the status test so that a failed check closes its state as well.
    TrustState state{&data, action};
    if (status != ERROR_SUCCESS) return code("WinVerifyTrust", status);

    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData);
    // Signer 0 itself, not a countersigner such as a timestamp.
    CRYPT_PROVIDER_SGNR* signer = provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (!signer || signer->csCertChain == 0 || !signer->pasCertChain || !signer->pasCertChain[0].pCert)
        return "signer certificate not found";
    // Element 0 of the chain is the signer's own certificate. It belongs to the open state, so it
    // must not be used after state is destroyed.
    const CERT_CONTEXT* cert = signer->pasCertChain[0].pCert;
    BYTE digest[32];
    DWORD size = sizeof digest;
    if (!::CryptHashCertificate2(L"SHA256", 0, nullptr, cert->pbCertEncoded, cert->cbCertEncoded, digest, &size))
        return code("CryptHashCertificate2", long(::GetLastError()));
    // Hashed over the encoded (DER) certificate, the form the policy's fingerprints are made from.
    const std::string fingerprint = hex(digest, size);
    // One match is enough, and the configured side is lowered because it may be in either case.
    for (const std::string& accepted : policy.publishers)
        if (lower(accepted) == fingerprint) return {};
    return "signed by another publisher (" + fingerprint + ")";
}

}  // namespace authenticode
