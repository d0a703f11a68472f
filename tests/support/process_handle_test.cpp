// ProcessHandle against real processes: who may be watched, and an end that stays seen.
#include "support/process_handle.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>

using nocturo::ProcessHandle;

namespace {

pid_t startPausedChild() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::pause();
        ::_exit(0);
    }
    return pid;
}

ProcessHandle::Refusal refusalOf(pid_t pid, uid_t owner) {
    auto opened = ProcessHandle::open(pid, owner);
    EXPECT_TRUE(std::holds_alternative<ProcessHandle::Refusal>(opened)) << "pid " << pid;
    return std::holds_alternative<ProcessHandle::Refusal>(opened) ? std::get<ProcessHandle::Refusal>(opened)
                                                                  : ProcessHandle::Refusal::notRunning;
}

}  // namespace

TEST(ProcessHandleTest, OnlyARunningProcessOfTheOwnerIsOpened) {
    const pid_t child = startPausedChild();
    ASSERT_GT(child, 0);
    EXPECT_EQ(refusalOf(child, ::getuid() + 1), ProcessHandle::Refusal::anotherUser);
    EXPECT_EQ(refusalOf(1, ::getuid() == 0 ? 65534 : ::getuid()), ProcessHandle::Refusal::anotherUser);
    for (const pid_t pid : {pid_t(0), pid_t(-1), std::numeric_limits<pid_t>::max()})
        EXPECT_EQ(refusalOf(pid, ::getuid()), ProcessHandle::Refusal::notRunning);

    auto opened = ProcessHandle::open(child, ::getuid());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ProcessHandle>>(opened));
    const auto handle = std::get<std::shared_ptr<ProcessHandle>>(opened);
    EXPECT_EQ(handle->pid(), child);
    EXPECT_FALSE(handle->name().isEmpty());
    EXPECT_FALSE(handle->hasEnded());

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Reaped: the pid may go to any new process, but the handle keeps reading the old one.
    EXPECT_TRUE(handle->hasEnded());
    EXPECT_EQ(refusalOf(child, ::getuid()), ProcessHandle::Refusal::notRunning);
}

TEST(ProcessHandleTest, AnEndedProcessNotYetReapedIsNotRunning) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(3);
    ASSERT_GT(child, 0);
    // A zombie until waited for: its pid still names it, yet it runs no more.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(refusalOf(child, ::getuid()), ProcessHandle::Refusal::notRunning);
    ::waitpid(child, nullptr, 0);
}
