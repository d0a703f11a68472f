// MprisPlaybackWatch against stand-in media players on a private session bus: it follows their
// PlaybackStatus signals and their coming and going, and knows nothing while it is off.
#include "monitor/mpris_playback_watch.h"

#include "harness/await.h"
#include "harness/private_bus.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace nocturo;
using namespace nocturo::test;

namespace {

// One player process on the private bus, steered by lines written to a named pipe whose path the
// script gets as its last argument. It keeps a reference to the bus, which must outlive it.
class Player {
public:
    Player(PrivateBus &bus, const QTemporaryDir &folder, const std::string &name) : m_bus(bus), m_name(name) {
        const std::string pipe = folder.filePath(QString::fromStdString(name)).toStdString();
        // Opening a FIFO for both reading and writing does not block on Linux, whereas a
        // write-only open would wait for the script to open its end, and the script is started
        // only afterwards. If mkfifo fails, m_pipe stays -1 and say() fails its assertion.
        if (::mkfifo(pipe.c_str(), 0600) == 0) m_pipe = ::open(pipe.c_str(), O_RDWR);
        started = m_bus.startService({"/usr/bin/python3", NOCTURO_SOURCE_DIR "/tests/harness/mpris_player.py", name, pipe},
                                     "org.mpris.MediaPlayer2." + name);
    }
    ~Player() {
        if (m_pipe >= 0) ::close(m_pipe);
    }
    void say(const std::string &line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(m_pipe, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void leave() { m_bus.stop("org.mpris.MediaPlayer2." + m_name); }

    // Error text of the start, empty on success. ASSERT_EQ cannot be used in a constructor, so the
    // test checks this field.
    std::string started;

private:
    PrivateBus &m_bus;
    std::string m_name;
    int m_pipe = -1;
};

}  // namespace

TEST(MprisPlaybackWatch, PlayingWhileAnyPlayerPlaysFollowingItsSignals) {
    PrivateBus bus{{.exportAddress = false}};
    ASSERT_EQ(bus.start(), "");
    QTemporaryDir folder;
    Player music(bus, folder, "music");
    ASSERT_EQ(music.started, "");
    QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "mpris-watch");
    {
        // The inner block ends the watch's life before its connection is closed by name below.
        MprisPlaybackWatch watch(connection);
        EXPECT_EQ(watch.state(), std::nullopt) << "off: knows nothing";
        int changes = 0;
        QObject::connect(&watch, &ActivityWatching::changed, [&] { ++changes; });
        watch.setWatching(true);
        const auto becomes = [&](std::optional<bool> wanted) {
            // Signals and replies arrive through the event loop, so the state is compared while
            // events are processed.
            return processEventsUntil([&] { return watch.state() == wanted; });
        };
        EXPECT_TRUE(becomes(false)) << "a stopped player plays nothing";

        music.say("Playing");
        EXPECT_TRUE(becomes(true));
        // A second player comes while the first plays, and pauses: still playing.
        Player video(bus, folder, "video");
        ASSERT_EQ(video.started, "");
        video.say("Paused");
        music.say("Paused");
        // The two commands travel through separate pipes to separate processes, so their order on
        // the bus is open; false is right only once neither player plays.
        EXPECT_TRUE(becomes(false));
        video.say("Playing");
        EXPECT_TRUE(becomes(true));
        // The playing one leaves the bus without a word.
        video.leave();
        // Music is still paused, so this needs the vanished player's last status, Playing, to be
        // dropped.
        EXPECT_TRUE(becomes(false));
        music.say("Playing");
        EXPECT_TRUE(becomes(true));

        const int before = changes;
        watch.setWatching(false);
        EXPECT_EQ(watch.state(), std::nullopt);
        // No events are processed in between, so the one change signal must come from within
        // setWatching().
        EXPECT_EQ(changes, before + 1);
        music.say("Paused");
        music.say("Playing");
        // On success this waits the full 300 ms, because the condition describes an unwanted
        // further change.
        EXPECT_FALSE(processEventsUntil([&] { return changes != before + 1; }, std::chrono::milliseconds(300)))
            << "off: no signals followed";

        // On again: the state is read afresh.
        watch.setWatching(true);
        EXPECT_TRUE(becomes(true));
    }
    QDBusConnection::disconnectFromBus("mpris-watch");
}
