/*
 * Checks the rules that end a session, the quiet period of a download and the battery block as
 * plain values, without an event loop. Each test hands in the moment as an offset from one fixed
 * start, so a boundary can be hit to the millisecond. A session's completed() answers from a
 * system snapshot and a time, while a download's ending comes out of DownloadTracker::update(),
 * which carries its last change and last observation from call to call. BatteryPolicy::blocks()
 * takes its own previous answer as an argument, and that is what lets a block outlast the reading
 * that caused it.
 */
#include "session/battery_policy.h"
#include "session/download_tracker.h"
#include "session/work_session.h"

#include <gtest/gtest.h>

#include <vector>

using namespace nocturo;
using namespace std::chrono_literals;

namespace {

const WallTime t0 = WallTime(1'800'000'000s);

SystemSnapshot running(QList<RunningApp> apps) {
    SystemSnapshot snapshot;
    snapshot.runningApps = std::move(apps);
    return snapshot;
}

}  // namespace

TEST(WorkSession, NewSessionsGetFreshIdsAndOnlyDeadlinesHaveADeadline) {
    const WorkSession a(t0, "Timer", SessionCondition::deadline(t0 + 60s));
    const WorkSession b(t0, "Timer", SessionCondition::deadline(t0 + 60s));
    EXPECT_FALSE(a.id.isNull());
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.startedAt, t0);
    EXPECT_EQ(a.title, "Timer");
    EXPECT_EQ(a.deadline(), t0 + 60s);

    const DownloadTracker tracker(DownloadObservation::file(1, t0), t0, 60);
    for (const SessionCondition &condition :
         {SessionCondition::indefinite(), SessionCondition::application("org.x.App", "App"),
          SessionCondition::download(QUrl::fromLocalFile("/tmp/file"), tracker)}) {
        EXPECT_EQ(WorkSession(t0, "x", condition).deadline(), std::nullopt);
    }
}

TEST(WorkSession, CompletedGivesTheEndingMessage) {
    const SystemSnapshot editorRunning = running({{"org.example.Other", "Other"}, {"org.example.Editor", "Editor"}});
    // The last change lies 1000 hours back against a quiet period of one second, so this tracker
    // is long overdue. The row that uses it still expects no message, because completed() leaves
    // the ending of a download to update().
    const DownloadTracker quietLongAgo(DownloadObservation::file(1, t0), t0 - 1000h, 1);
    struct Row {
        const char *name;
        SessionCondition condition;
        SystemSnapshot snapshot;
        WallTime now;
        std::optional<QString> message;
    };
    // A deadline is inclusive: one second before gives nothing, the exact moment gives the
    // message. An application is matched by its identifier, and the message takes the name held by
    // the condition, so "Text Editor" can be reported although the snapshot no longer lists it.
    const std::vector<Row> rows{
        {"deadline one second before", SessionCondition::deadline(t0), {}, t0 - 1s, std::nullopt},
        {"deadline exactly at", SessionCondition::deadline(t0), {}, t0, "Your timer finished."},
        {"deadline after", SessionCondition::deadline(t0), {}, t0 + 1h, "Your timer finished."},
        {"application running", SessionCondition::application("org.example.Editor", "Editor"), editorRunning, t0,
         std::nullopt},
        {"application quit", SessionCondition::application("org.example.Editor", "Text Editor"),
         running({{"org.example.Other", "Other"}}), t0, "Text Editor closed."},
        {"application, nothing running", SessionCondition::application("org.example.Editor", "Editor"), {}, t0,
         "Editor closed."},
        {"application id differs in case", SessionCondition::application("org.example.editor", "Editor"),
         editorRunning, t0, "Editor closed."},
        {"download ends only by its tracker",
         SessionCondition::download(QUrl::fromLocalFile("/tmp/file"), quietLongAgo), {}, t0, std::nullopt},
        {"indefinite", SessionCondition::indefinite(), {}, t0 + 10000h, std::nullopt},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(WorkSession(t0 - 1h, "title", row.condition).completed(row.snapshot, row.now), row.message)
            << row.name;
    }
}

TEST(DownloadTracker, EndsAtTheFirstUpdateAQuietPeriodAfterTheLastChange) {
    const auto seen = DownloadObservation::file(100, t0);
    DownloadTracker tracker(seen, t0, 120);
    EXPECT_EQ(tracker.lastChange, t0);
    EXPECT_EQ(tracker.lastObservation, seen);
    EXPECT_EQ(tracker.quietPeriod, 120);
    EXPECT_EQ(tracker.update(seen, t0), std::nullopt);
    EXPECT_EQ(tracker.update(seen, t0 + 60s), std::nullopt);
    // The wait is compared at the clock's full resolution: 119.999 seconds is still too early and
    // 120 ends it. The unchanged updates must leave lastChange alone; if each one moved it, the
    // quiet period would start again at every update and never run out.
    EXPECT_EQ(tracker.update(seen, t0 + 119s), std::nullopt);
    EXPECT_EQ(tracker.update(seen, t0 + 119s + 999ms), std::nullopt);
    EXPECT_EQ(tracker.update(seen, t0 + 120s), "The download file stopped changing.");
    EXPECT_EQ(tracker.lastChange, t0);
}

TEST(DownloadTracker, AnyChangeRestartsTheQuietPeriod) {
    const auto first = DownloadObservation::file(100, std::nullopt);
    struct Row {
        const char *name;
        DownloadObservation initial;
        DownloadObservation next;
    };
    // A date that differs by one nanosecond, or that appears or disappears while the size stays at
    // 100, counts as a change just as a new size does.
    const std::vector<Row> rows{
        {"size", DownloadObservation::file(100, t0), DownloadObservation::file(101, t0)},
        {"date", DownloadObservation::file(100, t0), DownloadObservation::file(100, t0 + 1ns)},
        {"date appears", first, DownloadObservation::file(100, t0)},
        {"date disappears", DownloadObservation::file(100, t0), first},
        {"readable after an unreadable start", DownloadObservation::unreadable(), first},
    };
    // The change is seen 100 seconds after the start, so the look at 219 seconds has 119 quiet
    // seconds behind it and the one at 220 completes the 120.
    for (const Row &row : rows) {
        DownloadTracker tracker(row.initial, t0, 120);
        EXPECT_EQ(tracker.update(row.next, t0 + 100s), std::nullopt) << row.name;
        EXPECT_EQ(tracker.lastChange, t0 + 100s) << row.name;
        EXPECT_EQ(tracker.lastObservation, row.next) << row.name;
        EXPECT_EQ(tracker.update(row.next, t0 + 219s), std::nullopt) << row.name;
        EXPECT_EQ(tracker.update(row.next, t0 + 220s), "The download file stopped changing.") << row.name;
    }
}

TEST(DownloadTracker, AnUnreadableLookRestartsTheWaitButKeepsTheObservation) {
    const auto seen = DownloadObservation::file(100, t0);
    DownloadTracker tracker(seen, t0, 120);
    // Keeping the old observation matters here. If the unreadable result were stored, the readable
    // look at 200 seconds would count as another change and move the end from 220 to 320 seconds.
    EXPECT_EQ(tracker.update(DownloadObservation::unreadable(), t0 + 100s), std::nullopt);
    EXPECT_EQ(tracker.lastChange, t0 + 100s);
    EXPECT_EQ(tracker.lastObservation, seen);
    // The same file afterwards is unchanged: the wait runs from the unreadable look.
    EXPECT_EQ(tracker.update(seen, t0 + 200s), std::nullopt);
    EXPECT_EQ(tracker.lastChange, t0 + 100s);
    EXPECT_EQ(tracker.update(seen, t0 + 220s), "The download file stopped changing.");
}

TEST(DownloadTracker, AMissingTargetEndsAtOnceAndChangesNothing) {
    const auto seen = DownloadObservation::file(100, t0);
    DownloadTracker tracker(seen, t0, 3600);
    // The copy lets the whole tracker be compared afterwards. A missing file ends the download one
    // second into an hour of quiet period, so this ending does not depend on the wait.
    const DownloadTracker before = tracker;
    EXPECT_EQ(tracker.update(DownloadObservation::missing(), t0 + 1s), "The download file was renamed or removed.");
    EXPECT_EQ(tracker, before);
}

TEST(DownloadObservation, EqualityIsTheCaseAndForFilesSizeAndDate) {
    EXPECT_EQ(DownloadObservation::missing(), DownloadObservation::missing());
    EXPECT_EQ(DownloadObservation::unreadable(), DownloadObservation::unreadable());
    EXPECT_NE(DownloadObservation::missing(), DownloadObservation::unreadable());
    EXPECT_NE(DownloadObservation::file(0, std::nullopt), DownloadObservation::missing());
    EXPECT_EQ(DownloadObservation::file(5, std::nullopt), DownloadObservation::file(5, std::nullopt));
    EXPECT_EQ(DownloadObservation::file(5, t0), DownloadObservation::file(5, t0));
    EXPECT_NE(DownloadObservation::file(5, t0), DownloadObservation::file(5, std::nullopt));
}

TEST(BatteryPolicy, Blocks) {
    auto sample = [](std::optional<bool> onAC, std::optional<int> percent) {
        SystemSnapshot snapshot;
        snapshot.isOnACPower = onAC;
        snapshot.batteryPercent = percent;
        return snapshot;
    };
    struct Row {
        const char *name;
        SystemSnapshot snapshot;
        bool enabled;
        std::int64_t threshold;
        bool previouslyBlocked;
        bool blocked;
    };
    // With a cutoff of 15 a block begins at 15 % or less and, once there, lifts only above 20 %.
    // In the band from 16 to 20 the previous answer stands, which stops the block from switching
    // back and forth around the cutoff. An unknown power source or percentage also repeats the
    // previous answer, while AC power lifts the block whatever the charge. In the last row, adding
    // the margin to the largest 64-bit value would be signed overflow, which is undefined in C++.
    const std::vector<Row> rows{
        {"off, even at 1 % on battery", sample(false, 1), false, 15, true, false},
        {"power unknown keeps not blocked", sample(std::nullopt, 1), true, 15, false, false},
        {"power unknown keeps blocked", sample(std::nullopt, 99), true, 15, true, true},
        {"AC lifts a block", sample(true, 1), true, 15, true, false},
        {"AC with percent unknown", sample(true, std::nullopt), true, 15, false, false},
        {"percent unknown keeps not blocked", sample(false, std::nullopt), true, 15, false, false},
        {"percent unknown keeps blocked", sample(false, std::nullopt), true, 15, true, true},
        {"one above the cutoff", sample(false, 16), true, 15, false, false},
        {"at the cutoff", sample(false, 15), true, 15, false, true},
        {"below the cutoff", sample(false, 3), true, 15, false, true},
        {"blocked, within the margin", sample(false, 20), true, 15, true, true},
        {"blocked, above the margin", sample(false, 21), true, 15, true, false},
        {"huge cutoff does not overflow", sample(false, 100), true, std::numeric_limits<std::int64_t>::max(), true,
         true},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(BatteryPolicy::blocks(row.snapshot, row.enabled, row.threshold, row.previouslyBlocked), row.blocked)
            << row.name;
    }
}
