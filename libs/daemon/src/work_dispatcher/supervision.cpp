/*
 * Keeps watch over a running dispatcher: puts it to sleep and wakes it for curtailment, raises
 * alarms when nonces stop or fail to appear, and polls board temperatures. The caller owns the
 * state, such as curtailed, stall_alarm and the rotor, and passes it in by reference, so a lasting
 * condition is acted on once. Temperature samples travel through shared cells as float bits,
 * beside a stamp in seconds since the daemon started. A sample is judged by that stamp before it
 * is shown.
 */
#include <brovand/work_dispatcher/supervision.hpp>

#include "runtime/unix_time.hpp"

#include <brovand/work_dispatcher/job_intake.hpp>

#include <brovand_asic/drivers/driver.hpp>
#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;

namespace brovand::work_dispatcher {

namespace {

constexpr std::string_view TARGET = "brovand::work_dispatcher";
// Board and wall watts of the low-power snapshot.
constexpr double ASLEEP_WATTS = 25.0;
constexpr double BTU_PER_WATT_HOUR = 3.412;

bool rx_has_data(const DispatchChain& chain) {
    return (chain.fpga.work_rx().read32(fc::WORK_RX_STAT_REG) & fc::STAT_RX_EMPTY) == 0;
}

bool tx_full(const DispatchChain& chain) {
    return (chain.fpga.work_tx().read32(fc::WORK_TX_STAT_REG) & fc::STAT_TX_FULL) != 0;
}

}  // namespace

bool parse_read_all_chains_per_tick(const std::optional<std::string>& value) {
    if (!value) return false;
    if (*value == "1") return true;
    return brovand_common::ascii_case::equals_ignoring_case(*value, "true");
}

bool read_all_chains_per_tick_from_env() {
    return parse_read_all_chains_per_tick(brovand_common::env::var(READ_ALL_CHAINS_PER_TICK_ENV));
}

// ---- curtailment ---------------------------------------------------------------------

CurtailmentChange curtailment_step(bool flag, bool& curtailed, CurtailmentTick tick, CurtailmentContext& ctx) {
    // Flag and stored state agree, so FIFOs, ring and tracker stay untouched. The steps below run
    // once per change, however many ticks call this.
    if (flag && curtailed) return CurtailmentChange::Asleep;
    if (!flag && !curtailed) return CurtailmentChange::Running;

    if (flag) {
        if (tick == CurtailmentTick::Dispatch)
            BROVAND_INFO(TARGET, "Curtailment sleep active — pausing work dispatch and flushing FPGA FIFOs");
        else
            BROVAND_INFO(TARGET, "Curtailment sleep active — publishing low-power dispatcher snapshot");
        // Once the records are gone, a late nonce from before the sleep no longer finds its work
        // in the ring, and next_work_id sees free slots on waking.
        ctx.ring.clear();
        flush_active_chains(ctx.chains);
        for (const SharedCell& cell : ctx.board_temperature_cells)
            if (cell) cell->store(0);
        // A stamp of 0 means no sample to board_sample_stale, so the temperatures vanish at once
        // instead of lingering until they age out.
        for (const SharedCell& cell : ctx.board_temperature_times)
            if (cell) cell->store(0);
        // The chain count is read from the old tracker before the assignment replaces it, so the
        // fresh one covers as many chains and starts at ctx.now.
        ctx.tracker = HashrateTracker(ctx.tracker.chain_hashrate().size(), ctx.now);
        curtailed = true;
        return CurtailmentChange::Slept;
    }

    if (tick == CurtailmentTick::Dispatch)
        BROVAND_INFO(TARGET, "Curtailment wake complete — resuming work dispatch");
    else
        BROVAND_INFO(TARGET, "Curtailment wake detected — resetting hashrate tracker for clean resume");
    flush_active_chains(ctx.chains);
    ctx.tracker = HashrateTracker(ctx.tracker.chain_hashrate().size(), ctx.now);
    curtailed = false;
    return CurtailmentChange::Woke;
}

// Nothing is measured here: board and wall both take the fixed 25 W, or 85.3 BTU per hour. A cap
// of 100 W gives headroom 75, overage 0 and utilization 25 percent; a cap of 20 W gives 0, 5 and
// 125 percent. Without a cap those fields keep their defaults.
brovand_api_types::dispatcher::DispatcherSnapshot low_power_snapshot(std::optional<std::uint32_t> cap_watts,
                                                                     std::size_t active_chains,
                                                                     brovand_common::clock::SystemTime wall_now) {
    brovand_api_types::dispatcher::DispatcherSnapshot s;
    s.board_watts = ASLEEP_WATTS;
    s.wall_watts = ASLEEP_WATTS;
    s.efficiency_jth = 0.0;
    s.btu_per_hour = ASLEEP_WATTS * BTU_PER_WATT_HOUR;
    s.chain_power_w.assign(active_chains, 0.0);
    s.source = std::string(STANDBY_POWER_SOURCE);
    s.warming_up = true;
    s.updated_at_ms = unix_ms(wall_now);
    if (cap_watts) {
        const double cap = *cap_watts;
        s.cap_watts = *cap_watts;
        s.headroom_watts = std::max(cap - ASLEEP_WATTS, 0.0);
        s.overage_watts = std::max(ASLEEP_WATTS - cap, 0.0);
        // A cap of 0 would divide by zero, so it reports 0 percent while the overage shows the
        // full 25 W.
        s.utilization_pct = cap == 0.0 ? 0.0 : ASLEEP_WATTS / cap * 100.0;
        s.throttling = false;
    }
    return s;
}

// ---- nonce stall --------------------------------------------------------------------

StallChange nonce_stall_check(bool& stall_alarm, std::optional<Instant> last_nonce_at, Instant now,
                              std::uint64_t nonces_received, std::span<const DispatchChain> chains) {
    // Before the first nonce there is no flow that could stall; zero_nonce_checks covers that
    // time.
    if (!last_nonce_at) return StallChange::None;
    const std::uint64_t s = whole_seconds_since(*last_nonce_at, now);

    // Raising and clearing have separate limits, and in between the alarm keeps its state. Because
    // the flag is set here, a lasting stall dumps the registers once and not on each call.
    if (s >= static_cast<std::uint64_t>(STALL_ALARM_AFTER.count()) && !stall_alarm) {
        stall_alarm = true;
        BROVAND_ERROR(TARGET, "NONCE STALL: {} nonces received previously, none for {}s. Dumping per-chain FPGA state.",
                      nonces_received, s, blog::field("total_nonces", nonces_received), blog::field("stall_secs", s));
        for (const DispatchChain& chain : chains) {
            if (!chain.active) continue;
            const auto& common = chain.fpga.common();
            BROVAND_ERROR(TARGET, "  DIAG ch{}: CTRL=0x{:08X} WORK_TIME=0x{:08X} BAUD=0x{:08X} ERR_CNT={} RX_DATA={}",
                          chain.chain_id, chain.fpga.read_ctrl(), common.read32(fc::WORK_TIME),
                          common.read32(fc::BAUD_REG), common.read32(fc::ERR_COUNTER), rx_has_data(chain),
                          blog::field("chain_id", chain.chain_id));
        }
        return StallChange::Raised;
    }
    if (s < static_cast<std::uint64_t>(STALL_CLEAR_BELOW.count()) && stall_alarm) {
        stall_alarm = false;
        BROVAND_INFO(TARGET, "Nonce stall detector cleared; local nonce flow observed, share proof pending");
        return StallChange::Cleared;
    }
    return StallChange::None;
}

// ---- board temperatures ---------------------------------------------------------------

std::uint64_t whole_seconds_since(Instant start, Instant now) {
    // A negative duration would turn into a huge unsigned number, so it counts as 0. Fractions are
    // cut: 2.9 s gives 2.
    if (now <= start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

// Both arguments must count seconds from the same start. A stamp ahead of now_s has age 0. A
// sample stamped 100 is still fresh at 130 and stale at 131.
bool board_sample_stale(std::uint32_t stamp, std::uint64_t now_s) {
    if (stamp == 0) return true;
    const std::uint64_t age = now_s > stamp ? now_s - stamp : 0;
    return age >= 31;
}

std::optional<float> shown_temperature(std::optional<float> current, std::uint32_t stamp, std::uint64_t now_s) {
    if (board_sample_stale(stamp, now_s)) return std::nullopt;
    return current;
}

// Reads one active chain per call in turn, or all of them when read_all_chains_per_tick is set,
// and returns the readings that succeeded in this call. The early returns leave the rotor alone,
// so a pause does not cost a chain its turn.
std::vector<TemperatureReading> poll_board_temperatures(std::uint32_t& rotor, const TemperaturePoll& poll) {
    std::vector<TemperatureReading> readings;
    if (poll.driver == nullptr || poll.skip_board_temperature || poll.hardware_pause.load()) return readings;

    std::vector<std::size_t> active;
    for (std::size_t i = 0; i < poll.chains.size(); ++i)
        if (poll.chains[i].active) active.push_back(i);
    if (active.empty()) return readings;

    std::vector<std::size_t> due;
    if (poll.read_all_chains_per_tick) {
        due = active;
    } else {
        // The rotor counts turns, not positions: with active positions 0 and 2, rotor 5 gives 5 %
        // 2 = 1, which is position 2. It moves on even if the read then fails, so one bad sensor
        // cannot hold up the others.
        due.push_back(active[rotor % active.size()]);
        ++rotor;
    }

    // At least 1, because a sample from the first second would otherwise carry the stamp 0 that
    // stands for no sample.
    const std::uint64_t since_start = std::max<std::uint64_t>(whole_seconds_since(poll.daemon_start, poll.now), 1);
    const auto stamp = static_cast<std::uint32_t>(std::min<std::uint64_t>(since_start, UINT32_MAX));
    for (const std::size_t pos : due) {
        // The pause may be set while the loop runs, so it is tested before each read; readings
        // already taken are still returned.
        if (poll.hardware_pause.load()) break;
        const DispatchChain& chain = poll.chains[pos];
        const std::optional<float> t = poll.driver->read_board_temperature(chain.fpga);
        if (!t) {
            BROVAND_DEBUG(TARGET, "Board temperature read failed — preserving last good sample until stale timeout",
                          blog::field("chain_id", chain.chain_id));
            // Cell and stamp stay as they were, so the old value keeps ageing from the time it was
            // really read.
            continue;
        }
        if (pos < poll.board_temperature_cells.size() && pos < poll.board_temperature_times.size()) {
            // The cell holds an integer, so the float goes in as its bits. It is written before
            // its stamp, so that a new stamp does not appear ahead of its value.
            if (const auto& cell = poll.board_temperature_cells[pos]) cell->store(std::bit_cast<std::uint32_t>(*t));
            if (const auto& cell = poll.board_temperature_times[pos]) cell->store(stamp);
        }
        if (poll.stats != nullptr && chain.active_index) poll.stats->set_board_temp(*chain.active_index, *t);
        readings.push_back({pos, *t});
    }
    return readings;
}

// ---- zero nonces ----------------------------------------------------------------------

std::string fifo_state_text(std::span<const DispatchChain> chains) {
    std::string out;
    for (const DispatchChain& chain : chains) {
        if (!chain.active) continue;
        if (!out.empty()) out += ", ";
        fmt::format_to(std::back_inserter(out), "ch{}: RX_DATA={}, TX_FULL={}", chain.chain_id,
                       rx_has_data(chain) ? "YES" : "no", tx_full(chain) ? "YES" : "no");
    }
    return out;
}

// Covers the time before any nonce has come back. The warning is logged on each call that passes
// the first test, so the caller's pace sets how often it appears. The alarm is logged once while
// zero_nonce_alarm stays set, and that call logs the warning too but reports Alarmed.
ZeroNonceChange zero_nonce_checks(bool& zero_nonce_alarm, const ZeroNonceCheck& check) {
    if (!check.has_job || check.work_dispatched == 0 || check.nonces_received != 0) return ZeroNonceChange::None;
    const std::uint64_t e = whole_seconds_since(check.mining_start, check.now);

    ZeroNonceChange change = ZeroNonceChange::Warned;
    if (!zero_nonce_alarm && e >= static_cast<std::uint64_t>(ZERO_NONCE_ALARM_AFTER.count())) {
        BROVAND_ERROR(TARGET,
                      "ZERO NONCE ALARM: {} work items dispatched over {}s with 0 nonces back. Something is "
                      "fundamentally wrong. Check: (1) PIC voltage actually enabled? (2) gate_block cleared? (3) FPGA "
                      "UART not in BREAK state? (4) ASICs powered?",
                      check.work_dispatched, e, blog::field("work_dispatched", check.work_dispatched),
                      blog::field("elapsed_s", e));
        zero_nonce_alarm = true;
        change = ZeroNonceChange::Alarmed;
    }
    BROVAND_WARN(TARGET,
                 "NO NONCES after {}s — {} work items dispatched, 0 nonces back. FIFO state: [{}]. If this persists "
                 ">30s, check: (1) register writes reaching ASICs? (2) baud mismatch? (3) voltage on? (4) hash board "
                 "connected?",
                 e, check.work_dispatched, fifo_state_text(check.chains),
                 blog::field("work_dispatched", check.work_dispatched),
                 blog::field("nonces_received", check.nonces_received), blog::field("elapsed_s", e));
    return change;
}

}  // namespace brovand::work_dispatcher
