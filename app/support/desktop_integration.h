#pragma once

// The files an installation writes outside its bundle folder, each pointing into it:
//
//   <data>/applications/local.plenor.Nocturo.desktop     the desktop entry (Exec= the bundle's program)
//   <data>/dbus-1/services/local.plenor.Nocturo.service  the session bus activation file (Exec= the same)
//   the icon the entry's Icon= names                      (an absolute path, outside the bundle)
//
// <data> is one of the XDG data folders (~/.local/share for a user install, /usr/local/share for a
// system-wide one; cmake/install.cmake writes them). The uninstall removes exactly these before it
// moves the bundle to the Trash:
//
//   const auto bundle = InstallLayout::ofRunningProgram().prefix;
//   if (isOwnBundle(bundle)) {
//       const auto failures = removeDesktopIntegration(bundle, desktopDataFolders());
//       ...  // then QFile::moveToTrash(bundle)
//   }
//
// The files are found by reading them: a file is listed only when its own Exec= (or, for the icon,
// the entry that names it) leads into the bundle folder, so another installation's files, or a
// file the user rewrote to point elsewhere, are never touched. Plain C++ (no Qt).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nocturo {

inline constexpr const char *desktopEntryName = "local.plenor.Nocturo.desktop";
inline constexpr const char *activationFileName = "local.plenor.Nocturo.service";
inline constexpr const char *applicationBusName = "local.plenor.Nocturo";

// True when `folder` is an installed bundle of its own: an absolute path that is not a shared
// prefix (/, /usr, /usr/local) and holds the mark an installation lays (share/nocturo/bundle).
// The build tree stages the same programs but has no mark, so nothing there is ever moved.
bool isOwnBundle(const std::filesystem::path &folder);

// $XDG_DATA_HOME (default ~/.local/share) followed by $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share); relative entries are ignored, as the XDG rules say.
std::vector<std::filesystem::path> desktopDataFolders();

// The existing files among the three above that point into `bundle`, in the order entry, icon,
// activation file for each data folder in turn. Reads only; unreadable files are left out.
std::vector<std::filesystem::path> desktopIntegrationFiles(const std::filesystem::path &bundle,
                                                           const std::vector<std::filesystem::path> &dataFolders);

// Removes what desktopIntegrationFiles lists. Returns one line per file that could not be removed
// ("<path>: <reason>"); empty when all are gone.
std::vector<std::string> removeDesktopIntegration(const std::filesystem::path &bundle,
                                                  const std::vector<std::filesystem::path> &dataFolders);

// The program an Exec= value starts (its first word), with the quoting of each format undone:
// a desktop entry (value escapes, then double quotes with \" \` \$ \\, and %% for %), or a D-Bus
// activation file (the same value escapes, then shell-like: single quotes, double quotes,
// backslashes). Nothing when empty or
// malformed (an unclosed quote).
std::optional<std::string> desktopEntryProgram(const std::string &execValue);
std::optional<std::string> activationFileProgram(const std::string &execValue);

}  // namespace nocturo
