/*
 * Gathers one combined reading of power, processor load and Wi-Fi name from three replaceable
 * services. read() hands the work to a serial queue, where readNow() asks the services in turn.
 * Processor usage needs two samples, so the last one is kept between reads, and the queue's
 * one-at-a-time order protects it. A service that gives nothing leaves its fields empty without
 * stopping the others.
 */
#include "monitor/hardware_reader.h"

#include "monitor/linux_power_sources.h"
#include "monitor/linux_wifi_interfaces.h"
#include "monitor/proc_stat_cpu_ticks.h"

namespace nocturo {

namespace {

const QString noInterface = QStringLiteral("No Wi-Fi interface is available.");
const QString radioOff = QStringLiteral("Wi-Fi is turned off.");
const QString noNetworkName =
    QStringLiteral("No Wi-Fi network name is available. Check that Wi-Fi is connected.");

}  // namespace

HardwareReader::HardwareReader()
    : HardwareReader(std::make_unique<LinuxPowerSources>(), std::make_unique<ProcStatCPUTicks>(),
                     std::make_unique<LinuxWiFiInterfaces>()) {}

HardwareReader::HardwareReader(std::unique_ptr<PowerSourceReading> powerSources,
                               std::unique_ptr<CPUTickSampling> cpuTicks, std::unique_ptr<WiFiInterfaceReading> wifi)
    : m_powerSources(std::move(powerSources)),
      m_cpuTicks(std::move(cpuTicks)),
      m_wifi(std::move(wifi)),
      m_queue(QStringLiteral("local.vigilum.hardware-reader"), SerialQueue::Priority::utility) {}

HardwareReader::~HardwareReader() = default;

QCoro::Task<HardwareReading> HardwareReader::read(bool wifiAuthorized) {
    // A named local: GCC 12 destroys a capturing lambda temporary twice inside a co_await.
    auto reading = [this, wifiAuthorized] { return readNow(wifiAuthorized); };
    co_return co_await m_queue.run(std::move(reading));
}

HardwareReading HardwareReader::readNow(bool wifiAuthorized) {
    HardwareReading reading;

    // Without an answer both power fields stay absent.
    if (auto info = m_powerSources->copyPowerSourcesInfo()) {
        reading.power = SystemReadings::power(info->descriptions, info->providingType);
    }

    if (auto ticks = m_cpuTicks->sample()) {
        reading.cpuUsage = SystemReadings::cpuUsage(m_previousTicks, *ticks);
        m_previousTicks = *ticks;
    } else {
        // A failed sample drops the baseline, so the next usage is not computed across the gap.
        m_previousTicks.reset();
    }

    // Leaves both the name and the reason absent, which marks Wi-Fi as not examined.
    if (!wifiAuthorized) return reading;
    const QList<WiFiInterface> all = m_wifi->interfaces();
    QList<WiFiInterface> on;
    for (const auto &interface : all) {
        if (interface.powerOn) on.append(interface);
    }
    if (on.isEmpty()) {
        // An empty full list means no hardware; otherwise each interface found has its radio off.
        reading.wifiReason = all.isEmpty() ? noInterface : radioOff;
        return reading;
    }
    // The first powered interface with a non-empty name wins.
    for (const auto &interface : on) {
        auto name = m_wifi->networkName(interface.name);
        if (name && !name->isEmpty()) {
            reading.ssid = std::move(name);
            return reading;
        }
    }
    reading.wifiReason = noNetworkName;
    return reading;
}

}  // namespace nocturo
