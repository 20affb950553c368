// Reading the plugin's window messages out of the toolkit's native events (under Wine in the
// Windows check).
#include "plugin_host/qt/os/window_message.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using plugin_host::os::readWindowMessage;
using plugin_host::os::WindowMessage;

// On Windows a filled MSG must come out field by field; elsewhere the answer is false.
TEST(WindowMessage, IsReadOnlyFromTheWindowsMessageEvent) {
    WindowMessage message;
#ifdef _WIN32
    MSG msg{};
    msg.hwnd = reinterpret_cast<HWND>(0x1234);
    msg.message = WM_APP + 7;
    msg.wParam = 42;
    // A negative value shows that the sign survives the copy.
    msg.lParam = -5;
    ASSERT_TRUE(readWindowMessage("windows_generic_MSG", &msg, message));
    EXPECT_EQ(message.window, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(message.message, static_cast<std::uint32_t>(WM_APP + 7));
    EXPECT_EQ(message.wparam, 42u);
    EXPECT_EQ(message.lparam, -5);
    // The same valid MSG under another event type is refused, so the type string alone decides
    // here.
    EXPECT_FALSE(readWindowMessage("windows_dispatcher_MSG", &msg, message));
    EXPECT_FALSE(readWindowMessage("windows_generic_MSG", nullptr, message));
#else
    int event = 0;
    // The pointer is not null, so the refusal does not hang on a missing event.
    EXPECT_FALSE(readWindowMessage("xcb_generic_event_t", &event, message));
#endif
}

}  // namespace
