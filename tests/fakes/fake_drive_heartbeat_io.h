/*
 * Simulates mounted volumes and their heartbeat files in memory. The IO and each file it creates
 * share one state object, and their work ends up there under a single mutex, so a test thread can
 * change volumes or failures and read counts while a worker runs. A listing hands out the
 * configured volumes, creating a file adds a record to the state, and later pulses and the close
 * are counted on that same record.
 */
#pragma once

#include "drives/drive_heartbeat_io.h"
#include "drives/heartbeat_error.h"

#include <QString>
#include <QThread>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace nocturo::test {

// What one fake heartbeat file went through.
struct FakeHeartbeatFileRecord {
    QString path;
    int pulses = 0;
    int closes = 0;
};

// The state behind a FakeDriveHeartbeatIO. The IO itself is owned by the code under test (and
// used from its worker thread), so tests keep this and read it under its lock.
class FakeDriveHeartbeatState {
public:
    void setVolumes(std::vector<AwakeVolume> volumes) {
        std::lock_guard guard(m_lock);
        m_volumes = std::move(volumes);
    }
    // Passing nullopt clears the failure for that path, and a second error replaces the first.
    void failCreate(const QString &path, std::optional<HeartbeatError> error) {
        std::lock_guard guard(m_lock);
        if (error) m_createFailures.insert_or_assign(path, *error);
        else m_createFailures.erase(path);
    }
    // Every pulse of a file on `path`, present or future, fails with `error` while it is set.
    void failPulse(const QString &path, std::optional<HeartbeatError> error) {
        std::lock_guard guard(m_lock);
        if (error) m_pulseFailures.insert_or_assign(path, *error);
        else m_pulseFailures.erase(path);
    }
    // Runs at the start of every listing, outside the lock (a test blocks the worker with it).
    void setBeforeListing(std::function<void()> hook) {
        std::lock_guard guard(m_lock);
        m_beforeListing = std::move(hook);
    }

    std::vector<FakeHeartbeatFileRecord> files() const {
        std::lock_guard guard(m_lock);
        std::vector<FakeHeartbeatFileRecord> copy;
        // Records are copied by value, so the caller can read them after the lock is gone while
        // the worker goes on counting on the originals.
        for (const auto &record : m_files) copy.push_back(*record);
        return copy;
    }
    // Files not closed yet.
    std::vector<FakeHeartbeatFileRecord> openFiles() const {
        // No lock is taken here because files() takes it, and locking this non-recursive mutex
        // twice on one thread would deadlock.
        std::vector<FakeHeartbeatFileRecord> open;
        for (const auto &record : files()) {
            if (record.closes == 0) open.push_back(record);
        }
        return open;
    }
    int totalPulses() const {
        int sum = 0;
        for (const auto &record : files()) sum += record.pulses;
        return sum;
    }
    int listings() const {
        std::lock_guard guard(m_lock);
        return m_listings;
    }
    QString lastListingThread() const {
        std::lock_guard guard(m_lock);
        return m_lastListingThread;
    }

    std::vector<AwakeVolume> list() {
        std::function<void()> hook;
        {
            std::lock_guard guard(m_lock);
            // The hook is copied under the lock but called after this scope ends. Called while
            // locked, a blocking hook would stall the test's own calls, and a hook that uses this
            // state would deadlock.
            hook = m_beforeListing;
        }
        if (hook) hook();
        std::lock_guard guard(m_lock);
        // Counted only once the hook has returned, so a listing still held in it does not show in
        // listings(). Volumes set meanwhile are the ones this listing returns.
        ++m_listings;
        m_lastListingThread = QThread::currentThread()->objectName();
        return m_volumes;
    }

    std::shared_ptr<FakeHeartbeatFileRecord> create(const AwakeVolume &volume) {
        std::lock_guard guard(m_lock);
        // Throwing before the record is made means a failed creation leaves nothing in files().
        if (const auto failure = m_createFailures.find(volume.path); failure != m_createFailures.end())
            throw failure->second;
        auto record = std::make_shared<FakeHeartbeatFileRecord>();
        record->path = volume.path;
        m_files.push_back(record);
        return record;
    }

    void pulse(FakeHeartbeatFileRecord &record) {
        std::lock_guard guard(m_lock);
        // The throw comes before the increment, so only successful pulses count: two attempts with
        // one failing leave pulses at 1.
        if (const auto failure = m_pulseFailures.find(record.path); failure != m_pulseFailures.end())
            throw failure->second;
        ++record.pulses;
    }

    void close(FakeHeartbeatFileRecord &record) {
        std::lock_guard guard(m_lock);
        ++record.closes;
    }

private:
    mutable std::mutex m_lock;
    std::vector<AwakeVolume> m_volumes;
    std::map<QString, HeartbeatError> m_createFailures;
    std::map<QString, HeartbeatError> m_pulseFailures;
    // Records are never removed: a closed file stays listed with closes at 1, and creating twice
    // on one path gives two records.
    std::vector<std::shared_ptr<FakeHeartbeatFileRecord>> m_files;
    std::function<void()> m_beforeListing;
    int m_listings = 0;
    QString m_lastListingThread;
};

class FakeDriveHeartbeatFile final : public DriveHeartbeatFile {
public:
    FakeDriveHeartbeatFile(std::shared_ptr<FakeDriveHeartbeatState> state, std::shared_ptr<FakeHeartbeatFileRecord> record)
        : m_state(std::move(state)), m_record(std::move(record)) {}
    // Destruction closes a file that is still open. After an explicit close m_closed makes this a
    // no-op, so closes stays at 1.
    ~FakeDriveHeartbeatFile() override { closeAndRemove(); }

    void pulse() override {
        // A pulse after closing fails here and never reaches the state, so it is not counted.
        if (m_closed) throw HeartbeatError::changedVolume();
        m_state->pulse(*m_record);
    }
    void closeAndRemove() noexcept override {
        if (m_closed) return;
        m_closed = true;
        m_state->close(*m_record);
    }

private:
    std::shared_ptr<FakeDriveHeartbeatState> m_state;
    std::shared_ptr<FakeHeartbeatFileRecord> m_record;
    bool m_closed = false;
};

class FakeDriveHeartbeatIO final : public DriveHeartbeatIO {
public:
    explicit FakeDriveHeartbeatIO(std::shared_ptr<FakeDriveHeartbeatState> state) : m_state(std::move(state)) {}

    std::vector<AwakeVolume> mountedVolumes() override { return m_state->list(); }
    std::unique_ptr<DriveHeartbeatFile> createFile(const AwakeVolume &volume) override {
        // When create() throws, no file object is built and the error goes straight to the caller.
        return std::make_unique<FakeDriveHeartbeatFile>(m_state, m_state->create(volume));
    }

private:
    std::shared_ptr<FakeDriveHeartbeatState> m_state;
};

// Volumes built with the defaults share device 40 and root inode 2, so pass other values where a
// test must tell them apart by these.
inline AwakeVolume fakeVolume(const QString &path, const QString &name, const QString &identifier,
                              std::uint64_t device = 40, std::uint64_t rootInode = 2) {
    return AwakeVolume{path, name, identifier, device, rootInode};
}

}  // namespace nocturo::test
