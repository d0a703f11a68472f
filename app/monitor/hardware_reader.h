#pragma once

#include "monitor/cpu_tick_sampling.h"
#include "monitor/hardware_reading.h"
#include "monitor/power_source_reading.h"
#include "monitor/wifi_interface_reading.h"
#include "support/serial_queue.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace nocturo {

// Takes the readings that need the power, processor and Wi-Fi services. Every read runs on the
// reader's own worker thread, one at a time, and the awaiting caller resumes on its own thread.
class HardwareReader {
public:
    HardwareReader();  // the machine's own services
    HardwareReader(std::unique_ptr<PowerSourceReading> powerSources, std::unique_ptr<CPUTickSampling> cpuTicks,
                   std::unique_ptr<WiFiInterfaceReading> wifi);
    ~HardwareReader();

    HardwareReader(const HardwareReader &) = delete;
    HardwareReader &operator=(const HardwareReader &) = delete;

    QCoro::Task<HardwareReading> read(bool wifiAuthorized);

private:
    HardwareReading readNow(bool wifiAuthorized);

    std::unique_ptr<PowerSourceReading> m_powerSources;
    std::unique_ptr<CPUTickSampling> m_cpuTicks;
    std::unique_ptr<WiFiInterfaceReading> m_wifi;
    std::optional<CPUTicks> m_previousTicks;  // touched only on the queue
    // Declared last so it is destroyed first: a read still queued then runs while the
    // services above are alive.
    SerialQueue m_queue;
};

}  // namespace nocturo
