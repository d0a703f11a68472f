/*
 * Finds, removes and writes the files that tie an installed bundle to the desktop. Environment
 * variables give the candidate folders; readGroup parses the files there, the first word of Exec
 * is decoded, and isInside decides whether a file belongs to the bundle. Removal works from that
 * same list. The autostart half compares whole program paths instead, lets the user's entry
 * outrank the system ones, and replaces an entry through a temporary file. What desktopEntryExec
 * writes must decode through desktopEntryProgram to the same path, or an entry written here is no
 * longer recognised.
 */
#include "support/desktop_integration.h"

#include "support/autostart_template.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace nocturo {

namespace fs = std::filesystem;

namespace {

// The key/value pairs of one group of an INI-like file (desktop entry or D-Bus service file).
// Localised keys ("Icon[de]") are kept under their full name, so they never stand in for the key.
std::optional<std::map<std::string, std::string>> readGroup(const fs::path &file, const std::string &group) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::map<std::string, std::string> values;
    bool inGroup = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // The whole header must match, so an Exec= under "[Desktop Action x]" is not taken for
            // the main one. An absent group gives an empty map, not nullopt, so a key still has to
            // be looked up with find.
            inGroup = line == "[" + group + "]";
            continue;
        }
        if (!inGroup) continue;
        // Splitting at the first '=' lets the value hold more of them: "Exec=/opt/a --x=1" gives
        // "Exec" and "/opt/a --x=1".
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        auto key = line.substr(0, equals);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        auto value = line.substr(equals + 1);
        const auto start = value.find_first_not_of(" \t");
        value = start == std::string::npos ? std::string() : value.substr(start);
        values.emplace(std::move(key), std::move(value));  // the first occurrence counts
    }
    // The end of the file sets only the eof and fail bits. bad() means a read error, and then the
    // pairs gathered so far are dropped rather than judged as if complete.
    if (in.bad()) return std::nullopt;
    return values;
}

// A desktop entry's value escapes: \s \n \t \r \\.
std::string unescapeDesktopValue(const std::string &value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                // An unknown escape keeps its backslash, because the quoting layer decoded next
                // may need it: \$ stays \$ here and becomes $ inside double quotes later.
                out += '\\';
                out += value[i];
        }
    }
    return out;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// Whether `path` names something inside `folder` (both absolute, compared lexically: the bundle
// may already be gone when a stale file is judged).
bool isInside(const fs::path &path, const fs::path &folder) {
    if (!path.is_absolute() || !folder.is_absolute()) return false;
    // Against /opt/nocturo, /opt/nocturo/bin/nocturo gives bin/nocturo (inside) and
    // /opt/nocturo2/x gives ../nocturo2/x (outside); a plain text prefix test would accept both.
    // Normalising first keeps /opt/nocturo/../other from passing.
    const auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    // "." is the folder itself, which does not count as inside.
    if (relative.empty() || relative == ".") return false;
    return *relative.begin() != "..";
}

bool isPresent(const fs::path &path) {
    std::error_code error;
    // symlink_status looks at the name without following a link, so a dangling link still counts
    // as present.
    return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

std::optional<std::string> desktopEntryProgram(const std::string &execValue) {
    // Value escapes come off before quotes, the reverse of the order in desktopEntryExec. The
    // value "/opt/a\\$b" first becomes "/opt/a\$b", and the quote loop then yields /opt/a$b.
    const std::string value = unescapeDesktopValue(execValue);
    std::size_t i = 0;
    while (i < value.size() && isBlank(value[i])) ++i;
    if (i == value.size()) return std::nullopt;
    std::string word;
    if (value[i] == '"') {
        // Blanks belong to the word here. Whatever follows the closing quote is ignored.
        for (++i;; ++i) {
            if (i == value.size()) return std::nullopt;
            const char c = value[i];
            if (c == '"') break;
            if (c == '\\' && i + 1 < value.size() && std::string("\"`$\\").find(value[i + 1]) != std::string::npos)
                word += value[++i];
            else
                word += c;
        }
    } else {
        while (i < value.size() && !isBlank(value[i])) word += value[i++];
    }
    // Field codes: only %% may appear in a program's path.
    std::string program;
    // /opt/100%%/n gives /opt/100%/n. A lone %, as in %U or at the end of the word, makes the
    // result nullopt, since the word is then no fixed path.
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (word[k] == '%') {
            if (k + 1 < word.size() && word[k + 1] == '%') {
                program += '%';
                ++k;
                continue;
            }
            return std::nullopt;
        }
        program += word[k];
    }
    return program;
}

std::optional<std::string> activationFileProgram(const std::string &value) {
    const std::string execValue = unescapeDesktopValue(value);
    std::size_t i = 0;
    while (i < execValue.size() && isBlank(execValue[i])) ++i;
    if (i == execValue.size()) return std::nullopt;
    std::string word;
    // Bare and quoted pieces join into one word until a blank outside quotes: /opt/'My App'/bin/n
    // gives /opt/My App/bin/n. Unlike in a desktop entry, % has no special meaning.
    while (i < execValue.size() && !isBlank(execValue[i])) {
        const char c = execValue[i];
        if (c == '\'') {
            const auto close = execValue.find('\'', i + 1);
            if (close == std::string::npos) return std::nullopt;
            // Between single quotes everything is literal, backslashes included.
            word += execValue.substr(i + 1, close - i - 1);
            i = close + 1;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i == execValue.size()) return std::nullopt;
                const char d = execValue[i];
                if (d == '"') break;
                if (d == '\\' && i + 1 < execValue.size() &&
                    std::string("\"`$\\\n").find(execValue[i + 1]) != std::string::npos)
                    word += execValue[++i];
                else
                    word += d;
            }
            // i stands on the closing quote; without this step the loop would take it for the
            // start of another quoted piece.
            ++i;
        } else if (c == '\\') {
            if (i + 1 == execValue.size()) return std::nullopt;
            word += execValue[i + 1];
            i += 2;
        } else {
            word += c;
            ++i;
        }
    }
    return word;
}

bool isOwnBundle(const fs::path &folder) {
    if (!folder.is_absolute()) return false;
    const auto normal = folder.lexically_normal();
    // Paths compare element by element, and a trailing slash survives lexically_normal as an empty
    // last element. "/usr" and "/usr/" are therefore unequal and both have to be listed.
    for (const char *shared : {"/", "/usr", "/usr/", "/usr/local", "/usr/local/"})
        if (normal == fs::path(shared)) return false;
    std::error_code error;
    return fs::is_regular_file(normal / "share" / "nocturo" / "bundle", error);
}

std::vector<fs::path> desktopDataFolders() {
    std::vector<fs::path> folders;
    const char *dataHome = std::getenv("XDG_DATA_HOME");
    const char *home = std::getenv("HOME");
    // A relative XDG_DATA_HOME is treated as unset. If HOME is no help either, the list just
    // starts with the system folders.
    if (dataHome && fs::path(dataHome).is_absolute())
        folders.emplace_back(dataHome);
    else if (home && fs::path(home).is_absolute())
        folders.push_back(fs::path(home) / ".local" / "share");
    const char *dataDirs = std::getenv("XDG_DATA_DIRS");
    // An empty variable counts as unset. Empty pieces, as in "/a::/b", are not absolute and drop
    // out below.
    std::string list = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
    std::stringstream stream(list);
    std::string entry;
    while (std::getline(stream, entry, ':'))
        if (fs::path(entry).is_absolute()) folders.emplace_back(entry);
    return folders;
}

namespace {

// The icons an installation links into the data folder's hicolor theme: every
// local.plenor.Nocturo* file in an apps folder that is a symbolic link into the bundle.
std::vector<fs::path> linkedIcons(const fs::path &data, const fs::path &bundle) {
    std::vector<fs::path> icons;
    std::error_code error;
    const fs::path theme = data / "icons" / "hicolor";
    std::vector<fs::path> sizes;
    // A missing theme folder sets the error code and ends the loop at once, giving no icons
    // instead of an exception. Directory order is unspecified, so the names are sorted afterwards
    // to keep the result stable.
    for (fs::directory_iterator it(theme, error), end; !error && it != end; it.increment(error))
        sizes.push_back(it->path());
    std::sort(sizes.begin(), sizes.end());
    for (const auto &size : sizes) {
        std::vector<fs::path> found;
        // Each size has its own error code: a size without an apps folder must not end the search
        // of the others.
        std::error_code listing;
        for (fs::directory_iterator it(size / "apps", listing), end; !listing && it != end; it.increment(listing)) {
            const fs::path icon = it->path();
            if (icon.filename().string().rfind(applicationBusName, 0) != 0) continue;
            std::error_code link;
            if (!fs::is_symlink(fs::symlink_status(icon, link))) continue;
            fs::path target = fs::read_symlink(icon, link);
            if (link) continue;
            // A relative target counts from the folder holding the link, not from the working
            // directory. The target itself is not opened, so a link is still recognised after the
            // bundle's icon has gone.
            if (target.is_relative()) target = icon.parent_path() / target;
            if (isInside(target, bundle)) found.push_back(icon);
        }
        std::sort(found.begin(), found.end());
        icons.insert(icons.end(), found.begin(), found.end());
    }
    return icons;
}

// A missing or unreadable file, an absent Exec and a malformed one all give nullopt, which the
// callers take as "not ours".
std::optional<std::string> entryProgram(const fs::path &entry) {
    if (!isPresent(entry)) return std::nullopt;
    const auto values = readGroup(entry, "Desktop Entry");
    if (!values) return std::nullopt;
    const auto exec = values->find("Exec");
    return exec == values->end() ? std::nullopt : desktopEntryProgram(exec->second);
}

std::string failure(const fs::path &file, int number) {
    return file.string() + ": " + std::strerror(number);
}

}  // namespace

std::optional<fs::path> autostartFolder() {
    const char *configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome && fs::path(configHome).is_absolute()) return fs::path(configHome) / "autostart";
    const char *home = std::getenv("HOME");
    if (home && fs::path(home).is_absolute()) return fs::path(home) / ".config" / "autostart";
    return std::nullopt;
}

std::vector<fs::path> desktopIntegrationFiles(const fs::path &bundle, const std::vector<fs::path> &dataFolders,
                                              const std::optional<fs::path> &autostart) {
    std::vector<fs::path> files;
    // A folder may come up twice, for example when XDG_DATA_DIRS repeats the user's data folder.
    // Comparing normalised paths keeps the first place of a file and drops the repeat.
    const auto add = [&files](const fs::path &file) {
        for (const auto &known : files)
            if (known.lexically_normal() == file.lexically_normal()) return;
        files.push_back(file);
    };
    for (const auto &data : dataFolders) {
        const fs::path entry = data / "applications" / desktopEntryName;
        if (isPresent(entry)) {
            if (const auto values = readGroup(entry, "Desktop Entry")) {
                const auto exec = values->find("Exec");
                const auto program = exec == values->end() ? std::nullopt : desktopEntryProgram(exec->second);
                if (program && isInside(*program, bundle)) {
                    add(entry);
                    // An earlier version's copied icon, named by its absolute path: only one named
                    // after the application, outside the bundle (the bundle's own copy leaves with
                    // the bundle).
                    const auto icon = values->find("Icon");
                    if (icon != values->end()) {
                        const fs::path iconFile(unescapeDesktopValue(icon->second));
                        // stem() removes one extension, so /x/local.plenor.Nocturo.png matches. A
                        // theme name such as local.plenor.Nocturo is relative and already fails
                        // the first test. Without the name test, an unrelated icon that the entry
                        // points to would be listed for removal.
                        if (iconFile.is_absolute() && iconFile.stem() == applicationBusName &&
                            !isInside(iconFile, bundle) && isPresent(iconFile))
                            add(iconFile);
                    }
                }
            }
        }
        for (const auto &icon : linkedIcons(data, bundle)) add(icon);
        const fs::path service = data / "dbus-1" / "services" / activationFileName;
        if (isPresent(service)) {
            if (const auto values = readGroup(service, "D-BUS Service")) {
                const auto name = values->find("Name");
                const auto exec = values->find("Exec");
                if (name != values->end() && name->second == applicationBusName && exec != values->end()) {
                    const auto program = activationFileProgram(exec->second);
                    if (program && isInside(*program, bundle)) add(service);
                }
            }
        }
    }
    if (autostart) {
        const fs::path entry = *autostart / desktopEntryName;
        const auto program = entryProgram(entry);
        if (program && isInside(*program, bundle)) add(entry);
    }
    return files;
}

std::vector<std::string> removeDesktopIntegration(const fs::path &bundle, const std::vector<fs::path> &dataFolders,
                                                  const std::optional<fs::path> &autostart) {
    std::vector<std::string> failures;
    // The list is complete before the first removal. That order matters, because a copied icon can
    // only be found through the desktop entry, which is itself deleted. Removing a link leaves its
    // target alone, and a file that has vanished meanwhile is no error.
    for (const auto &file : desktopIntegrationFiles(bundle, dataFolders, autostart)) {
        std::error_code error;
        fs::remove(file, error);
        if (error) failures.push_back(file.string() + ": " + error.message());
    }
    return failures;
}

std::string desktopEntryExec(const fs::path &program) {
    std::string exec;
    for (const char c : program.string()) {
        if (c == '%') exec += "%%";
        else exec += c;
    }
    // Anything outside the plain set asks for quotes, including the bytes of non-ASCII characters.
    // % is in the set, so a doubled %% alone does not.
    const bool reserved = std::any_of(exec.begin(), exec.end(), [](char c) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           std::strchr("/._+,:@=^-%", c) != nullptr;
        return !plain;
    });
    if (reserved) {
        std::string quoted = "\"";
        for (const char c : exec) {
            if (std::strchr("\"`$\\", c) != nullptr) quoted += '\\';
            quoted += c;
        }
        exec = quoted + "\"";
    }
    std::string escaped;
    // The outermost layer doubles the backslashes that quoting added: /opt/My $App is quoted as
    // "/opt/My \$App" and stored as "/opt/My \\$App". A backslash in the path itself ends up as
    // four.
    for (const char c : exec) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string autostartEntryText(const fs::path &program) {
    std::string text = autostartEntryTemplate;
    const std::string placeholder = "@NOCTURO_DESKTOP_EXEC@";
    // The template has to contain the placeholder: if find gave npos, replace would throw
    // std::out_of_range. Only its first occurrence is filled in.
    text.replace(text.find(placeholder), placeholder.size(), desktopEntryExec(program));
    return text;
}

std::vector<fs::path> systemAutostartFolders() {
    std::vector<fs::path> folders;
    const char *dirs = std::getenv("XDG_CONFIG_DIRS");
    const std::string list = dirs && *dirs ? dirs : "/etc/xdg";
    std::size_t at = 0;
    // For "/etc/xdg:/opt/xdg" (17 characters) the pieces end at 8 and 17; at then becomes 18 and
    // the loop stops.
    while (at <= list.size()) {
        const std::size_t end = std::min(list.find(':', at), list.size());
        const fs::path folder = list.substr(at, end - at);
        if (folder.is_absolute()) folders.push_back(folder / "autostart");
        at = end + 1;
    }
    return folders;
}

namespace {

bool entryExists(const fs::path &path) {
    std::error_code error;
    // A dangling link counts as an entry too, so a user's broken link still hides the system entry
    // of that name.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// Whether the entry starts `program` and is not switched off by Hidden=true.
bool entryStarts(const fs::path &entry, const fs::path &program) {
    const auto started = entryProgram(entry);
    // The full path has to match here, not just the bundle. The comparison is lexical: a path that
    // reaches the same program through a symbolic link counts as another one.
    if (!started || fs::path(*started).lexically_normal() != program.lexically_normal()) return false;
    const auto values = readGroup(entry, "Desktop Entry");
    const auto hidden = values->find("Hidden");
    return hidden == values->end() || hidden->second != "true";
}

// The first system entry of that name is the one the desktop reads, unless the user has their own.
bool systemEntryStarts(const std::vector<fs::path> &systemFolders, const fs::path &program) {
    for (const fs::path &folder : systemFolders) {
        const fs::path entry = folder / desktopEntryName;
        // The first entry found settles the answer even when it says no; later folders are not
        // asked.
        if (entryExists(entry)) return entryStarts(entry, program);
    }
    return false;
}

}  // namespace

bool isAutostartEnabled(const fs::path &autostart, const fs::path &program, const std::vector<fs::path> &systemFolders) {
    // The user's own entry overrides any of the same name in the system folders.
    const fs::path entry = autostart / desktopEntryName;
    if (entryExists(entry)) return entryStarts(entry, program);
    return systemEntryStarts(systemFolders, program);
}

std::optional<std::string> setAutostartEnabled(const fs::path &autostart, const fs::path &program, bool enabled,
                                               const std::vector<fs::path> &systemFolders) {
    const fs::path entry = autostart / desktopEntryName;
    // A package starts the program for everyone from a system folder; the user switches that off
    // with an entry of their own that hides it.
    const bool hideSystemEntry = !enabled && systemEntryStarts(systemFolders, program);
    // With no system entry to hide, switching off means deleting the user's entry, and only if it
    // names this program. Hidden is not looked at, so an entry that was already hidden goes as
    // well. A missing entry is success.
    if (!enabled && !hideSystemEntry) {
        const auto started = entryProgram(entry);
        if (!started || fs::path(*started).lexically_normal() != program.lexically_normal()) return std::nullopt;
        if (unlink(entry.c_str()) != 0 && errno != ENOENT) return failure(entry, errno);
        return std::nullopt;
    }
    std::error_code error;
    fs::create_directories(autostart, error);
    if (error) return autostart.string() + ": " + error.message();
    // Written beside the entry and renamed over it, so that a desktop reading the folder at login
    // never finds half an entry.
    const fs::path temporary = autostart / (std::string(".") + desktopEntryName + ".new");
    // O_TRUNC clears what an interrupted earlier run may have left under this fixed name.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failure(temporary, errno);
    // The extra line works only if the template ends with a newline inside its [Desktop Entry]
    // group and sets no Hidden of its own, since readGroup keeps the first value.
    const std::string text = autostartEntryText(program) + (hideSystemEntry ? "Hidden=true\n" : "");
    std::size_t written = 0;
    // write may take fewer bytes than offered: if 100 of 300 go out, the next round offers the
    // remaining 200 from offset 100.
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands in. The number is saved before close and
            // unlink, which may overwrite errno.
            const int number = n < 0 ? errno : EIO;
            close(fd);
            unlink(temporary.c_str());
            return failure(temporary, number);
        }
        written += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        const int number = errno;
        unlink(temporary.c_str());
        return failure(temporary, number);
    }
    // The rename stays within one folder, so it replaces the old entry in a single step. If the
    // entry was a symbolic link, the link is replaced and its target stays untouched.
    if (rename(temporary.c_str(), entry.c_str()) != 0) {
        const int number = errno;
        unlink(temporary.c_str());
        return failure(entry, number);
    }
    return std::nullopt;
}

}  // namespace nocturo
