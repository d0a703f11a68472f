#pragma once

// The line protocol between the benchmark's two halves: the one inside the container, which
// starts the programs and drives them, asks the one on the host, which measures them. One
// request, one answer; fields are separated by tabs.
//
//   measure SUBJECT PHASE NOTE ROLE=PID[,PID...]...  ->  windows START END [START END]...
//                                                        (CLOCK_REALTIME seconds) | failed WHY
//   tray SUBJECT PHASE COUNT...                      ->  ok   (tray signals in each window)
//   launch SUBJECT MILLISECONDS WHAT                 ->  ok
//   end | fail WHY                                   ->  ok
//
// Pids are those of the container's own pid namespace.

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace nocturo::bench {

inline bool sendLine(int fd, const std::string &line) {
    const std::string bytes = line + "\n";
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// One line without its newline; nothing at end of file. Reads a byte at a time: the lines are
// few and short, and nothing is read past the line.
inline std::optional<std::string> readLine(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

inline std::vector<std::string> fields(const std::string &line, char separator = '\t') {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, separator);) out.push_back(field);
    return out;
}

}  // namespace nocturo::bench
