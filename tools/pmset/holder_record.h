#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace nocturo::pmset {

// Root's own folder for what the logind backend keeps between runs; in /run, since a holder
// never outlives the boot.
inline constexpr const char *runtimeDirectory = "/run/local.plenor.vigilum.pmset";

// The inhibitor holder this tool started: its pid and start time, which together name one
// process for good.
struct Holder {
    pid_t pid = 0;
    unsigned long long startTime = 0;
    bool operator==(const Holder &) const = default;
};

// The holder is remembered in a file only root can write ("<pid> <start time>", 0644), so that a
// lock of the same name taken by anyone else is never mistaken for the tool's own, and never
// ended by it. Every failure throws PmsetError.
class HolderRecord {
public:
    explicit HolderRecord(std::string directory = runtimeDirectory);

    // Nothing when no holder is recorded.
    std::optional<Holder> read() const;
    void write(const Holder &holder) const;
    void clear() const;

private:
    void prepareDirectory() const;

    std::string m_directory;
    std::string m_file;
};

// Changes are serialized: an exclusive lock on a root-owned file (0600) in the same folder, held
// for the lifetime of this object. Without it, simultaneous changes would each start a holder.
class ChangeLock {
public:
    explicit ChangeLock(const std::string &directory = runtimeDirectory);
    ~ChangeLock();
    ChangeLock(const ChangeLock &) = delete;
    ChangeLock &operator=(const ChangeLock &) = delete;

private:
    int m_fd = -1;
};

}  // namespace nocturo::pmset
