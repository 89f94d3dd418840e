// The PIC heartbeat of a native run: started right after the chip rail is
// enabled (Phase 3d), then the post-enable settle, and the check before the
// pool that it is still there (Phase 9b).
#include "frame.hpp"

#include <brovand/modes/s19j_hybrid/dspic.hpp>
#include <brovand/modes/s19j_hybrid/enable_events.hpp>
#include <brovand/modes/s19j_hybrid/run_events.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/misc.hpp>

#include <algorithm>
#include <chrono>

namespace brovand::s19j_hybrid_mining::detail {

Status start_pic_heartbeat(RunFrame& frame) {
    enable_events::phase_3d_starting_pic_heartbeat_thread_moved_before_chain(frame.t_ms());
    if (!frame.i2c) return brovand_common::fail("AM2 I2C service missing for PIC heartbeat");
    std::vector<std::uint8_t> extra;
    if (env_flag("BROVA_AM2_HEARTBEAT_ALL_ACTIVE_PICS")) {
        // Only the dsPIC of the UART actually used: the others carry no chain.
        extra = brovand_common::misc::extra_heartbeat_chain_ids(frame.selected_pic_addr,
                                                         frame.effective_chain_dspic_addr.has_value(),
                                                         frame.effective_chain_dspic_addr.value_or(0));
        enable_events::phase_3d_brova_am2_heartbeat_all_active_pics_heartbeating(frame.t_ms(), frame.selected_pic_addr,
                                                                                extra);
    }
    // A controller whose rail this run switched on cuts that rail and drops to
    // its boot loader once its watchdog goes unfed: mid-run its board would
    // lose power and its sensors, whatever the switch says.
    for (const std::uint8_t addr : frame.other_powered_dspic_addrs) {
        if (addr != frame.selected_pic_addr && std::find(extra.begin(), extra.end(), addr) == extra.end()) {
            extra.push_back(addr);
        }
    }
    const std::optional<std::uint8_t> fw =
        frame.pic_identified ? std::optional<std::uint8_t>(frame.pic_fw) : std::nullopt;
    auto spawned = spawn_pic_heartbeat_thread(*frame.i2c, frame.hw_clock(), frame.selected_pic_addr, fw,
                                              std::move(extra), frame.cancel());
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    frame.pic_heartbeat.reset();
    frame.pic_heartbeat.emplace(std::move(*spawned));
    return Status{};
}

void post_enable_settle(RunFrame& frame) {
    const std::uint64_t settle_ms = std::min<std::uint64_t>(frame.config().mining.am2_post_enable_settle_ms, 10000);
    enable_events::phase_3c_post_enable_settle_window_ms_s9_4(frame.t_ms(), settle_ms);
    // The rail is on: a stop cuts the settle short for the teardown.
    (void)frame.settle(std::chrono::milliseconds(settle_ms));
}

Status check_pic_heartbeat(RunFrame& frame) {
    if (frame.passthrough) {
        run_events::phase_9b_passthrough_mode_skips_brova_os_pic_heartbeat();
        return Status{};
    }
    if (!frame.pic_heartbeat || !frame.pic_heartbeat->running()) {
        return brovand_common::fail("PIC heartbeat was not started before ASIC init");
    }
    run_events::phase_9b_pic_heartbeat_already_running_phase_3d();
    return Status{};
}

}  // namespace brovand::s19j_hybrid_mining::detail
