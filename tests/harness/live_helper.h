#pragma once

// A real, built sleep helper running in the test's private mount namespace, with its real fixed
// paths. Plain C++ and POSIX: usable from any test program.
//
//   ASSERT_EQ(LiveHelper::prepareInstallation(), "");   // or GTEST_SKIP() << the reason
//   LiveHelper helper(nobodyUid());
//   ASSERT_TRUE(helper.start());                         // waits until "ping" answers "OK 2"
//   EXPECT_EQ(helper.request("lease\n"), "OK awake\n");  // sent as the allowed user
//   EXPECT_EQ(LiveHelper::sleepDisabled(), true);        // the real tool's "-g"
//   helper.kill(); ASSERT_TRUE(helper.start());          // recovery after a crash
//
// The destructor kills a helper still running. Every wait is bounded.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nocturo::test {

class LiveHelper {
public:
    // Installed locations, as the helper and the installer use them.
    static constexpr const char *runtimeDirectory = "/var/run/local.plenor.vigilum";
    static constexpr const char *socketPath = "/var/run/local.plenor.vigilum/control.sock";
    static constexpr const char *stateDirectory = "/var/lib/local.plenor.vigilum";
    static constexpr const char *markerPath = "/var/lib/local.plenor.vigilum/lease";
    static constexpr const char *installedTool = "/usr/local/libexec/local.plenor.vigilum.pmset";

    // The built programs (NOCTURO_STAGE_DIR "/libexec/nocturo/...").
    static std::string builtHelper();
    static std::string builtTool();

    // Enters the private mount namespace (harness/private_namespace.h) and lays down what an
    // installation has: the tool copied to installedTool and stateDirectory (root, 0755). The
    // helper makes its runtime folder itself. Returns "" or the reason to skip.
    static std::string prepareInstallation();

    explicit LiveHelper(uid_t allowedUid);
    // The same, but the id is written on the command line as `uidArgument` (e.g. "00501").
    LiveHelper(uid_t allowedUid, std::string uidArgument);
    ~LiveHelper();
    LiveHelper(const LiveHelper &) = delete;
    LiveHelper &operator=(const LiveHelper &) = delete;

    // Starts the built helper with --allowed-uid and waits until it answers "ping" with "OK 2".
    // False when it exited or did not answer within the limit (see standardError()).
    bool start(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // SIGTERM (what the service manager sends: the helper gives a lease back, removes its socket
    // and exits) or SIGKILL (a crash, which leaves the socket file and the marker behind); both
    // wait for the exit.
    void stop();
    void kill();
    bool restart(std::chrono::milliseconds limit = std::chrono::seconds(10));

    bool running();
    pid_t pid() const { return m_pid; }
    uid_t allowedUid() const { return m_allowedUid; }
    // The exit status of the last run once it has ended (-1 when it died of a signal).
    std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Everything the helper wrote to standard error since it was first started.
    std::string standardError() const;

    // Connects to the socket as the allowed user, sends `bytes` as one write and returns every
    // byte received until the helper closes (empty when it closed without answering).
    std::string request(const std::string &bytes) const { return requestAs(m_allowedUid, bytes); }
    static std::string requestAs(uid_t uid, const std::string &bytes,
                                 std::chrono::milliseconds limit = std::chrono::seconds(15));

    // The real tool at installedTool: "-g" output and whether it says sleep is disabled
    // (nothing when it failed or could not be read); setSleepDisabled runs "-a disablesleep".
    struct ToolRun {
        int exitStatus = -1;
        std::string output;
    };
    static ToolRun runTool(const std::vector<std::string> &arguments);
    static std::optional<bool> sleepDisabled();
    static bool setSleepDisabled(bool disabled);

    // Runs any program to its end (at most 30 seconds) with both outputs captured, for
    // exit-status checks. Its environment is PATH and the `environment` entries ("NAME=value").
    static ToolRun runProgram(const std::vector<std::string> &argv, const std::vector<std::string> &environment = {});

private:
    uid_t m_allowedUid;
    std::string m_uidArgument;
    pid_t m_pid = -1;
    std::optional<int> m_exit;
    int m_stderrFd = -1;
};

}  // namespace nocturo::test
