#pragma once

// A real systemd, system bus and logind for the tests: this machine's own systemd booted in a
// container (`systemd-nspawn --volatile=yes -D / --boot`), about a second per boot.
//
//   SystemdContainer machine("install");             // a unique machine name, its own folders
//   machine.keep("/var/lib/local.plenor.vigilum");    // survives from one boot to the next
//   const auto boot = machine.run("systemctl is-system-running --wait\n"
//                                 "systemd-inhibit --list --no-pager > \"$RESULTS/locks\"\n");
//   ASSERT_TRUE(boot.passed()) << boot.report();       // the step's output and the journal tail
//   EXPECT_EQ(machine.result("locks"), "...");
//
// Inside, the root is a fresh tmpfs with the host's /usr read-only, so nothing of the machine
// changes. The build and source trees are bound read-only at their own paths, so the built
// programs are reachable as they are; /usr/local and /etc/systemd/system are writable folders
// of this container that survive its reboots, as does every folder given to keep(). A boot runs
// one step: a shell script, as root, in a oneshot unit started once multi-user.target is reached,
// with its output and exit status written to the results folder ($RESULTS inside, results() on
// the host); then the container powers off. A step may also end the boot itself (`systemctl
// poweroff -ff` is a power cut). Every boot is bounded: one that does not end in time is
// stopped, and the run fails with the tail of its journal.
//
// Containers of parallel tests do not meet: each has its own machine name, its own folders and
// its own cgroup (a container's systemd manages everything below its cgroup, and two of them in
// one cgroup would stop each other's services).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nocturo::test {

class SystemdContainer {
public:
    // Where the results folder is seen inside; the step also finds it in $RESULTS.
    static constexpr const char *resultsInside = "/nocturo-results";

    // What one boot showed.
    struct Boot {
        bool ended = false;                 // the container powered off within the limit
        std::optional<int> stepStatus;      // the step's exit status, when it finished
        std::string stepOutput;             // what the step wrote to its standard output and error
        std::string journalTail;            // the last lines of the container's journal
        std::chrono::milliseconds duration{0};
        bool passed() const { return ended && stepStatus == 0; }
        // Why it did not pass, with the step's output and the journal's tail.
        std::string report() const;
    };

    // `purpose` names the machine (letters, digits and dashes); the name is made unique.
    explicit SystemdContainer(const std::string &purpose);
    ~SystemdContainer();
    SystemdContainer(const SystemdContainer &) = delete;
    SystemdContainer &operator=(const SystemdContainer &) = delete;

    // "" when containers can boot here, or why not (not root, no systemd-nspawn): tests skip
    // with it. CI has both, so nothing skips there.
    static std::string unavailableReason();

    // A writable folder of this container at `inside`, kept from one boot to the next (a folder
    // of its own on the host, made on first use with mode 0755).
    void keep(const std::string &inside);
    // A host file or folder seen read-only at `inside` (its own path when none is given).
    void bindReadOnly(const std::string &host, const std::string &inside = "");
    // The build tree read-write instead (what `cmake --install` and a saved screenshot need).
    void writableBuildTree() { m_writableBuildTree = true; }
    // A writable layer over the host's folder at the same path: what the container writes there
    // lands in a folder of this container, kept from one boot to the next, and the host's folder
    // never changes (so a package manager can install into /usr, or write its database).
    void overlay(const std::string &inside);
    // An empty writable folder at `inside`, new on every boot (for a folder the fresh root lacks).
    void scratch(const std::string &inside);
    // Words added to the kernel command line the container's systemd reads.
    void addBootArgument(const std::string &argument);

    // A file the step finds beside itself, in /nocturo-step inside (read-only there).
    void addStepFile(const std::string &name, const std::string &bytes, bool executable = false);

    // Boots, runs `script` with /bin/sh -eu as the step, and waits for the container to end.
    // With `follow`, what the step writes is copied there as it comes.
    Boot run(const std::string &script, std::chrono::seconds limit = std::chrono::seconds(120),
             std::FILE *follow = nullptr);

    const std::string &machineName() const { return m_name; }
    const std::filesystem::path &results() const { return m_results; }
    // A file the step wrote into $RESULTS ("" when there is none).
    std::string result(const std::string &name) const;
    // The host folder behind a kept folder.
    std::filesystem::path keptFolder(const std::string &inside) const;

private:
    std::string journalTail(int lines) const;

    std::string m_name;
    std::filesystem::path m_root;      // everything of this container on the host
    std::filesystem::path m_results;
    std::vector<std::string> m_arguments;
    std::vector<std::string> m_bootArguments;
    bool m_writableBuildTree = false;
};

}  // namespace nocturo::test
