#include "support/serial_queue.h"

#include <QMetaObject>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nocturo {

namespace {

int niceFor(SerialQueue::Priority priority) {
    switch (priority) {
    case SerialQueue::Priority::userInitiated: return 0;
    case SerialQueue::Priority::utility: return 5;
    case SerialQueue::Priority::background: return 10;
    }
    return 0;
}

}  // namespace

void postTo(QObject *target, std::function<void()> fn) {
    QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
}

SerialQueue::SerialQueue(const QString &label, Priority priority)
    : m_label(label), m_thread(new QThread()), m_context(new QObject()) {
    m_thread->setObjectName(label);
    m_context->moveToThread(m_thread);
    m_thread->start();
    // Linux applies QThread priorities only under real-time policies; a per-thread nice value is
    // what actually lowers the worker's share under ordinary scheduling.
    if (const int nice = niceFor(priority); nice != 0) {
        post([nice] { setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice); });
    }
}

SerialQueue::~SerialQueue() {
    // Queued after everything else, so every item already posted still runs before the stop.
    QThread *thread = m_thread;
    QObject *context = m_context;
    post([thread, context] {
        delete context;
        thread->quit();
    });
    m_thread->wait();
    delete m_thread;
}

void SerialQueue::post(std::function<void()> fn) const {
    postTo(m_context, std::move(fn));
}

}  // namespace nocturo
