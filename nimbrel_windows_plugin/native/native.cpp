// Platform-independent parts of the process and file helpers.
#include "native/native.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include "native/native_os.h"

namespace nimbrel::native {

namespace {

constexpr std::uint32_t kSystemCommandTimeoutMs = 15000;
constexpr auto kCommandPollInterval = std::chrono::milliseconds(10);

// The UI toolkit's asset folder under "data", where a packaged build may carry the core.
constexpr std::wstring_view kToolkitAssetFolder = L"app_assets";

// A function-local static is built on first use, so the override works even when called during
// another file's static initialisation.
std::mutex& HostOverrideMutex() {
    static std::mutex mutex;
    return mutex;
}

// Touch the returned object only while holding HostOverrideMutex.
std::optional<std::wstring>& HostOverride() {
    static std::optional<std::wstring> directory;
    return directory;
}

// Decides on the name before the first '=', compared without regard to ASCII case. "Path=C:\x"
// becomes "PATH" and is dropped, while "PATHEXT=.EXE" is kept. An entry without '=' is treated as
// all name.
template <typename Char>
bool IsScrubbedEntry(std::basic_string_view<Char> entry) {
    auto name_end = entry.find(static_cast<Char>('='));
    auto name = entry.substr(0, name_end);
    std::string upper;
    upper.reserve(name.size());
    for (Char c : name) {
        if (c >= static_cast<Char>('a') && c <= static_cast<Char>('z')) {
            upper.push_back(static_cast<char>(c - 'a' + 'A'));
        } else if (c > 0 && c < 0x80) {
            upper.push_back(static_cast<char>(c));
        } else {
            // Outside ASCII: cannot match any of the names below, but must not alias one either.
            upper.push_back('\x01');
        }
    }
    // This is a prefix match, unlike the exact names below: "xray.location.asset" is dropped as
    // well.
    if (upper.starts_with("XRAY")) return true;
    static constexpr std::array<std::string_view, 8> kDropped = {
        "SSLKEYLOGFILE", "GODEBUG", "GOTRACEBACK", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "PATH"};
    return std::find(kDropped.begin(), kDropped.end(), upper) != kDropped.end();
}

// Expects a valid scalar value, which both converters check first. U+20AC, for example, takes the
// three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendWide(std::wstring& out, char32_t cp) {
    // A 16-bit wchar_t needs a surrogate pair above U+FFFF. U+1F600 leaves 0xF600, which splits
    // into D83D and DE00.
    if constexpr (sizeof(wchar_t) == 2) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
            return;
        }
    }
    out.push_back(static_cast<wchar_t>(cp));
}

// Surrogates are not characters by themselves, so they are refused along with values beyond the
// Unicode range.
bool IsScalarValue(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

std::wstring Join(std::wstring base, std::initializer_list<std::wstring_view> parts) {
    for (auto part : parts) {
        if (!base.empty() && base.back() != os::kSeparator) base.push_back(os::kSeparator);
        base.append(part);
    }
    return base;
}

// Every path from `candidate` up to (not including) `base` must be readable and no link or
// reparse point, so nothing below the application's folder redirects the lookup.
bool NoReparseBelow(const std::wstring& candidate, const std::wstring& base) {
    std::wstring path = candidate;
    // Comparing lengths is enough because the candidate was built by appending to base. With base
    // /opt/app and candidate /opt/app/xray/f, the file and /opt/app/xray are inspected and the
    // loop ends at /opt/app.
    while (path.size() > base.size()) {
        auto kind = os::Inspect(path);
        if (kind == os::PathKind::kUnreadable || kind == os::PathKind::kReparsePoint) return false;
        auto cut = path.find_last_of(os::kSeparator);
        if (cut == std::wstring::npos) return false;
        path.resize(cut);
    }
    return true;
}

}  // namespace

namespace detail {

bool IsScrubbedEnvironmentEntry(std::wstring_view entry) { return IsScrubbedEntry(entry); }
bool IsScrubbedEnvironmentEntry(std::string_view entry) { return IsScrubbedEntry(entry); }

bool SocksHandshake(SocksStream& stream, const std::string& user, const std::string& password) {
    // Only one SOCKS5 method is offered: none for an empty user, otherwise user name and password.
    // A server that picks another or refuses fails the check of the reply.
    const std::uint8_t method = user.empty() ? 0x00 : 0x02;
    const std::uint8_t greeting[3] = {0x05, 0x01, method};
    std::uint8_t reply[2] = {};
    if (!stream.SendAll(greeting, sizeof greeting) || !stream.ReceiveExact(reply, sizeof reply)) return false;
    if (reply[0] != 0x05 || reply[1] != method) return false;
    if (user.empty()) return true;

    // Each length is sent as a single byte, so a longer value would be cut and the fields after it
    // misread.
    if (user.size() > 255 || password.size() > 255) return false;
    std::vector<std::uint8_t> request;
    request.reserve(3 + user.size() + password.size());
    request.push_back(0x01);
    request.push_back(static_cast<std::uint8_t>(user.size()));
    request.insert(request.end(), user.begin(), user.end());
    request.push_back(static_cast<std::uint8_t>(password.size()));
    request.insert(request.end(), password.begin(), password.end());
    if (!stream.SendAll(request.data(), request.size()) || !stream.ReceiveExact(reply, sizeof reply)) return false;
    return reply[0] == 0x01 && reply[1] == 0x00;
}

bool IsPlainFileName(std::wstring_view name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    // The length 4 is given so that the NUL counts as one of the characters searched for. The
    // colon rules out Windows drive and stream names.
    return name.find_first_of(std::wstring_view(L"/\\:\0", 4)) == std::wstring_view::npos;
}

bool IsAbsolutePath(std::wstring_view path) {
#ifdef _WIN32
    // "C:x" and "\x" do not count as absolute, since Windows resolves them against the current
    // directory or drive.
    if (path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
        path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) {
        return true;
    }
    return path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\';
#else
    return !path.empty() && path[0] == L'/';
#endif
}

}  // namespace detail

std::wstring Quote(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size() + 2);
    out.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : text) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(c);
        backslashes = 0;
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// Strict decoding: any malformed sequence empties the whole result, so callers cannot tell bad
// input from empty input by the result alone.
std::wstring Wide(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t extra;
        char32_t cp;
        // The smallest value that needs this many bytes. It rejects overlong forms: C0 80 decodes
        // to 0, which is below 0x80.
        char32_t minimum;
        if (lead < 0x80) {
            extra = 0, cp = lead, minimum = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, cp = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, cp = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, cp = lead & 0x07, minimum = 0x10000;
        } else {
            return {};
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end is
        // refused and not read past.
        if (utf8.size() - i - 1 < extra) return {};
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) return {};
            cp = (cp << 6) | (next & 0x3F);
        }
        if (cp < minimum || !IsScalarValue(cp)) return {};
        AppendWide(out, cp);
        i += extra + 1;
    }
    return out;
}

// The reverse of Wide and just as strict: an unpaired surrogate gives an empty result.
std::string Narrow(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t cp = static_cast<char32_t>(wide[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            cp &= 0xFFFF;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (i + 1 >= wide.size()) return {};
                const char32_t low = static_cast<char32_t>(wide[i + 1]) & 0xFFFF;
                if (low < 0xDC00 || low > 0xDFFF) return {};
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low half is consumed
                // here as well, hence the extra step of i.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (!IsScalarValue(cp)) return {};
        AppendUtf8(out, cp);
    }
    return out;
}

// Runs a child and collects its output by polling, so that neither a silent child nor a full pipe
// can block it. True needs an exit code of 0; on failure output may hold what was read so far.
bool Command(const std::wstring& executable, const std::vector<std::wstring>& arguments, std::string& output,
             std::uint32_t timeout_ms) {
    output.clear();
    auto child = Launch(executable, arguments, true);
    if (!child) return false;
    const auto start = std::chrono::steady_clock::now();
    const auto timeout = std::chrono::milliseconds(timeout_ms);
    char buffer[kCommandReadChunk];

    // Reads what the pipe holds now; false on a failed read or output over the limit.
    auto read_available = [&](bool& read_any) {
        read_any = false;
        const std::size_t available = child->OutputAvailable();
        if (available == 0) return true;
        std::size_t got = 0;
        if (!child->ReadOutput(buffer, std::min(available, sizeof buffer), got) || got == 0) return false;
        if (output.size() + got > kCommandOutputLimit) return false;
        output.append(buffer, got);
        read_any = true;
        return true;
    };

    bool result = false;
    for (;;) {
        bool read_any = false;
        if (!read_available(read_any)) break;
        // More may be waiting, so the pipe is emptied before the child's state or the clock is
        // looked at. The output limit bounds a child that keeps writing.
        if (read_any) continue;
        if (!child->IsRunning()) {
            // Collect what the child wrote between the last look at the pipe and its exit.
            bool ok = true;
            do {
                ok = read_available(read_any);
            } while (ok && read_any);
            std::uint32_t code = 0;
            result = ok && child->ExitCode(code) && code == 0;
            break;
        }
        if (std::chrono::steady_clock::now() - start >= timeout) break;
        std::this_thread::sleep_for(kCommandPollInterval);
    }
    // Every way out of the loop passes here, including a timeout with the child still running.
    child->Close();
    return result;
}

bool SystemCommand(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    // With a plain name the joined path cannot leave the system directory, and the full path
    // avoids any search for the program.
    if (!detail::IsPlainFileName(program)) return false;
    auto directory = SystemDirectory();
    if (!directory) return false;
    std::string discarded;
    return Command(Join(*directory, {os::ProgramFileName(program)}), arguments, discarded, kSystemCommandTimeoutMs);
}

std::optional<std::wstring> HostDirectory() {
    {
        std::lock_guard lock(HostOverrideMutex());
        if (HostOverride()) return HostOverride();
    }
    return os::ExecutableDirectory();
}

// An empty directory removes the override and brings back the executable's own folder.
void SetHostDirectoryForTesting(const std::wstring& directory) {
    std::lock_guard lock(HostOverrideMutex());
    if (directory.empty()) {
        HostOverride().reset();
    } else {
        HostOverride() = directory;
    }
}

std::optional<std::wstring> FindBundledFile(const std::wstring& name) {
    if (!detail::IsPlainFileName(name)) return std::nullopt;
    auto base = HostDirectory();
    if (!base || base->empty()) return std::nullopt;
    while (base->size() > 1 && base->back() == os::kSeparator) base->pop_back();
    const std::wstring file = os::ProgramFileName(name);
    // Listed by priority: the first that is a regular file with no link on its way wins, and one
    // that fails either check just passes the search on to the next.
    const std::wstring candidates[] = {
        Join(*base, {file}),
        Join(*base, {L"xray", file}),
        Join(*base, {L"data", kToolkitAssetFolder, L"xray", file}),
        Join(*base, {L"data", kToolkitAssetFolder, L"windows", L"xray", file}),
    };
    for (const auto& candidate : candidates) {
        if (os::Inspect(candidate) == os::PathKind::kRegularFile && NoReparseBelow(candidate, *base)) return candidate;
    }
    return std::nullopt;
}

// Gives two lower-case digits per byte, so the bytes 3F 0A become "3f0a". The result is empty for
// a count of zero, a count over the limit or a failed random source, and callers must check for
// that.
std::string RandomHex(std::size_t bytes) {
    if (bytes == 0 || bytes > kRandomHexLimit) return {};
    std::uint8_t random[kRandomHexLimit];
    if (!os::FillRandom(random, bytes)) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (std::size_t i = 0; i < bytes; ++i) {
        out.push_back(kDigits[random[i] >> 4]);
        out.push_back(kDigits[random[i] & 0x0F]);
    }
    return out;
}

}  // namespace nimbrel::native
