#pragma once
// What a window manager sends when a person presses the close button of a window's frame
// (WM_DELETE_WINDOW), for tests that run the app on a virtual X display without a window manager.
// Kept apart: Xlib's macros (None, Status, Bool) clash with other headers.
namespace test_support {

// False when there is no display or the request could not be sent.
bool askX11WindowToClose(unsigned long window);

}  // namespace test_support
