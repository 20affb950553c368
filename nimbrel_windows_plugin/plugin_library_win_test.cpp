// The plugin library as the host loads it on a clean Windows machine: from its own folder, with
// nothing beside it but the system's DLLs.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

TEST(PluginLibrary, LoadsWithOnlySystemLibrariesAndExportsItsRegistration) {
    // A copy in a folder of its own, so no MinGW runtime of the build tree can be found beside it.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("plugin_library_win_test." + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path copy = folder / "nimbrel_windows_plugin.dll";
    std::filesystem::copy_file(PLUGIN_LIBRARY, copy, std::filesystem::copy_options::overwrite_existing);

    HMODULE library = LoadLibraryExW(copy.wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD error = library == nullptr ? GetLastError() : 0;
    EXPECT_NE(library, nullptr) << "LoadLibrary failed with error " << error << " (126: a DLL it imports is missing)";
    if (library != nullptr) {
        EXPECT_NE(GetProcAddress(library, "NimbrelPluginRegisterWithRegistrar"), nullptr);
        EXPECT_TRUE(FreeLibrary(library));
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
