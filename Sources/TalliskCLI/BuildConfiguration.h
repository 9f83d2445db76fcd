// Paths of the system tools that tallisk runs and of its own files, fixed when the program is built.
#pragma once

#include <string_view>

#ifndef TALLISK_SHORTCUTS_EXECUTABLE
#error "TALLISK_SHORTCUTS_EXECUTABLE must be defined by the build"
#endif
#ifndef TALLISK_OPEN_EXECUTABLE
#error "TALLISK_OPEN_EXECUTABLE must be defined by the build"
#endif

namespace tallisk::cli {

/// The Shortcuts command-line tool.
inline constexpr std::string_view kShortcutsExecutable = TALLISK_SHORTCUTS_EXECUTABLE;
/// The tool that hands a file to the application registered for it.
inline constexpr std::string_view kOpenExecutable = TALLISK_OPEN_EXECUTABLE;
/// The source tree of a developer's build, where the program also finds the signed shortcut; a build that is
/// shipped leaves it empty, so that it names no folder of the machine that built it.
#ifdef TALLISK_SOURCE_ROOT
inline constexpr std::string_view kSourceRoot = TALLISK_SOURCE_ROOT;
#else
inline constexpr std::string_view kSourceRoot;
#endif
/// The secret-store item that holds the access key. Only a copy built for tests names another service.
#ifdef TALLISK_CREDENTIAL_SERVICE
inline constexpr std::string_view kCredentialService = TALLISK_CREDENTIAL_SERVICE;
#else
inline constexpr std::string_view kCredentialService = "com.orrowfen.TalliskCLI.agent-access";
#endif
inline constexpr std::string_view kCredentialAccount = "default";
/// Longest wait for one shortcut run, in seconds.
inline constexpr double kBridgeTimeout = 120.0;
/// Longest wait for an opened shortcut to appear in the library, in seconds.
inline constexpr double kInstallationTimeout = 180.0;

} // namespace tallisk::cli
