// The serving side of the helper on a Unix-domain stream socket.
#include "helper_server.h"

#include "file_lease_recovery_store.h"
#include "helper_failure.h"
#include "helper_paths.h"
#include "lease_controller.h"
#include "power_tool.h"
#include "socket_address.h"
#include "uptime_clock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include <cstring>

namespace nocturo {

HelperLocations HelperLocations::installed() {
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    const bool packaged = length > 0 && std::strcmp(self, helper_paths::packagedHelper) == 0;
    return {helper_paths::socketDirectory, helper_paths::socketPath, helper_paths::leaseMarker,
            packaged ? helper_paths::packagedPowerTool : helper_paths::powerTool};
}

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

// Without SA_RESTART, so a wait in poll or accept ends at once and the loop sees the request.
void stopOnTerminationSignals() {
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

[[noreturn]] void unavailable() {
    throw HelperFailure::unavailable();
}

void closeQuietly(int fd) {
    if (fd >= 0) close(fd);
}

// The runtime folder must already be exactly what the helper would have made; a folder someone
// else prepared is never repaired, because its history cannot be trusted.
void checkRuntimeDirectory(const std::string &directory) {
    struct stat info {};
    if (lstat(directory.c_str(), &info) != 0) {
        if (errno != ENOENT) unavailable();
        if (mkdir(directory.c_str(), 0755) != 0) unavailable();
        if (chmod(directory.c_str(), 0755) != 0) unavailable();
        if (lstat(directory.c_str(), &info) != 0) unavailable();
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 07777) != 0755) unavailable();
}

void removeStaleSocket(const std::string &path, const SocketAddress &address) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        unavailable();
    }
    if (!S_ISSOCK(info.st_mode)) unavailable();
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) unavailable();
    int connected = connect(probe, address.get(), address.length);
    while (connected != 0 && errno == EINTR) connected = connect(probe, address.get(), address.length);
    const int connectError = errno;
    close(probe);
    if (connected == 0) unavailable();  // another helper is serving
    if (connectError != ECONNREFUSED && connectError != ENOENT) unavailable();
    if (unlink(path.c_str()) != 0 && errno != ENOENT) unavailable();
}

int openListeningSocket(const std::string &path, const SocketAddress &address, std::uint32_t allowedUID) {
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0) unavailable();
    if (fcntl(listener, F_SETFD, FD_CLOEXEC) != 0 || bind(listener, address.get(), address.length) != 0) {
        close(listener);
        unavailable();
    }
    if (chown(path.c_str(), allowedUID, static_cast<gid_t>(-1)) != 0 || chmod(path.c_str(), 0600) != 0 ||
        listen(listener, listenBacklog) != 0) {
        unlink(path.c_str());
        close(listener);
        unavailable();
    }
    return listener;
}

bool peerIsAllowed(int connection, std::uint32_t allowedUID) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return false;
    return peer.uid == allowedUID;
}

bool prepareConnection(int connection) {
    // Linux has no SO_NOSIGPIPE; every send passes MSG_NOSIGNAL instead.
    timeval sendLimit{2, 0};
    return fcntl(connection, F_SETFD, FD_CLOEXEC) == 0 &&
           setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit) == 0;
}

void sendAll(int connection, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t sent = send(connection, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;  // a client that went away loses its answer, nothing more
        done += static_cast<std::size_t>(sent);
    }
}

// Linux resets a Unix stream connection that is closed with unread bytes in it, and the reset
// throws away the answer the client has not read yet: an oversized request would never see its
// refusal, and a refused peer would read a reset instead of the close. What the client has
// already sent is therefore read and dropped before the close; the bound keeps a client that
// keeps writing from holding the loop.
constexpr std::size_t discardLimit = 1 << 20;

void discardUnreadBytes(int connection) {
    char buffer[4096];
    std::size_t discarded = 0;
    while (discarded < discardLimit) {
        const ssize_t got = recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        discarded += static_cast<std::size_t>(got);
    }
}

void expireReportingFailure(LeaseController &controller) {
    try {
        controller.expireIfNeeded();
    } catch (...) {
        writeToStandardError(restoreRetryLine);
    }
}

void handle(int connection, std::uint32_t allowedUID, LeaseController &controller) {
    if (!peerIsAllowed(connection, allowedUID) || !prepareConnection(connection)) {
        // Still no byte for a refused peer, but a clean close instead of a reset.
        discardUnreadBytes(connection);
        return;
    }
    std::string answer;
    try {
        const Request request = readRequest(connection);
        expireReportingFailure(controller);
        answer = controller.response(request);
    } catch (...) {
        answer = errorLine(std::current_exception());
    }
    sendAll(connection, answer);
    discardUnreadBytes(connection);
}

}  // namespace

std::string errorLine(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HelperFailure &known) {
        return std::string("ERR ") + known.message() + "\n";
    } catch (...) {
        return std::string("ERR ") + HelperFailure::unavailable().message() + "\n";
    }
}

Request readRequest(int connection, std::uint64_t limit) {
    const std::uint64_t deadline = systemUptimeNanoseconds() + limit;
    char buffer[requestByteLimit + 1];
    std::string received;
    for (;;) {
        const std::uint64_t now = systemUptimeNanoseconds();
        if (now >= deadline) throw HelperFailure::invalidRequest();
        const std::uint64_t left = deadline - now;
        timeval wait{};
        wait.tv_sec = static_cast<time_t>(left / 1'000'000'000ULL);
        wait.tv_usec = static_cast<suseconds_t>((left / 1000) % 1'000'000);
        if (wait.tv_usec == 0) wait.tv_usec = 1;
        if (setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
            throw HelperFailure::unavailable();
        const ssize_t got = recv(connection, buffer, sizeof buffer - received.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw HelperFailure::invalidRequest();
        received.append(buffer, static_cast<std::size_t>(got));
        if (received.size() > requestByteLimit) throw HelperFailure::invalidRequest();
        const std::size_t lineFeed = received.find('\n');
        if (lineFeed == std::string::npos) continue;
        if (received.back() != '\n' || lineFeed != received.size() - 1) throw HelperFailure::invalidRequest();
        const auto request = requestNamed(std::string_view(received).substr(0, lineFeed));
        if (!request) throw HelperFailure::invalidRequest();
        return *request;
    }
}

void serve(std::uint32_t allowedUID, const HelperLocations &locations) {
    if (geteuid() != 0) unavailable();
    umask(077);
    const auto address = socketAddress(locations.socketPath);
    if (!address) unavailable();
    checkRuntimeDirectory(locations.socketDirectory);
    removeStaleSocket(locations.socketPath, *address);
    const int listener = openListeningSocket(locations.socketPath, *address, allowedUID);

    FileLeaseRecoveryStore recovery(locations.leaseMarker);
    const std::string tool = locations.powerTool;
    LeaseController controller(
        recovery, [tool](const std::vector<std::string> &arguments) { return executePMSet(arguments, tool); });
    try {
        if (recovery.isPresent()) controller.treatLeaseAsExpired();
    } catch (...) {
        unlink(locations.socketPath.c_str());
        close(listener);
        unavailable();
    }

    stopOnTerminationSignals();
    while (!stopRequested) {
        expireReportingFailure(controller);
        pollfd ready{listener, POLLIN, 0};
        const int polled = poll(&ready, 1, pollIntervalMilliseconds);
        if (polled == 0) continue;
        if (polled < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if ((ready.revents & POLLIN) == 0) break;
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) {
            if (errno == EINTR) continue;
            break;
        }
        handle(connection, allowedUID, controller);
        closeQuietly(connection);
    }
    unlink(locations.socketPath.c_str());
    close(listener);
    if (!stopRequested) unavailable();
    // Stopped for good, so nobody would give the lease back when it runs out: it is given back
    // now. A failed restore leaves the marker, and the next start restores from it.
    try {
        if (recovery.isPresent()) {
            controller.treatLeaseAsExpired();
            controller.expireIfNeeded();
        }
    } catch (...) {
    }
}

void writeToStandardError(const char *line) {
    const std::size_t length = std::strlen(line);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t wrote = write(STDERR_FILENO, line + done, length - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

}  // namespace nocturo
