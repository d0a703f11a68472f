/*
 * Runs requests of the power helper's client against Unix sockets that the tests set up
 * themselves, then checks both the outcome and the bytes that reached the other side. outcomeOf
 * waits for the request's coroutine and turns its text or its PowerControlError into one value
 * that can be compared. Listener plays a helper on a thread of its own, FullBacklog a helper with
 * no room for another connection, and a child process running as nobody plays an impostor. Tests
 * that need a listener accepted as the real helper skip themselves unless run as root. The time
 * limit is tried with an injected clock and once in real time.
 */
#include "power/unix_power_helper_client.h"
#include "harness/as_user.h"
#include "harness/await.h"
#include "power/power_control_error.h"
#include "power/unix_socket_address.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace nocturo;
using namespace std::chrono_literals;

namespace {

using Outcome = std::variant<QString, PowerControlError>;

// Only PowerControlError becomes a value; another exception passes through and fails the test. The
// default of 30 s is longer than the ten seconds after which the client gives up, so the client's
// own time-out error shows up first.
Outcome outcomeOf(QCoro::Task<QString> task, std::chrono::milliseconds limit = 30s) {
    try {
        return test::await(std::move(task), limit);
    } catch (const PowerControlError &error) {
        return error;
    }
}

// The two prefixes keep an answer apart from an error with the same text. Tests compare this
// string beside the outcome itself so that a failure prints readable sentences.
std::string describe(const Outcome &outcome) {
    if (const auto *text = std::get_if<QString>(&outcome)) return "answer: " + text->toStdString();
    return "error: " + std::get<PowerControlError>(outcome).message().toStdString();
}

PowerControlError failed(const char *text) {
    return PowerControlError::commandFailed(QString::fromUtf8(text));
}

// Returns a listening descriptor that the caller must close, or -1 with nothing left open. bind
// creates the socket file, so the path must not exist yet, and closing the descriptor does not
// remove that file. The backlog of 8 lets clients connect before anyone accepts.
int listenAt(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = makeUnixSocketAddress(path);
    if (fd < 0 || !address || ::bind(fd, address->get(), address->length) != 0 || ::listen(fd, 8) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Reads up to and including the first line feed (or until the peer closes or 5 s pass).
std::string readLine(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        // The 5 s start anew for each byte. Without the poll, a client that sends nothing would
        // block recv, and with it the join in ~Listener.
        if (::poll(&entry, 1, 5000) <= 0) break;
        // Reading single bytes leaves whatever follows the line feed in the socket, where
        // ClientCommand looks for it.
        if (::recv(fd, &c, 1, 0) != 1) break;
        line.push_back(c);
        if (c == '\n') break;
    }
    return line;
}

// send may take only part of the bytes, so the loop goes on from the first unsent one. With
// MSG_NOSIGNAL a client that has already closed, for example after too long an answer, causes an
// error return here and not a SIGPIPE that would end the whole test program.
void sendAll(int fd, const std::string &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Waits until the peer has closed its end (or 15 s pass), so a silent listener stays silent.
void waitForClose(int fd) {
    char c = 0;
    for (int i = 0; i < 15; ++i) {
        pollfd entry{fd, POLLIN, 0};
        // Bytes that arrive are read and dropped, each using up one of the 15 rounds; a recv of 0
        // or less means that the peer is gone.
        if (::poll(&entry, 1, 1000) > 0 && ::recv(fd, &c, 1, 0) <= 0) return;
    }
}

// A listener of the test's own on a socket in a private folder; it serves one connection with
// the given behaviour on its own thread, the way the helper would (or would not).
class Listener {
public:
    using Behaviour = std::function<void(Listener &self, int connection)>;

    // The socket is listening before the thread starts, so a client may connect as soon as the
    // constructor returns. If listening fails, no thread is started and ok() tells the test.
    explicit Listener(Behaviour behaviour) : m_path(m_dir.path().toStdString() + "/control.sock") {
        m_fd = listenAt(m_path);
        if (m_fd < 0) return;
        m_thread = std::thread([this, behaviour = std::move(behaviour)] {
            const int connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            m_accepted = true;
            behaviour(*this, connection);
            ::close(connection);
        });
    }
    // The order matters. shutdown wakes a blocked accept4, join then waits for the thread that
    // still uses m_fd and the other members, and only afterwards is the descriptor closed, so its
    // number cannot be reused under the thread. A behaviour already running is not interrupted and
    // has to end by itself, as readLine and waitForClose do through their limits.
    ~Listener() {
        if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);  // ends an accept that never got a client
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }

    bool ok() const { return m_fd >= 0; }
    const std::string &path() const { return m_path; }
    bool accepted() const { return m_accepted; }

    // What the client sent, as read by the behaviour.
    std::string received() {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    // Called on the listener's thread while received() runs on the test's, hence the lock. The
    // behaviours record before they answer or close, so a test that has its outcome also sees the
    // bytes.
    void record(std::string bytes) {
        std::lock_guard lock(m_mutex);
        m_received = std::move(bytes);
    }

private:
    // Has to stay ahead of m_path, whose initialiser reads the folder's path.
    QTemporaryDir m_dir;
    std::string m_path;
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_accepted{false};
    std::mutex m_mutex;
    std::string m_received;
};

// Answers from a listener the test owns only count as the helper's when the test runs as root.
#define SKIP_UNLESS_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the client accepts only root's answers"

}  // namespace

// ---- Answers --------------------------------------------------------------------------------

struct AnswerCase {
    // Also becomes the last part of the test's name, so it must be unique and hold only letters,
    // digits and underscores.
    const char *name;
    std::vector<std::string> pieces;  // written one after another, a little apart
    Outcome expected;
};

// GoogleTest finds this by argument type and prints the name in place of the raw bytes of the
// case.
void PrintTo(const AnswerCase &c, std::ostream *os) {
    *os << c.name;
}

class ClientAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(ClientAnswer, ReadsTheFirstLine) {
    SKIP_UNLESS_ROOT();
    Listener listener([pieces = GetParam().pieces](Listener &self, int connection) {
        // The request is read before anything else, even in the case that closes at once. Linux
        // reports a close with unread bytes to the other side as a connection reset and not as a
        // plain end of stream.
        self.record(readLine(connection));
        for (const std::string &piece : pieces) {
            sendAll(connection, piece);
            // The pause makes it likely that the client gets the pieces in separate reads and has
            // to join them itself.
            std::this_thread::sleep_for(20ms);
        }
    });
    ASSERT_TRUE(listener.ok());
    UnixPowerHelperClient client(listener.path());
    const Outcome outcome = outcomeOf(client.request(QStringLiteral("status")));
    EXPECT_EQ(describe(outcome), describe(GetParam().expected));
    EXPECT_EQ(outcome, GetParam().expected);
    EXPECT_EQ(listener.received(), "status\n");
}

const std::string letters511(511, 'a');

// The rows pin the edges of the reading rule. 511 bytes and a line feed, 512 in all, still make an
// answer, even when the line feed comes later. 512 bytes without one are too long, so 300 + 212
// fails although a line feed follows. Invalid UTF-8 counts only ahead of the first line feed, and
// a close before it is an error even after "OK 2". A line starting with "ERR" is handed back as an
// answer, not as an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientAnswer,
    testing::Values(
        AnswerCase{"OneLine", {"OK normal\n"}, QStringLiteral("OK normal")},
        AnswerCase{"ErrorLineIsAnAnswer", {"ERR Invalid request.\n"}, QStringLiteral("ERR Invalid request.")},
        AnswerCase{"InPieces", {"OK ", "aw", "ake\n"}, QStringLiteral("OK awake")},
        AnswerCase{"FirstLineOnly", {"OK awake\nmore text after it\n"}, QStringLiteral("OK awake")},
        AnswerCase{"Exactly511ThenLineFeed", {letters511 + "\n"}, QString::fromStdString(letters511)},
        AnswerCase{"Exactly511ThenLineFeedLater", {letters511, "\n"}, QString::fromStdString(letters511)},
        AnswerCase{"Accented", {"OK caf\xC3\xA9\n"}, QString::fromUtf8("OK caf\xC3\xA9")},
        AnswerCase{"512WithoutLineFeed", {std::string(512, 'a')}, failed("The helper response was too long.")},
        AnswerCase{"512InPiecesWithoutLineFeed",
                   {std::string(300, 'a'), std::string(212, 'a'), "\n"},
                   failed("The helper response was too long.")},
        AnswerCase{"LoneLineFeed", {"\n"}, failed("The helper returned an invalid response.")},
        AnswerCase{"InvalidUtf8", {"OK \xFF\xFE\n"}, failed("The helper returned an invalid response.")},
        AnswerCase{"OverlongUtf8", {"OK \xC0\xAF\n"}, failed("The helper returned an invalid response.")},
        AnswerCase{"TruncatedUtf8", {"OK \xC3\n"}, failed("The helper returned an invalid response.")},
        AnswerCase{"EncodedSurrogate", {"OK \xED\xA0\x80\n"}, failed("The helper returned an invalid response.")},
        AnswerCase{"InvalidAfterTheFirstLineIsIgnored", {"OK 2\n\xFF\n"}, QStringLiteral("OK 2")},
        AnswerCase{"ClosesAtOnce", {}, failed("The helper closed its connection before responding.")},
        AnswerCase{"ClosesWithoutLineFeed", {"OK 2"}, failed("The helper closed its connection before responding.")}),
    [](const testing::TestParamInfo<AnswerCase> &info) { return std::string(info.param.name); });

class ClientCommand : public testing::TestWithParam<const char *> {};

TEST_P(ClientCommand, SendsTheWordAndOneLineFeed) {
    SKIP_UNLESS_ROOT();
    Listener listener([](Listener &self, int connection) {
        const std::string line = readLine(connection);
        // Anything more than the one line would show here.
        char extra = 0;
        pollfd entry{connection, POLLIN, 0};
        // The client is still waiting for its answer, so nothing should arrive within these 50 ms.
        // poll also reports a closed connection, but then recv returns 0, so only real extra bytes
        // count as more.
        const bool more = ::poll(&entry, 1, 50) > 0 && ::recv(connection, &extra, 1, MSG_DONTWAIT) > 0;
        self.record(line + (more ? "+more" : ""));
        sendAll(connection, "OK 2\n");
    });
    ASSERT_TRUE(listener.ok());
    UnixPowerHelperClient client(listener.path());
    EXPECT_EQ(outcomeOf(client.request(QString::fromLatin1(GetParam()))), Outcome(QStringLiteral("OK 2")));
    EXPECT_EQ(listener.received(), std::string(GetParam()) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Words, ClientCommand, testing::Values("ping", "lease", "normal", "status"),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// The exchange runs on the asking thread's event loop: a renewal every 20 seconds then wakes that
// thread for the answer and no other thread at all.
TEST(ClientThread, TalksOnTheAskingThreadWithoutAThreadOfItsOwn) {
    SKIP_UNLESS_ROOT();
    // Linux keeps one entry in this folder for each thread of the process.
    const auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
    };
    std::atomic<long> during{0};
    Listener listener([&](Listener &self, int connection) {
        self.record(readLine(connection));
        // Counted between the request's arrival and the answer, when a thread started for the
        // exchange would still be running.
        during = threads();  // the client waits for the answer now
        sendAll(connection, "OK awake\n");
    });
    ASSERT_TRUE(listener.ok());
    // Taken after the listener has started its thread; otherwise that thread would look like one
    // started by the client.
    const long before = threads();  // this one and the listener's
    UnixPowerHelperClient client(listener.path());
    EXPECT_EQ(outcomeOf(client.request(QStringLiteral("lease"))), Outcome(QStringLiteral("OK awake")));
    EXPECT_EQ(listener.received(), "lease\n");
    EXPECT_EQ(during.load(), before) << "no thread was started for the exchange";
}

// ---- Refusals before anything is sent -------------------------------------------------------

TEST(ClientRefuses, CommandsOutsideTheTableWithoutConnecting) {
    // The listener never accepts; a connection attempt would sit in its backlog.
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/control.sock";
    const int fd = listenAt(path);
    ASSERT_GE(fd, 0);
    UnixPowerHelperClient client(path);
    // Commands must match exactly: a word known from answers, an empty one, a capital letter, a
    // trailing line feed and a trailing space are all refused. One client serves the whole loop,
    // so a refusal must not spoil the next request.
    for (const char *word : {"awake", "", "Ping", "ping\n", "status "}) {
        EXPECT_EQ(outcomeOf(client.request(QString::fromLatin1(word))), Outcome(failed("Invalid helper request.")))
            << word;
    }
    // A listening socket polls as readable once a connection waits in its backlog, so an attempt
    // would show without any accept.
    pollfd entry{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0) << "a connection was attempted";
    ::close(fd);
}

struct MissingCase {
    const char *name;
    // Runs inside the test with its fresh folder, so a case can create files there before the
    // client exists.
    std::function<std::string(const std::string &dir)> prepare;  // yields the path to use
    Outcome expected;
};

void PrintTo(const MissingCase &c, std::ostream *os) {
    *os << c.name;
}

class ClientWithoutHelper : public testing::TestWithParam<MissingCase> {};

// Needs no root, since no case gets as far as a connection whose owner could be checked. The
// client is built outside outcomeOf, so even an unusable path must be reported by the request and
// not by the constructor.
TEST_P(ClientWithoutHelper, FailsToConnect) {
    QTemporaryDir dir;
    UnixPowerHelperClient client(GetParam().prepare(dir.path().toStdString()));
    const Outcome outcome = outcomeOf(client.request(QStringLiteral("ping")));
    EXPECT_EQ(describe(outcome), describe(GetParam().expected));
    EXPECT_EQ(outcome, GetParam().expected);
}

// "/tmp/" has 5 characters, so the two long paths have 103 and 104. The first still fits and fails
// merely because nobody listens there; one more character brings the error about the length. A
// missing and an abandoned socket file both give helperUnavailable, while another connect error
// carries the system's text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientWithoutHelper,
    testing::Values(MissingCase{"NoSocketFile", [](const std::string &dir) { return dir + "/control.sock"; },
                                PowerControlError::helperUnavailable()},
                    MissingCase{"StaleSocketFile",
                                [](const std::string &dir) {
                                    // A helper that was killed leaves its socket file behind with nobody on it.
                                    const std::string path = dir + "/control.sock";
                                    ::close(listenAt(path));
                                    return path;
                                },
                                PowerControlError::helperUnavailable()},
                    MissingCase{"LongestPathThatFits",
                                [](const std::string &) { return "/tmp/" + std::string(103 - 5, 'p'); },
                                PowerControlError::helperUnavailable()},
                    MissingCase{"PathTooLong", [](const std::string &) { return "/tmp/" + std::string(104 - 5, 'p'); },
                                failed("The helper socket path is too long.")},
                    MissingCase{"FolderIsAFile",
                                [](const std::string &dir) {
                                    ::close(::open((dir + "/file").c_str(), O_CREAT | O_WRONLY, 0600));
                                    return dir + "/file/control.sock";
                                },
                                failed("Could not connect to the helper: Not a directory.")}),
    [](const testing::TestParamInfo<MissingCase> &info) { return std::string(info.param.name); });

TEST(ClientRefuses, ListenerOfAnOrdinaryUserBeforeSendingAnything) {
    SKIP_UNLESS_ROOT();
    QTemporaryDir dir;
    // QTemporaryDir makes a folder that only its owner can enter; the child, running as nobody,
    // has to create its socket in it.
    ASSERT_EQ(::chmod(dir.path().toLocal8Bit().constData(), 0777), 0);
    const std::string path = dir.path().toStdString() + "/control.sock";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // The impostor reports through its exit status whether any byte reached it.
    const pid_t child = test::spawnAsNobody([&path, &ready]() -> int {
        ::close(ready[0]);
        // The child must do this itself: on Linux the peer credentials a client sees are those in
        // effect when listen was called.
        const int fd = listenAt(path);
        if (fd < 0) return 10;
        if (::write(ready[1], "r", 1) != 1) return 11;
        const int connection = ::accept(fd, nullptr, nullptr);
        if (connection < 0) return 12;
        char c = 0;
        pollfd entry{connection, POLLIN, 0};
        if (::poll(&entry, 1, 10000) <= 0) return 13;
        // A recv of 0 means the client closed without sending, which gives exit status 0; a
        // received byte gives 1. The codes from 10 on name the set-up step that failed.
        return ::recv(connection, &c, 1, 0) == 0 ? 0 : 1;
    });
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    char c = 0;
    // Connecting before the child listens would give the wrong error, so the test waits for its
    // byte. With the parent's write end closed, a child that dies early makes this read return 0
    // and not hang.
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the impostor did not start listening";
    ::close(ready[0]);

    UnixPowerHelperClient client(path);
    EXPECT_EQ(outcomeOf(client.request(QStringLiteral("lease"))),
              Outcome(failed("The helper connection is not owned by the system administrator.")));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "0: closed with nothing sent, 1: bytes were sent, other: set-up failed";
}

// ---- The overall time limit -----------------------------------------------------------------

TEST(ClientTimeLimit, DeadlinePassedWhileWaiting) {
    SKIP_UNLESS_ROOT();
    Listener listener([](Listener &, int connection) { waitForClose(connection); });
    ASSERT_TRUE(listener.ok());
    // The deadline is taken at the first reading; every later reading is 10 s on.
    auto readings = std::make_shared<std::atomic<int>>(0);
    UnixPowerHelperClient client(listener.path(), [readings]() -> std::int64_t {
        // The readings are nanoseconds: 1 s at first, then 11 s, so a limit of ten seconds is used
        // up at the second reading and the test need not wait for it. The counter is shared
        // because the clock and the check below both use it.
        return readings->fetch_add(1) == 0 ? 1'000'000'000 : 11'000'000'000;
    });
    EXPECT_EQ(outcomeOf(client.request(QStringLiteral("ping"))),
              Outcome(failed("The Nocturo helper did not respond in time.")));
    EXPECT_GE(readings->load(), 2);
}

TEST(ClientTimeLimit, HelperThatNeverAnswersGivesUpAfterTenSeconds) {
    // Real time on purpose: this proves that no socket call blocks past the limit.
    SKIP_UNLESS_ROOT();
    Listener listener([](Listener &self, int connection) {
        self.record(readLine(connection));
        // Stays open for up to 15 s, longer than the client's limit; closing earlier would give
        // the error for a closed connection.
        waitForClose(connection);
    });
    ASSERT_TRUE(listener.ok());
    UnixPowerHelperClient client(listener.path());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcomeOf(client.request(QStringLiteral("lease")), 20s),
              Outcome(failed("The Nocturo helper did not respond in time.")));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A tenth of a second is allowed for coarse timers. The upper bound of 15 s lies below the 20
    // s given to outcomeOf.
    EXPECT_GE(elapsed, 9900ms);
    EXPECT_LT(elapsed, 15s);
    EXPECT_EQ(listener.received(), "lease\n");
}

// ---- A helper whose listen backlog is full ----------------------------------------------------

// A listener with no room in its backlog: one queued connection fills a backlog of 0.
struct FullBacklog {
    QTemporaryDir dir;
    std::string path = dir.path().toStdString() + "/control.sock";
    int listener = -1;
    int filler = -1;

    // The filler's connect succeeds without an accept and takes the one place in the queue. A step
    // that fails leaves filler negative, which the tests assert before anything else.
    FullBacklog() {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto address = makeUnixSocketAddress(path);
        if (listener < 0 || !address || ::bind(listener, address->get(), address->length) != 0 ||
            ::listen(listener, 0) != 0)
            return;
        filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(filler, address->get(), address->length) != 0) filler = -1;
    }
    ~FullBacklog() {
        for (int fd : {filler, listener})
            if (fd >= 0) ::close(fd);
    }
    // Whether a non-blocking connect is turned away at once, as the client's first one will be.
    bool full() const {
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const auto address = makeUnixSocketAddress(path);
        // On Linux a non-blocking connect to a full Unix socket queue fails with EAGAIN. errno is
        // read here, ahead of the close that could change it, and a refused probe takes no place
        // in the queue.
        const bool refused = ::connect(probe, address->get(), address->length) != 0 && errno == EAGAIN;
        ::close(probe);
        return refused;
    }
};

TEST(ClientFullBacklog, WaitsForRoomAndThenTalksToTheHelper) {
    SKIP_UNLESS_ROOT();
    FullBacklog backlog;
    ASSERT_GE(backlog.filler, 0);
    ASSERT_TRUE(backlog.full());
    // Needs no lock, since it is read only after helper.join().
    std::string received;
    std::thread helper([&] {
        // The room opens a little later, when the queued connection is taken.
        std::this_thread::sleep_for(200ms);
        ::close(::accept4(backlog.listener, nullptr, nullptr, SOCK_CLOEXEC));
        pollfd entry{backlog.listener, POLLIN, 0};
        // Bounds the wait for the client, so the accept below cannot block the join for good.
        if (::poll(&entry, 1, 5000) <= 0) return;  // the client never connected
        const int connection = ::accept4(backlog.listener, nullptr, nullptr, SOCK_CLOEXEC);
        received = readLine(connection);
        sendAll(connection, "OK 2\n");
        ::close(connection);
    });
    UnixPowerHelperClient client(backlog.path);
    EXPECT_EQ(describe(outcomeOf(client.request(QStringLiteral("ping")))), "answer: OK 2");
    helper.join();
    EXPECT_EQ(received, "ping\n");
}

TEST(ClientFullBacklog, ABacklogThatStaysFullRunsIntoTheTimeLimit) {
    SKIP_UNLESS_ROOT();
    FullBacklog backlog;
    ASSERT_GE(backlog.filler, 0);
    ASSERT_TRUE(backlog.full());
    // The deadline is taken at the first reading; every later reading is 10 s on.
    auto readings = std::make_shared<std::atomic<int>>(0);
    UnixPowerHelperClient client(backlog.path, [readings]() -> std::int64_t {
        return readings->fetch_add(1) == 0 ? 1'000'000'000 : 11'000'000'000;
    });
    // Nobody accepts in this test, so the filler keeps its place throughout and the request can
    // end only through the clock.
    EXPECT_EQ(outcomeOf(client.request(QStringLiteral("ping"))),
              Outcome(failed("The Nocturo helper did not respond in time.")));
}
