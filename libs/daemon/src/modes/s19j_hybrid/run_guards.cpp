#include <brovand/modes/s19j_hybrid/run_guards.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include <brovand/modes/s19j_hybrid/control.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/board_control.hpp>
#include <brovand_hal/uio.hpp>

namespace blog = brovand_common::log;
namespace dspic = brovand_asic::dspic;

namespace brovand::s19j_hybrid_mining {

namespace {
constexpr std::uint16_t RAIL_FLOOR_MV = 11500;

using brovand_common::hex2;
}  // namespace

std::uint64_t mid_run_stall_default_s(std::uint64_t n) {
    if (n == 0) return 0;
    const std::uint64_t doubled = n > std::numeric_limits<std::uint64_t>::max() / 2
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : 2 * n;
    return doubled <= 300 ? 300 : doubled;
}

std::optional<brovand_common::clock::Instant> stall_counted_from(
    std::optional<brovand_common::clock::Instant> last_nonce_at,
    std::optional<brovand_common::clock::Instant> work_resumed_at) {
    if (!last_nonce_at) return std::nullopt;
    if (work_resumed_at && *work_resumed_at > *last_nonce_at) return work_resumed_at;
    return last_nonce_at;
}

StallGuards arm_stall_guards(std::uint64_t n, bool dual) {
    StallGuards g;
    if (n != 0) {
        g.no_nonce_s = n;
        if (dual) {
            BROVAND_INFO(TARGET,
                         "AM2 dual-chain no-nonce fail-closed guard armed (trips only if NEITHER chain produces a nonce)",
                         blog::field("timeout_s", n));
        } else {
            BROVAND_INFO(TARGET, "AM2 serial-dispatch no-nonce fail-closed guard armed", blog::field("timeout_s", n));
        }
    } else if (dual) {
        BROVAND_WARN(TARGET, "AM2 dual-chain no-nonce fail-closed guard disabled by config");
    } else {
        BROVAND_WARN(TARGET, "AM2 serial-dispatch no-nonce fail-closed guard disabled by config");
    }
    const std::uint64_t m = env_u64_or_default("BROVA_AM2_MID_RUN_NONCE_STALL_TIMEOUT_S", mid_run_stall_default_s(n));
    if (m != 0) {
        g.mid_run_s = m;
        if (dual) {
            BROVAND_INFO(TARGET,
                         "AM2 dual-chain mid-run nonce-stall fail-closed guard armed (trips only if NEITHER chain stays "
                         "active)",
                         blog::field("timeout_s", m));
        } else {
            BROVAND_INFO(TARGET, "AM2 serial-dispatch mid-run nonce-stall fail-closed guard armed",
                         blog::field("timeout_s", m));
        }
    } else if (dual) {
        BROVAND_INFO(TARGET, "AM2 dual-chain mid-run nonce-stall guard disabled");
    } else {
        BROVAND_INFO(TARGET, "AM2 serial-dispatch mid-run nonce-stall guard disabled");
    }
    return g;
}

std::optional<ThrottleStep> throttle_step(std::uint16_t recorded_mhz, std::uint16_t configured_mhz, float temp_c,
                                          float hot_temp_c) {
    const std::uint16_t from = recorded_mhz != 0 ? recorded_mhz : configured_mhz;
    if (from <= 400 || !std::isfinite(temp_c) || temp_c < hot_temp_c) return std::nullopt;
    const int target = static_cast<int>(from) - 25;
    return ThrottleStep{from, static_cast<std::uint16_t>(target <= 400 ? 400 : target)};
}

brovand_hal::Pause hw_pause(const brovand_hal::HwEnv& env) {
    std::shared_ptr<brovand_hal::HwClock> clock = env.clock;
    return [clock](std::chrono::milliseconds d) { clock->sleep(d); };
}

bool short_teardown_selected() {
    const auto v = brovand_common::env::var("BROVA_AM2_SAFE_TEARDOWN");
    if (!v) return false;
    static constexpr std::array<std::string_view, 7> OFF{"0", "no", "NO", "off", "OFF", "false", "FALSE"};
    for (const auto o : OFF)
        if (*v == o) return true;
    return false;
}

void run_serial_teardown(const brovand_hal::HwEnv& env, const TeardownTarget& t) {
    const bool pic = t.dspic.has_value() && t.dspic_fw.has_value();
    const auto handle = [&] { return dspic::DspicHandle::create(*t.dspic, env.clock, t.dspic_addr, t.dspic_fw); };
    if (short_teardown_selected()) {
        if (pic) {
            auto h = handle();
            if (auto r = dspic::disable_voltage(h); r) {
                BROVAND_INFO(TARGET, "AM2 serial-dispatch: PIC voltage disabled on teardown",
                             blog::text("addr", hex2(t.dspic_addr)));
            } else {
                BROVAND_WARN(TARGET, "AM2 serial-dispatch: PIC voltage disable failed on teardown",
                             blog::display("error", r.error()), blog::text("addr", hex2(t.dspic_addr)));
            }
        }
        return;
    }
    BROVAND_INFO(TARGET, "Phase 3A: am2 safe-teardown sequence starting",
                 blog::text("reason", "serial-dispatch-clean-stop"));
    if (pic) {
        auto h = handle();
        if (auto r = dspic::set_voltage(h, RAIL_FLOOR_MV); r) {
            BROVAND_INFO(TARGET, "teardown step 1/5: walked chip rail to 11500 mV floor",
                         blog::text("addr", hex2(t.dspic_addr)));
        } else {
            BROVAND_WARN(TARGET,
                         "teardown step 1/5: set_voltage(11500) failed; chips will see a sharp drop instead of a walk",
                         blog::display("error", r.error()), blog::text("addr", hex2(t.dspic_addr)));
        }
        env.clock->sleep(std::chrono::milliseconds(200));
    } else {
        BROVAND_WARN(TARGET, "teardown step 1/5: no PIC service available — skipping voltage walk");
    }
    {
        auto board = brovand_hal::uio::UioDevice::open(env, board_control_uio(env.root));
        if (!board) {
            BROVAND_WARN(TARGET, "teardown step 3/5: BoardControl::open(uio17) failed — chain caps may not drain",
                         blog::display("error", board.error()));
        } else {
            for (std::uint8_t slot = 0; slot < 4; ++slot) {
                if (auto r = brovand_hal::board_control::pulse_hashboard_reset(env, slot); r) {
                    BROVAND_INFO(TARGET, "teardown step 3/5: HBx_RESET pulse on slot {}", slot,
                                 blog::field("slot", slot));
                } else {
                    BROVAND_WARN(TARGET, "teardown step 3/5: HBx_RESET pulse failed on slot {} (slot may be unpopulated)",
                                 slot, blog::display("error", r.error()), blog::field("slot", slot));
                }
                env.clock->sleep(std::chrono::milliseconds(50));
            }
        }
    }
    BROVAND_INFO(TARGET, "teardown step 4/5: 1500 ms rail-decay window starting");
    env.clock->sleep(std::chrono::milliseconds(1500));
    if (pic) {
        auto h = handle();
        if (auto r = dspic::disable_voltage(h); r) {
            BROVAND_INFO(TARGET, "teardown step 5/5: PIC voltage disabled", blog::text("addr", hex2(t.dspic_addr)));
        } else {
            BROVAND_WARN(TARGET, "teardown step 5/5: PIC disable_voltage failed; rail is already at floor + caps drained",
                         blog::display("error", r.error()), blog::text("addr", hex2(t.dspic_addr)));
        }
    }
    BROVAND_INFO(TARGET, "Phase 3A: am2 safe-teardown sequence complete");
}

}  // namespace brovand::s19j_hybrid_mining
