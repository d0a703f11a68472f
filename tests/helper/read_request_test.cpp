// readRequest over a real socket pair: the client side writes, the helper side reads.
#include "helper_failure.h"
#include "helper_server.h"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace nocturo {
namespace {

class ReadRequest : public testing::Test {
protected:
    // The first descriptor is the helper's end, the second the client's.
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0); }
    void TearDown() override {
        if (m_fds[0] >= 0) close(m_fds[0]);
        if (m_fds[1] >= 0) close(m_fds[1]);
    }

    // The assertion needs a void function and leaves only this helper, so the calling test carries
    // on after a failed send.
    void clientSends(const std::string &bytes) {
        ASSERT_EQ(send(m_fds[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    void clientCloses() {
        close(m_fds[1]);
        // Tells TearDown that this end is closed. Closing the number again could hit a descriptor
        // that has been given out anew in the meantime.
        m_fds[1] = -1;
    }
    // The request, or the failure's text.
    std::string outcome(std::uint64_t limit = requestTimeLimit) {
        try {
            return std::string(rawValue(readRequest(m_fds[0], limit)));
        } catch (const HelperFailure &failure) {
            return failure.message();
        }
    }

    int m_fds[2] = {-1, -1};
};

struct WordCase {
    const char *name;
    // A std::string because the bytes may include NUL: that row passes a length of 6, four
    // letters, the NUL and the line feed, since a plain literal would stop after "ping".
    std::string bytes;
    std::string expected;
    friend void PrintTo(const WordCase &row, std::ostream *out) { *out << row.name; }
};

// Takes the parameter interface alone, because TestWithParam would bring in testing::Test a second
// time.
class RequestWords : public ReadRequest, public testing::WithParamInterface<WordCase> {};

TEST_P(RequestWords, AcceptsExactlyTheFiveWords) {
    clientSends(GetParam().bytes);
    EXPECT_EQ(outcome(), GetParam().expected);
}

// A valid word is spoilt by anything around it, even by a second valid request after the line
// feed. The row with 63 letters and a line feed is 64 bytes long, one fewer than
// RefusesSixtyFiveBytesAtOnceWithoutWaiting sends.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestWords,
    testing::Values(WordCase{"status", "status\n", "status"}, WordCase{"awake", "awake\n", "awake"},
                    WordCase{"normal", "normal\n", "normal"}, WordCase{"ping", "ping\n", "ping"},
                    WordCase{"lease", "lease\n", "lease"},
                    WordCase{"capitalised", "Status\n", "Invalid request."},
                    WordCase{"trailingBlank", "status \n", "Invalid request."},
                    WordCase{"leadingBlank", " status\n", "Invalid request."},
                    WordCase{"carriageReturn", "status\r\n", "Invalid request."},
                    WordCase{"emptyLine", "\n", "Invalid request."},
                    WordCase{"nul", std::string("ping\0\n", 6), "Invalid request."},
                    WordCase{"invalidUtf8", "pi\xffng\n", "Invalid request."},
                    WordCase{"twoRequests", "ping\nstatus\n", "Invalid request."},
                    WordCase{"bytesAfterLineFeed", "ping\nx", "Invalid request."},
                    WordCase{"sixtyFourEndingInLineFeed", std::string(63, 'a') + "\n", "Invalid request."},
                    WordCase{"unknownWord", "sleep\n", "Invalid request."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReadRequest, JoinsARequestSentInPieces) {
    std::thread client([this] {
        clientSends("sta");
        // The pause lets the reader take "sta" by itself, so it has to keep what it has and read
        // on.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        clientSends("tus\n");
    });
    EXPECT_EQ(outcome(), "status");
    // The thread must be joined before it is destroyed, and before TearDown closes the socket it
    // writes to.
    client.join();
}

TEST_F(ReadRequest, RefusesSixtyFiveBytesAtOnceWithoutWaiting) {
    // The client stays connected: only the byte count may end the read.
    clientSends(std::string(65, 'x'));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(), "Invalid request.");
    // One second is below the 2 second limit, so a refusal that came from the timeout would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST_F(ReadRequest, RefusesASilentClientWhenTheLimitPasses) {
    // A short limit stands in for the 2 seconds; the real one is measured in the system tests.
    clientSends("ping");
    const auto started = std::chrono::steady_clock::now();
    // 200'000'000 nanoseconds are 200 milliseconds. The word is complete but has no line feed, so
    // the reader has to go on waiting until then.
    EXPECT_EQ(outcome(200'000'000ULL), "Invalid request.");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, std::chrono::seconds(2));
}

TEST_F(ReadRequest, RefusesAClientThatClosesBeforeTheLineFeed) {
    clientSends("ping");
    clientCloses();
    // The end of the stream does not stand in for the line feed: "ping" is refused although the
    // word is valid.
    EXPECT_EQ(outcome(), "Invalid request.");
}

TEST_F(ReadRequest, CannotSetTheTimeLimitOnSomethingThatIsNotASocket) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    try {
        // The write end stays open and silent, so the refusal has to come from setting the limit;
        // a plain read here would block.
        readRequest(pipeFds[0]);
        ADD_FAILURE() << "read from a pipe";
    } catch (const HelperFailure &failure) {
        EXPECT_EQ(failure, HelperFailure::unavailable());
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
}

}  // namespace
}  // namespace nocturo
