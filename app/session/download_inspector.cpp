#include "session/download_inspector.h"

#include <QCoro/QCoroFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/resource.h>
#include <utility>
#include <sys/syscall.h>
#include <unistd.h>

namespace nocturo::DownloadInspector {

namespace {

// Looks of their own: a look stuck on a slow file system does not hold up the next one.
constexpr int inspectionThreads = 4;
// The nice value of utility work, the same the serial queues give it.
constexpr int utilityNice = 5;

// Never destroyed: destroying a pool waits for its looks, and a look stuck on an unresponsive
// file system must not hold up the application's exit.
QThreadPool &inspectionPool() {
    static QThreadPool *pool = [] {
        auto *created = new QThreadPool();
        created->setObjectName(QStringLiteral("Nocturo.download-inspection"));
        created->setMaxThreadCount(inspectionThreads);
        return created;
    }();
    return *pool;
}

// Linux honours QThread priorities only under real-time policies; the per-thread nice value is
// what lowers an ordinary thread's share. The pool's threads do nothing else, so it stays set.
void lowerToUtilityPriority() {
    thread_local bool lowered = false;
    if (lowered) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), utilityNice);
    lowered = true;
}

QString pathOf(const QUrl &target) {
    return target.isLocalFile() ? target.toLocalFile() : target.path();
}

}  // namespace

QCoro::Task<DownloadObservation> observe(QUrl target) {
    const QString path = pathOf(target);
    // A named local: GCC 12 destroys a capturing lambda temporary twice inside a co_await.
    auto look = [path] {
        lowerToUtilityPriority();
        return inspect(path);
    };
    co_return co_await QtConcurrent::run(&inspectionPool(), std::move(look));
}

}  // namespace nocturo::DownloadInspector
