#include "power/unix_power_helper_client.h"

#include "power/power_control_error.h"
#include "power/unix_socket_address.h"

#include <QByteArray>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace nocturo {

namespace {

constexpr std::array<const char *, 4> allowedCommands = {"ping", "lease", "normal", "status"};
constexpr std::int64_t requestLimitNs = 10'000'000'000;
constexpr std::size_t receiveChunk = 256;
constexpr std::size_t largestResponse = 512;
// Between connection attempts while the helper's listen backlog is full.
constexpr std::int64_t connectRetryPauseNs = 10'000'000;

PowerControlError failure(const char *phrase) {
    return PowerControlError::commandFailed(QString::fromUtf8(phrase));
}

PowerControlError failure(const char *phrase, int error) {
    return PowerControlError::commandFailed(
        QStringLiteral("%1: %2.").arg(QString::fromUtf8(phrase), QString::fromLocal8Bit(std::strerror(error))));
}

class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool isUnavailable(int error) {
    return error == ENOENT || error == ECONNREFUSED;
}

// The first line must be valid UTF-8 as it stands; nothing is repaired.
std::optional<QString> strictUtf8(const QByteArray &bytes) {
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

}  // namespace

std::int64_t UnixPowerHelperClient::systemUptime() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

UnixPowerHelperClient::UnixPowerHelperClient(std::string path, UptimeClock clock)
    : m_path(std::move(path)),
      m_clock(clock ? std::move(clock) : UptimeClock(&UnixPowerHelperClient::systemUptime)),
      m_queue(QStringLiteral("local.vigilum.helper-client"), SerialQueue::Priority::userInitiated) {}

QCoro::Task<QString> UnixPowerHelperClient::request(QString command) {
    bool allowed = false;
    for (const char *word : allowedCommands) allowed = allowed || command == QLatin1String(word);
    // "awake" would disable sleep without a lease; the application never asks for that.
    if (!allowed) throw failure("Invalid helper request.");
    // A named local: GCC 12 destroys a capturing lambda temporary twice inside a co_await.
    auto exchange = [path = m_path, command, clock = m_clock] { return performRequest(path, command, clock); };
    co_return co_await m_queue.run(std::move(exchange));
}

void UnixPowerHelperClient::wait(int fd, short events, std::int64_t deadline, const UptimeClock &clock) {
    for (;;) {
        const std::int64_t now = clock();
        if (now >= deadline) throw failure("The Nocturo helper did not respond in time.");
        std::int64_t timeoutMs = (deadline - now) / 1'000'000;
        if (timeoutMs < 1) timeoutMs = 1;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(timeoutMs));
        if (ready > 0) return;  // the next socket call reports any error condition
        if (ready < 0 && errno != EINTR) throw failure("Could not wait for the helper", errno);
    }
}

void UnixPowerHelperClient::pauseBeforeRetry(std::int64_t deadline, const UptimeClock &clock) {
    const std::int64_t now = clock();
    if (now >= deadline) throw failure("The Nocturo helper did not respond in time.");
    const std::int64_t pauseNs = std::min<std::int64_t>(connectRetryPauseNs, deadline - now);
    timespec pause{static_cast<time_t>(pauseNs / 1'000'000'000), static_cast<long>(pauseNs % 1'000'000'000)};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

QString UnixPowerHelperClient::performRequest(const std::string &path, const QString &command,
                                              const UptimeClock &clock) {
    // Close-on-exec from the start: a child spawned by another thread must never inherit it.
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) throw failure("Could not open the helper connection", errno);
    const int fd = socket.get();

    // Linux has no SO_NOSIGPIPE: every send below passes MSG_NOSIGNAL instead.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        throw failure("Could not configure the helper connection", errno);

    const std::int64_t deadline = clock() + requestLimitNs;

    const std::optional<UnixSocketAddress> address = makeUnixSocketAddress(path);
    if (!address) throw failure("The helper socket path is too long.");

    // Linux answers a non-blocking connect to a listener whose backlog is full with EAGAIN at
    // once, and the socket is then not connected at all: the attempt is repeated after a short
    // pause until it goes through or the deadline passes.
    for (;;) {
        if (::connect(fd, address->get(), address->length) == 0) break;
        const int error = errno;
        if (error == EAGAIN) {
            pauseBeforeRetry(deadline, clock);
            continue;
        }
        if (error == EINPROGRESS) {
            wait(fd, POLLOUT, deadline, clock);
            int pending = 0;
            socklen_t length = sizeof pending;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
                throw failure("Could not check the helper connection", errno);
            if (pending == 0) break;
            if (isUnavailable(pending)) throw PowerControlError::helperUnavailable();
            throw failure("Could not connect to the helper", pending);
        }
        if (isUnavailable(error)) throw PowerControlError::helperUnavailable();
        throw failure("Could not connect to the helper", error);
    }
    // The owner check below means nothing on a socket that has no peer.
    sockaddr_un peerAddress{};
    socklen_t peerAddressLength = sizeof peerAddress;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peerAddress), &peerAddressLength) != 0)
        throw failure("Could not connect to the helper", errno);

    // Whoever can bind the path could pose as the helper; only root's answers count.
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.uid != 0)
        throw failure("The helper connection is not owned by the system administrator.");

    const QByteArray message = command.toUtf8() + '\n';
    qsizetype sent = 0;
    while (sent < message.size()) {
        wait(fd, POLLOUT, deadline, clock);
        const ssize_t count =
            ::send(fd, message.constData() + sent, static_cast<std::size_t>(message.size() - sent), MSG_NOSIGNAL);
        if (count > 0) {
            sent += count;
        } else if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        } else {
            throw failure("Could not send the helper request", count == 0 ? EIO : errno);
        }
    }

    QByteArray received;
    char buffer[receiveChunk];
    for (;;) {
        if (static_cast<std::size_t>(received.size()) >= largestResponse)
            throw failure("The helper response was too long.");
        wait(fd, POLLIN, deadline, clock);
        const std::size_t room = std::min(receiveChunk, largestResponse - static_cast<std::size_t>(received.size()));
        const ssize_t count = ::recv(fd, buffer, room, 0);
        if (count == 0) throw failure("The helper closed its connection before responding.");
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw failure("Could not read the helper response", errno);
        }
        received.append(buffer, count);
        const qsizetype lineEnd = received.indexOf('\n');
        if (lineEnd < 0) continue;
        const std::optional<QString> line = strictUtf8(received.left(lineEnd));
        if (!line || line->isEmpty()) throw failure("The helper returned an invalid response.");
        return *line;  // anything after the first line is not part of the answer
    }
}

}  // namespace nocturo
