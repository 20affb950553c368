#pragma once
// Starting the downloaded installer as a process of its own that outlives the app. Plain C++, so
// the Windows backend builds without Qt.
#include <string>
#include <vector>

namespace installer_launch {

// Whether this system can run a Windows installer at all.
bool supported();

// Starts the program detached from the app with the arguments and returns once it runs: empty
// then, otherwise why it could not start.
std::string startDetached(const std::string& pathUtf8, const std::vector<std::string>& args);

}  // namespace installer_launch
