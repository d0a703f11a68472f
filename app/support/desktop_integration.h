#pragma once

// The files an installation writes outside its bundle folder, each pointing into it:
//
//   <data>/applications/local.plenor.Nocturo.desktop     the desktop entry (Exec= the bundle's program)
//   <data>/dbus-1/services/local.plenor.Nocturo.service  the session bus activation file (Exec= the same)
//   <data>/icons/hicolor/<size>/apps/local.plenor.Nocturo*  symbolic links to the bundle's icons, which
//                                                         the entry names by theme name
//   <config>/autostart/local.plenor.Nocturo.desktop      start at login (Exec= the program --at-login)
//
// An installation of an earlier version copied one icon out instead and named it by its absolute
// path in Icon=; that copy is still found through the entry.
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
// The files are found by reading them: a file is listed only when its own Exec= (or, for an icon,
// its link) leads into the bundle folder, so another installation's files, or a
// file the user rewrote to point elsewhere, are never touched. Plain C++ (no Qt).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nocturo {

inline constexpr const char *desktopEntryName = "local.plenor.Nocturo.desktop";
inline constexpr const char *activationFileName = "local.plenor.Nocturo.service";
inline constexpr const char *applicationBusName = "local.plenor.Nocturo";
// The argument the autostart entry starts the program with.
inline constexpr const char *atLoginArgument = "--at-login";

// True when `folder` is an installed bundle of its own: an absolute path that is not a shared
// prefix (/, /usr, /usr/local) and holds the mark an installation lays (share/nocturo/bundle).
// The build tree stages the same programs but has no mark, so nothing there is ever moved.
bool isOwnBundle(const std::filesystem::path &folder);

// $XDG_DATA_HOME (default ~/.local/share) followed by $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share); relative entries are ignored, as the XDG rules say.
std::vector<std::filesystem::path> desktopDataFolders();

// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart); nothing without an absolute home.
std::optional<std::filesystem::path> autostartFolder();
// $XDG_CONFIG_DIRS (default /etc/xdg), each with /autostart; relative entries are ignored.
std::vector<std::filesystem::path> systemAutostartFolders();

// The existing files among those above that point into `bundle`, in the order entry, icons (by
// size, then name), activation file for each data folder in turn, then the autostart entry in
// `autostart`. Reads only; unreadable files are left out.
std::vector<std::filesystem::path> desktopIntegrationFiles(
    const std::filesystem::path &bundle, const std::vector<std::filesystem::path> &dataFolders,
    const std::optional<std::filesystem::path> &autostart = std::nullopt);

// Removes what desktopIntegrationFiles lists. Returns one line per file that could not be removed
// ("<path>: <reason>"); empty when all are gone.
std::vector<std::string> removeDesktopIntegration(const std::filesystem::path &bundle,
                                                  const std::vector<std::filesystem::path> &dataFolders,
                                                  const std::optional<std::filesystem::path> &autostart = std::nullopt);

// Start at login. The entry is on when `autostart`/local.plenor.Nocturo.desktop starts `program`
// (its Exec= program) and is not switched off by Hidden=true; an entry of another installation
// counts as off, and switching on replaces it.
// Without an entry of the user's own, the first entry of that name in `systemFolders` decides
// (a package's /etc/xdg/autostart entry starts the program for every user).
bool isAutostartEnabled(const std::filesystem::path &autostart, const std::filesystem::path &program,
                        const std::vector<std::filesystem::path> &systemFolders = {});
// Writes (atomically) or removes the entry. Removing leaves an entry of another program alone;
// switching off a system entry that starts the program writes the user's entry with Hidden=true.
// Gives nothing on success, else the reason ("<path>: <reason>").
std::optional<std::string> setAutostartEnabled(const std::filesystem::path &autostart,
                                               const std::filesystem::path &program, bool enabled,
                                               const std::vector<std::filesystem::path> &systemFolders = {});
// The autostart entry's text for `program`.
std::string autostartEntryText(const std::filesystem::path &program);
// `program` as the first word of a desktop entry's Exec= value: quoted where it holds a reserved
// character, `%` doubled, and the value's own escaping applied (desktopEntryProgram undoes it).
std::string desktopEntryExec(const std::filesystem::path &program);

// The program an Exec= value starts (its first word), with the quoting of each format undone:
// a desktop entry (value escapes, then double quotes with \" \` \$ \\, and %% for %), or a D-Bus
// activation file (the same value escapes, then shell-like: single quotes, double quotes,
// backslashes). Nothing when empty or
// malformed (an unclosed quote).
std::optional<std::string> desktopEntryProgram(const std::string &execValue);
std::optional<std::string> activationFileProgram(const std::string &execValue);

}  // namespace nocturo
