// The version resource read by Windows itself: GetFileVersionInfo, then the fixed file information
// ("\"), whose signature must be the genuine one.
#include "update/os/file_version.h"

#include "shared/win/utf8.h"

#include <windows.h>

#include <vector>

namespace file_version {

// The second parameter, the reading program, is unused here; it keeps the signature common to both
// platforms.
Build readBuild(const std::string& pathUtf8, const std::string&) {
    Build out;
    const std::wstring path = win::Wide(pathUtf8);
    if (path.empty()) {
        out.error = "installer path is not valid UTF-8";
        return out;
    }
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        out.error = "no version resource, code=" + std::to_string(::GetLastError());
        return out;
    }
    std::vector<unsigned char> block(size);
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
        out.error = "GetFileVersionInfoW failed, code=" + std::to_string(::GetLastError());
        return out;
    }
    // Will point into block rather than to a copy, so block must live until the build is read.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The length is tested before dwSignature, so a short block is refused without reading its
    // fields.
    if (!::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
        length < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != 0xFEEF04BD) {
        out.error = "no fixed file information";
        return out;
    }
    out.build = LOWORD(fixed->dwFileVersionLS);
    return out;
}

}  // namespace file_version
