#pragma once
// What a bring-up has switched on so far, counted from its traces: the
// supply enables it logged and the times it drove PWR_CONTROL (gpio907)
// high. A test that stops a bring-up takes both at the stop and holds the
// rest of the run to them.

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>

#include <cstddef>

namespace brovand::test {

// Supply enables the run logged (the line follows the write).
inline std::size_t supply_enables(const brovand_common::sim::CaptureSubscriber& logs) {
    std::size_t n = 0;
    for (const auto& e : logs.events()) n += e.message.starts_with("PSU: Enable");
    return n;
}

// Writes of "1..." to PWR_CONTROL's value.
inline std::size_t pwr_control_asserts(const brovand_hal::sim::FakeSysfs& sysfs) {
    std::size_t n = 0;
    for (const auto& w : sysfs.writes_under("/sys/class/gpio/gpio907/value")) n += w.bytes.starts_with('1');
    return n;
}

}  // namespace brovand::test
