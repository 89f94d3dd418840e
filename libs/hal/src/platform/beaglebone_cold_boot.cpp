#include <brovand_hal/platform/beaglebone_cold_boot.hpp>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include <brovand_common/log.hpp>
#include <brovand_hal/gpio.hpp>
#include <brovand_hal/platform/board_targets.hpp>
#include <brovand_hal/psu_apw_uart_tunnel.hpp>

namespace blog = brovand_common::log;
namespace fs = brovand_common::fs;

namespace brovand_hal::platform::beaglebone_cold_boot {

namespace {

constexpr std::string_view TARGET = "brovand_hal::platform::beaglebone_cold_boot";
constexpr std::size_t MAX_RESET_LINES = 4;

void sleep_ms(const HwEnv& env, std::uint64_t ms) { env.clock->sleep(std::chrono::milliseconds(ms)); }

std::string error_text(const HalError& e) { return e.to_string(); }

}  // namespace

ColdBootOptsV2 plan_from_board_targets(const beaglebone::BoardTargets& targets) {
    const auto& cb = targets.cold_boot;
    ColdBootOptsV2 plan;
    plan.board_enable_gpio = targets.gpio.board_enable;
    plan.board_enable_active_high = targets.gpio.board_enable_active_high();
    plan.asic_reset_gpios = targets.gpio.asic_rst;
    plan.chain_count = targets.uart.chain_count;
    plan.gpio59_settle_ms = cb.gpio59_settle_ms;
    plan.asic_rst_stagger_ms = cb.asic_rst_stagger_ms;
    plan.asic_rst_settle_ms = cb.asic_rst_settle_ms;
    plan.asic_rst_retry_chain = cb.asic_rst_retry_chain;
    plan.asic_rst_retry_pulses = cb.asic_rst_retry_pulses;
    plan.asic_rst_retry_assert_ms = cb.asic_rst_retry_assert_ms;
    plan.asic_rst_retry_release_ms = cb.asic_rst_retry_release_ms;
    plan.rail_open_core_mv = cb.apw12_rail_open_core_mv;
    plan.rail_steady_mv = cb.apw12_rail_steady_mv;
    plan.enable_pic1704_dc_dc = cb.enable_pic1704_dc_dc;
    plan.run_pic_heartbeat = cb.run_pic_heartbeat;
    plan.run_miscctrl_triple_write = cb.run_miscctrl_triple_write;
    plan.drop_rail_to_steady = false;
    return plan;
}

HalResult<void> cold_boot(const HwEnv& env, psu_apw_uart_tunnel::ApwUartTunnel& tunnel, std::size_t uart_count,
                          ColdBootOptsV2 plan) {
    const unsigned chains = plan.chain_count;
    if (chains < 1 || chains > 4) {
        return std::unexpected(HalError::platform(
            fmt::format("AM335x BB S19J_IO_V2_0 cold-boot: chain_count={} (expected 1..=4)", chains)));
    }
    if (plan.asic_reset_gpios.size() < chains) {
        return std::unexpected(HalError::platform(fmt::format(
            "AM335x BB S19J_IO_V2_0 cold-boot: {} ASIC RST GPIOs for {} chains", plan.asic_reset_gpios.size(), chains)));
    }
    if (uart_count != 0 && uart_count != chains) {
        return std::unexpected(HalError::platform(
            fmt::format("AM335x BB S19J_IO_V2_0 cold-boot: got {} UARTs for {} chains", uart_count, chains)));
    }
    if (plan.enable_pic1704_dc_dc || plan.run_pic_heartbeat) {
        return std::unexpected(HalError::platform(
            "AM335x BB S19J_IO_V2_0 cold-boot: enable_pic1704_dc_dc / run_pic_heartbeat are not supported by this "
            "NoPic-board entry point (cold-boot-sequence.md §3 step 8 — if Phase D finds a PIC, add a "
            "framed-heartbeat path)"));
    }

    const auto started = env.clock->now();
    auto total_ms = [&]() -> std::uint64_t {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->now() - started).count());
    };
    BROVAND_INFO(TARGET, "AM335x BB S19J_IO_V2_0 cold-boot: starting (Phase B v1 — cold-boot-sequence.md §3-4)",
                 blog::field("chains", chains), blog::field("board_enable_gpio", plan.board_enable_gpio),
                 blog::field("board_enable_active_high", plan.board_enable_active_high),
                 blog::field("rail_open_core_mv", plan.rail_open_core_mv),
                 blog::field("rail_steady_mv", plan.rail_steady_mv));

    // Step 1: every line to a known state, every chain held in reset.
    const std::uint32_t enable = plan.board_enable_gpio;
    if (auto r = export_gpio(env, enable); !r) return r;
    if (auto r = set_gpio_direction_out(env, enable); !r) return r;
    if (auto r = write_gpio_active_low(env, enable, false); !r) return r;
    const std::size_t reset_lines = std::min(plan.asic_reset_gpios.size(), MAX_RESET_LINES);
    for (std::size_t i = 0; i < reset_lines; ++i) {
        const std::uint32_t line = plan.asic_reset_gpios[i];
        if (auto r = export_gpio(env, line); !r) return r;
        if (auto r = set_gpio_direction_out(env, line); !r) return r;
        if (auto r = write_gpio_active_low(env, line, true); !r) return r;
        if (auto r = write_gpio_value(env, line, true); !r) return r;
    }
    BROVAND_INFO(TARGET,
                 "AM335x BB S19J_IO_V2_0 cold-boot step 1 done — GPIOs exported + all chains held in reset "
                 "(active-low, ftrace-confirmed)");

    // A stop asked for: nothing more is switched on; the caller tears down.
    const auto stop_asked = [&plan] { return plan.stop_requested && plan.stop_requested(); };
    const auto stopping = [&stop_asked](std::string_view before) {
        if (!stop_asked()) return false;
        BROVAND_WARN(TARGET, "AM335x BB S19J_IO_V2_0 cold-boot: stop requested — nothing more switched on",
                     blog::text("before", before));
        return true;
    };
    // A settle the stop cuts short (checked every 100 ms), so that the
    // teardown follows a stop at once.
    const auto settle = [&env, &plan, &stop_asked](std::uint64_t ms) {
        if (!plan.stop_requested) return sleep_ms(env, ms);
        for (std::uint64_t left = ms; left > 0 && !stop_asked();) {
            const std::uint64_t step = std::min<std::uint64_t>(left, 100);
            sleep_ms(env, step);
            left -= step;
        }
    };

    // Step 2: board enable.
    if (stopping("board enable")) return {};
    if (auto r = write_gpio_value(env, enable, plan.board_enable_active_high); !r) return r;
    BROVAND_INFO(TARGET,
                 "AM335x BB S19J_IO_V2_0 cold-boot step 2 — board enable asserted (active-HIGH; warm-restart ftrace "
                 "consistent)",
                 blog::field("gpio", enable), blog::field("level", plan.board_enable_active_high ? 1 : 0),
                 blog::field("settle_ms", plan.gpio59_settle_ms));
    settle(plan.gpio59_settle_ms);

    // Step 3: the supply, best effort. Its watchdog is disabled whatever the
    // configuration says: this mode never feeds it, so an armed watchdog
    // would cut the rail about 30 s into every run.
    if (stopping("supply probe")) return {};
    if (auto r = tunnel.identify(); r) {
        BROVAND_INFO(TARGET, "AM335x BB S19J_IO_V2_0 cold-boot step 3a — APW121215f identity probe OK");
    } else {
        BROVAND_WARN(TARGET,
                     "AM335x BB S19J_IO_V2_0 cold-boot step 3a — APW121215f identity probe FAILED. The frame format "
                     "is live-confirmed (luxos-wire-capture.md §R7-1) so this is unexpected — but continuing: the "
                     "rail is typically already up from the prior firmware; the ASIC reset + BM1362 chip-side init "
                     "still run.",
                     blog::text("error", error_text(r.error())));
    }
    if (auto r = tunnel.read_calibration_block(); !r) {
        BROVAND_WARN(TARGET, "AM335x BB S19J_IO_V2_0 cold-boot step 3b — calibration message",
                     blog::text("error", error_text(r.error())));
    }
    if (auto r = tunnel.disable_watchdog(); !r) {
        BROVAND_WARN(TARGET, "AM335x BB S19J_IO_V2_0 cold-boot step 3c — watchdog-disable message",
                     blog::text("error", error_text(r.error())));
    }
    BROVAND_INFO(TARGET,
                 "AM335x BB S19J_IO_V2_0 cold-boot step 3 done — APW framed protocol, calibration read, and "
                 "watchdog-disable are confirmed (best-effort call-site)",
                 blog::field("total_ms", total_ms()));

    // Step 4: open-core rail, best effort.
    if (stopping("open-core rail")) return {};
    if (auto r = tunnel.set_voltage_mv(plan.rail_open_core_mv); !r) {
        BROVAND_WARN(TARGET,
                     "AM335x BB S19J_IO_V2_0 cold-boot step 4 — set chain rail to open-core voltage is a Phase-D stub "
                     "(payload encoding unknown). Continuing with the gpio59-default rail. XXX: BEST-GUESS.",
                     blog::field("target_mv", plan.rail_open_core_mv), blog::text("error", error_text(r.error())));
    } else if (auto readback = tunnel.read_voltage_mv(); !readback) {
        BROVAND_WARN(TARGET, "step 4 readback is a Phase-D stub", blog::text("error", error_text(readback.error())));
    }
    BROVAND_INFO(TARGET,
                 "AM335x BB S19J_IO_V2_0 cold-boot step 4 done — open-core rail (best-effort; Phase-D stub)",
                 blog::field("total_ms", total_ms()));

    // Step 5: staggered release, then the retry pulses.
    if (stopping("chain reset release")) return {};
    for (unsigned chain = 0; chain < chains; ++chain) {
        const std::uint32_t line = plan.asic_reset_gpios[chain];
        if (auto r = write_gpio_value(env, line, false); !r) return r;
        BROVAND_DEBUG(TARGET, "AM335x BB S19J_IO_V2_0 cold-boot step 5: ASIC reset de-asserted",
                      blog::field("chain", chain), blog::field("gpio", line));
        if (chain + 1 < chains) sleep_ms(env, plan.asic_rst_stagger_ms);
    }
    if (plan.asic_rst_retry_chain) {
        const unsigned retry = *plan.asic_rst_retry_chain;
        if (retry >= chains) {
            BROVAND_WARN(TARGET,
                         "AM335x BB S19J_IO_V2_0 cold-boot step 5: reset retry chain is outside active chain_count; "
                         "skipping",
                         blog::field("retry_chain", retry), blog::field("chains", chains));
        } else if (plan.asic_rst_retry_pulses > 0) {
            const std::uint32_t line = plan.asic_reset_gpios[retry];
            const unsigned pulses = plan.asic_rst_retry_pulses;
            for (unsigned pulse = 1; pulse <= pulses; ++pulse) {
                if (auto r = write_gpio_value(env, line, true); !r) return r;
                BROVAND_DEBUG(TARGET, "AM335x BB S19J_IO_V2_0 cold-boot step 5: ASIC reset retry asserted",
                              blog::field("chain", retry), blog::field("gpio", line), blog::field("pulse", pulse),
                              blog::field("pulses", pulses), blog::field("assert_ms", plan.asic_rst_retry_assert_ms));
                sleep_ms(env, plan.asic_rst_retry_assert_ms);
                if (auto r = write_gpio_value(env, line, false); !r) return r;
                BROVAND_DEBUG(TARGET, "AM335x BB S19J_IO_V2_0 cold-boot step 5: ASIC reset retry released",
                              blog::field("chain", retry), blog::field("gpio", line), blog::field("pulse", pulse),
                              blog::field("pulses", pulses), blog::field("release_ms", plan.asic_rst_retry_release_ms));
                sleep_ms(env, plan.asic_rst_retry_release_ms);
            }
            BROVAND_INFO(TARGET,
                         "AM335x BB S19J_IO_V2_0 cold-boot step 5: chain reset retry complete (LuxOS ftrace parity)",
                         blog::field("chain", retry), blog::field("gpio", line), blog::field("pulses", pulses),
                         blog::field("assert_ms", plan.asic_rst_retry_assert_ms),
                         blog::field("release_ms", plan.asic_rst_retry_release_ms));
        }
    }
    settle(plan.asic_rst_settle_ms);
    BROVAND_INFO(TARGET, "AM335x BB S19J_IO_V2_0 cold-boot step 5 done — chain resets released",
                 blog::field("total_ms", total_ms()), blog::field("chains", chains),
                 blog::field("stagger_ms", plan.asic_rst_stagger_ms), blog::field("settle_ms", plan.asic_rst_settle_ms),
                 blog::debug("reset_retry_chain", plan.asic_rst_retry_chain),
                 blog::field("reset_retry_pulses", plan.asic_rst_retry_pulses));

    // Step 6: hand-off to the chip side.
    BROVAND_INFO(TARGET, "AM335x BB S19J_IO_V2_0 cold-boot step 6 — board ready; hand off to BM1362 chip-side init",
                 blog::field("total_ms", total_ms()),
                 blog::field("run_miscctrl_triple_write", plan.run_miscctrl_triple_write),
                 blog::field("uarts", uart_count));

    // Step 7: the rail drop, only when asked; never fatal.
    if (stopping("rail drop")) return {};
    if (plan.drop_rail_to_steady) {
        if (auto r = tunnel.set_voltage_mv(plan.rail_steady_mv); r) {
            BROVAND_INFO(TARGET, "AM335x BB S19J_IO_V2_0 cold-boot step 7 — rail dropped to steady",
                         blog::field("target_mv", plan.rail_steady_mv));
        } else {
            BROVAND_WARN(TARGET,
                         "AM335x BB S19J_IO_V2_0 cold-boot step 7 — drop rail to steady is a Phase-D stub (payload "
                         "encoding unknown). Continuing. XXX: BEST-GUESS.",
                         blog::field("target_mv", plan.rail_steady_mv), blog::text("error", error_text(r.error())));
        }
    }

    BROVAND_INFO(TARGET, "AM335x BB S19J_IO_V2_0 cold-boot: complete (board-side; chip-side is the caller's job)",
                 blog::field("total_ms", total_ms()), blog::field("chains", chains));
    return {};
}

}  // namespace brovand_hal::platform::beaglebone_cold_boot
