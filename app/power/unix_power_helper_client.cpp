#include "power/unix_power_helper_client.h"

#include "power/power_control_error.h"
#include "power/unix_socket_address.h"

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cerrno>
#include <coroutine>
#include <cstring>
#include <deque>

#include <fcntl.h>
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

// Resumes the awaiting coroutine once the descriptor is ready for reading (or writing), or when
// the time-out passes, whichever comes first; yields whether it was ready. Without a descriptor
// (-1) it is a plain pause. The notifier and the timer live only for this one wait, on the
// awaiting thread.
class Readiness {
public:
    Readiness(int fd, bool forWriting, int timeoutMs) : m_fd(fd), m_forWriting(forWriting), m_timeoutMs(timeoutMs) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        auto *watch = new QObject();
        QSocketNotifier *notifier = nullptr;
        if (m_fd >= 0)
            notifier = new QSocketNotifier(m_fd, m_forWriting ? QSocketNotifier::Write : QSocketNotifier::Read, watch);
        auto *timer = new QTimer(watch);
        timer->setSingleShot(true);
        // A coarse timer may fire a little early and find the deadline not yet passed.
        timer->setTimerType(Qt::PreciseTimer);
        auto finished = std::make_shared<bool>(false);
        const auto finish = [this, watch, notifier, timer, handle, finished](bool ready) {
            // Both may be due in the same pass of the loop: only the first one counts.
            if (*finished) return;
            *finished = true;
            if (notifier != nullptr) notifier->setEnabled(false);
            timer->stop();
            // Deleted later: this runs inside the notifier's or the timer's own signal.
            watch->deleteLater();
            m_ready = ready;
            handle.resume();
        };
        if (notifier != nullptr)
            QObject::connect(notifier, &QSocketNotifier::activated, watch, [finish] { finish(true); });
        QObject::connect(timer, &QTimer::timeout, watch, [finish] { finish(false); });
        timer->start(m_timeoutMs);
    }
    bool await_resume() const noexcept { return m_ready; }

private:
    int m_fd;
    bool m_forWriting;
    int m_timeoutMs;
    bool m_ready = false;
};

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

// Whose turn it is: the client's requests go one after another, in the order they were made.
struct UnixPowerHelperClient::Turns {
    bool taken = false;
    std::deque<std::coroutine_handle<>> waiting;
};

namespace {

using Turns = UnixPowerHelperClient::Turns;

struct TurnAwaiter {
    Turns &turns;
    bool await_ready() const noexcept { return !turns.taken; }
    void await_suspend(std::coroutine_handle<> handle) { turns.waiting.push_back(handle); }
    // A waiter is handed the turn by the one before it, which leaves `taken` set.
    void await_resume() noexcept { turns.taken = true; }
};

// Hands the turn on when the request that holds it ends, however it ends.
class Turn {
public:
    explicit Turn(std::shared_ptr<Turns> turns) : m_turns(std::move(turns)) {}
    ~Turn() {
        if (m_turns->waiting.empty()) {
            m_turns->taken = false;
            return;
        }
        const std::coroutine_handle<> next = m_turns->waiting.front();
        m_turns->waiting.pop_front();
        next.resume();  // it runs up to its first wait, then this request finishes
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

private:
    std::shared_ptr<Turns> m_turns;
};

}  // namespace

UnixPowerHelperClient::UnixPowerHelperClient(std::string path, UptimeClock clock)
    : m_path(std::move(path)),
      m_clock(clock ? std::move(clock) : UptimeClock(&UnixPowerHelperClient::systemUptime)),
      m_turns(std::make_shared<Turns>()) {}

UnixPowerHelperClient::~UnixPowerHelperClient() = default;

QCoro::Task<QString> UnixPowerHelperClient::request(QString command) {
    bool allowed = false;
    for (const char *word : allowedCommands) allowed = allowed || command == QLatin1String(word);
    // "awake" would disable sleep without a lease; the application never asks for that.
    if (!allowed) throw failure("Invalid helper request.");
    // Everything the request needs is its own: a task that is never awaited may outlive the client.
    co_return co_await performRequest(m_turns, m_path, command, m_clock);
}

QCoro::Task<QString> UnixPowerHelperClient::performRequest(std::shared_ptr<Turns> turns, std::string path,
                                                           QString command, UptimeClock clock) {
    co_await TurnAwaiter{*turns};
    const Turn turn(turns);
    co_return co_await exchange(path, command, clock);
}

QCoro::Task<void> UnixPowerHelperClient::wait(int fd, bool forWriting, std::int64_t deadline,
                                              const UptimeClock &clock) {
    for (;;) {
        const std::int64_t now = clock();
        if (now >= deadline) throw failure("The Nocturo helper did not respond in time.");
        std::int64_t timeoutMs = (deadline - now) / 1'000'000;
        if (timeoutMs < 1) timeoutMs = 1;
        // Ready returns whatever the readiness was; the next socket call reports any error.
        if (co_await Readiness(fd, forWriting, static_cast<int>(timeoutMs))) co_return;
    }
}

QCoro::Task<void> UnixPowerHelperClient::pauseBeforeRetry(std::int64_t deadline, const UptimeClock &clock) {
    const std::int64_t now = clock();
    if (now >= deadline) throw failure("The Nocturo helper did not respond in time.");
    const std::int64_t pauseMs = std::max<std::int64_t>(1, std::min(connectRetryPauseNs, deadline - now) / 1'000'000);
    co_await Readiness(-1, false, static_cast<int>(pauseMs));
}

QCoro::Task<QString> UnixPowerHelperClient::exchange(const std::string &path, const QString &command,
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
            co_await pauseBeforeRetry(deadline, clock);
            continue;
        }
        if (error == EINPROGRESS) {
            co_await wait(fd, true, deadline, clock);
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

    // A new connection has room for a few bytes: the send is tried first, and only a full
    // buffer waits for writability (a wait that would return at once costs a pass of the loop).
    const QByteArray message = command.toUtf8() + '\n';
    qsizetype sent = 0;
    while (sent < message.size()) {
        const ssize_t count =
            ::send(fd, message.constData() + sent, static_cast<std::size_t>(message.size() - sent), MSG_NOSIGNAL);
        if (count > 0) {
            sent += count;
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else if (count < 0 && errno == EAGAIN) {
            co_await wait(fd, true, deadline, clock);
        } else {
            throw failure("Could not send the helper request", count == 0 ? EIO : errno);
        }
    }

    QByteArray received;
    char buffer[receiveChunk];
    for (;;) {
        if (static_cast<std::size_t>(received.size()) >= largestResponse)
            throw failure("The helper response was too long.");
        co_await wait(fd, false, deadline, clock);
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
        co_return *line;  // anything after the first line is not part of the answer
    }
}

}  // namespace nocturo
