#include "monitor/proc_stat_cpu_ticks.h"

#include "monitor/kernel_files.h"

#include <array>
#include <cstdint>

namespace nocturo {

ProcStatCPUTicks::ProcStatCPUTicks(QString procRoot) : m_path(std::move(procRoot) + QStringLiteral("/stat")) {}

std::optional<CPUTicks> ProcStatCPUTicks::sample() {
    const auto data = kernelfiles::read(m_path, 4096);
    if (!data || !data->startsWith("cpu ")) return std::nullopt;
    const qsizetype end = data->indexOf('\n');
    const QList<QByteArray> fields = data->left(end < 0 ? data->size() : end).simplified().split(' ');

    // user nice system idle iowait irq softirq steal guest guest_nice; older kernels stop early.
    std::array<std::uint64_t, 8> value{};
    const qsizetype count = fields.size() - 1;
    if (count < 4) return std::nullopt;
    for (qsizetype i = 0; i < std::min<qsizetype>(count, qsizetype(value.size())); ++i) {
        bool ok = false;
        value[static_cast<size_t>(i)] = fields[i + 1].toULongLong(&ok);
        if (!ok) return std::nullopt;
    }
    // proc(5): the iowait count is not reliable and can go down. Folded into idle as it is, a step
    // down would read as the idle counter wrapping around, that is as an idle processor, so a
    // counter's decrease adds nothing and the folded counters only grow.
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!m_lastRead)
            m_grown[i] = value[i];
        else if (value[i] > (*m_lastRead)[i])
            m_grown[i] += value[i] - (*m_lastRead)[i];
    }
    m_lastRead = value;
    const auto [user, nice, system, idle, iowait, irq, softirq, steal] = m_grown;
    // Guest time is already inside user and nice. Waiting for I/O is idle time; interrupts and
    // time taken by the hypervisor kept the processor from idling, so they count as system.
    // Truncating to 32 bits keeps the counters in the width the usage rule wraps around in.
    return CPUTicks{
        .user = static_cast<std::uint32_t>(user),
        .system = static_cast<std::uint32_t>(system + irq + softirq + steal),
        .idle = static_cast<std::uint32_t>(idle + iowait),
        .nice = static_cast<std::uint32_t>(nice),
    };
}

}  // namespace nocturo
