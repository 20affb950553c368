# Fixed endpoints of the app. Placeholders for this build; a release build sets real values.
set(TALVORA_CONNECTIVITY_CHECK_URL "https://connectivity.talvora.invalid/generate_204" CACHE STRING "delay-test endpoint")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/core/build_settings.h.in ${CMAKE_CURRENT_BINARY_DIR}/generated/build_settings_values.h @ONLY)
target_include_directories(talvora_lib PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated)
