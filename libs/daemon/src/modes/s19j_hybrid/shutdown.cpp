// The graceful teardown every ending of the run loop goes through (and a
// bring-up that was stopped): dsPIC voltage off, the PIC heartbeat joined,
// the PSU's watchdog off and its output at the minimum, the PSU heartbeat
// joined. Every step runs even when an earlier one failed.
#include "frame.hpp"

#include <brovand/modes/s19j_hybrid/run_events.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/log.hpp>

#include <mutex>

namespace brovand::s19j_hybrid_mining::detail {

namespace dspic = brovand_asic::dspic;

void graceful_teardown(RunFrame& frame) {
    BROVAND_INFO(TARGET, "=== SHUTDOWN: graceful PSU teardown ===");
    // The heartbeat threads see this and end within one interval.
    frame.cancel().cancel();
    if (frame.i2c && frame.pic_identified) {
        dspic::DspicHandle handle =
            dspic::DspicHandle::create(*frame.i2c, frame.hw_clock(), frame.selected_pic_addr, frame.pic_fw);
        auto off = dspic::disable_voltage(handle);
        if (off) {
            run_events::pic_voltage_disabled_before_heartbeat_teardown(frame.selected_pic_addr);
        } else {
            run_events::pic_voltage_disable_failed_during_shutdown(off.error().to_string(), frame.selected_pic_addr);
        }
    }
    if (frame.pic_heartbeat) {
        frame.pic_heartbeat->release();
        frame.pic_heartbeat.reset();
        BROVAND_INFO(TARGET, "PIC heartbeat thread joined");
    }
    if (frame.psu) {
        std::lock_guard lock(frame.psu->mutex);
        const std::uint8_t off[] = {0x00};
        if (auto wd = frame.psu->psu.tx_once(0x81, off); wd) {
            run_events::psu_watchdog_disabled();
        } else {
            run_events::psu_watchdog_disable_failed(wd.error().to_string());
        }
        if (auto vmin = frame.psu->psu.set_voltage_min(); vmin) {
            run_events::psu_output_ramped_minimum();
        } else {
            run_events::psu_set_voltage_min_failed(vmin.error().to_string());
        }
    }
    if (frame.psu_heartbeat) {
        frame.psu_heartbeat->release();
        frame.psu_heartbeat.reset();
        BROVAND_INFO(TARGET, "PSU heartbeat thread joined");
    }
    BROVAND_INFO(TARGET, "=== SHUTDOWN COMPLETE ===");
}

}  // namespace brovand::s19j_hybrid_mining::detail
