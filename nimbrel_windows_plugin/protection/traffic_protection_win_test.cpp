// Traffic protection's machine-wide instance event on Windows itself (run under Wine in CI). The
// filtering engine is not needed: what is checked is whether Open lets a caller through to it.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "frame/diagnostics_log.h"
#include "native/native.h"
#include "protection/traffic_protection.h"
#include "shared/win/test_support.h"
#include "shared/win/unique_handle.h"

namespace nimbrel {
namespace {

constexpr wchar_t kEventName[] = L"Global\\NimbrelProtectedVpn";
constexpr char kSquatLine[] = "Traffic protection's instance event is held by a non-administrator";

// The string form of this process's user.
std::wstring CurrentUserSid() {
    win::UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) return {};
    alignas(TOKEN_USER) unsigned char buffer[512];
    DWORD size = 0;
    if (!GetTokenInformation(token.Get(), TokenUser, buffer, sizeof buffer, &size)) return {};
    win::UniqueLocal<wchar_t*> text;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, text.Out())) return {};
    return text.Get();
}

// An event of our name made first with the descriptor `sddl`, as another process would.
win::UniqueHandle MakeEvent(const std::wstring& sddl) {
    win::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor.Out(),
                                                              nullptr))
        return {};
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.Get(), FALSE};
    win::UniqueHandle event(CreateEventW(&attributes, TRUE, FALSE, kEventName));
    if (GetLastError() == ERROR_ALREADY_EXISTS) return {};
    return event;
}

// Whether the event's owner reads back as the given SID text.
bool OwnerIs(HANDLE event, const std::wstring& sid) {
    PSID owner = nullptr;
    win::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
    if (GetSecurityInfo(event, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        descriptor.Out()) != ERROR_SUCCESS)
        return false;
    win::UniqueLocal<wchar_t*> text;
    return owner != nullptr && ConvertSidToStringSidW(owner, text.Out()) && sid == text.Get();
}

bool Logged(const char* line) { return DiagnosticsLog::Instance().Snapshot().find(line) != std::string::npos; }

TEST(InstanceEventTest, AnEventOfANonAdministratorKeepsNoElevatedCallerOut) {
    if (!native::IsAdministrator()) GTEST_SKIP() << "needs an elevated process";
    const std::wstring user = CurrentUserSid();
    ASSERT_FALSE(user.empty());
    // Made first by a plain user, open to everyone.
    const win::UniqueHandle squatter = MakeEvent(L"O:" + user + L"D:(A;;GA;;;WD)");
    ASSERT_TRUE(squatter);
    if (!OwnerIs(squatter.Get(), user)) GTEST_SKIP() << "the event's owner does not read back as it was set";
    DiagnosticsLog::Instance().Reset();
    TrafficProtection protection(TrafficProtection::SidSource{});
    protection.Inspect();
    EXPECT_NE(protection.Error(), protection::kAlreadyHeld);
    EXPECT_TRUE(Logged(kSquatLine)) << DiagnosticsLog::Instance().Snapshot();
    TrafficProtection releasing(TrafficProtection::SidSource{});
    releasing.Release();
    EXPECT_NE(releasing.Error(), protection::kAlreadyHeld);
}

TEST(InstanceEventTest, AnAdministratorsEventIsAHolderThatKeepsOthersOut) {
    const win::UniqueHandle holder = MakeEvent(L"O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)");
    ASSERT_TRUE(holder);
    if (!OwnerIs(holder.Get(), L"S-1-5-32-544")) GTEST_SKIP() << "the event's owner does not read back as it was set";
    DiagnosticsLog::Instance().Reset();
    TrafficProtection protection(TrafficProtection::SidSource{});
    EXPECT_FALSE(protection.Inspect());
    EXPECT_EQ(protection.Error(), protection::kAlreadyHeld);
    EXPECT_FALSE(protection.Release());
    EXPECT_EQ(protection.Error(), protection::kAlreadyHeld);
    EXPECT_FALSE(Logged(kSquatLine));
}

}  // namespace
}  // namespace nimbrel
