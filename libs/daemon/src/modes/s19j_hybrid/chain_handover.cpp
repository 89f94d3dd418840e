// From the enabled chip rail to an enumerated BM1362 chain: the UART relay
// lab stage, the post-enable RX gate on the chain UART, the optional FPGA
// pre-init, and the chain initialisation with its failure ladder.
#include "frame.hpp"

#include <brovand/modes/s19j_hybrid/chain_ops.hpp>
#include <brovand/modes/s19j_hybrid/control.hpp>
#include <brovand/modes/s19j_hybrid/enable_events.hpp>
#include <brovand/modes/s19j_hybrid/run_events.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand/modes/s19j_hybrid/uart_probes.hpp>
#include <brovand/modes/s19j_hybrid/voltage_topology.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/board_control.hpp>
#include <brovand_hal/uio.hpp>

#include <algorithm>
#include <optional>
#include <chrono>
#include <span>

namespace brovand::s19j_hybrid_mining::detail {

namespace {

using namespace std::chrono_literals;
using brovand_hal::serial_chain::SerialChainBackend;

Status relay_lab_stage(RunFrame& frame) {
    auto opened = SerialChainBackend::open(frame.env(), frame.fpga_chain_id, frame.chain_uart_device, 115200);
    if (!opened) {
        enable_events::phase_3b1_relay_serialchainbackend_open_failed_skipping_pre_gate(
            frame.fpga_chain_id, frame.chain_uart_device, opened.error().to_string());
        return Status{};
    }
    auto sent = send_uart_relay_lab_broadcast(**opened, *frame.hw_clock(), "bm1362_phase3b1_pre_gate");
    frame.hw_clock()->sleep(20ms);
    enable_events::phase_3b1_relay_optional_bm1362_uart_relay_lab_stage(
        frame.fpga_chain_id, frame.chain_uart_device, env_flag("BROVA_BM1362_ENABLE_UART_RELAY_LAB"),
        sent ? std::string() : sent.error().to_string());
    if (!sent) return std::unexpected(Error(sent.error().to_string()));
    return Status{};
}

Status rx_gate(RunFrame& frame) {
    auto probed = probe_chain_uart_after_enable(frame.env(), frame.fpga_chain_id, frame.chain_uart_device,
                                                frame.selected_pic_addr);
    std::size_t bytes = 0;
    if (probed) {
        bytes = *probed;
    } else {
        const std::string error = probed.error().to_string();
        const bool allow_scan = env_flag("BROVA_AM2_UART_FALLBACK_SCAN");
        enable_events::configured_chain_uart_rx_gate_failed(error, frame.selected_serial_device,
                                                            frame.chain_uart_device, allow_scan);
        Error failure = Error(error).context("Post-ENABLE chain UART RX gate failed");
        if (!allow_scan) {
            enable_events::post_enable_chain_uart_rx_gate_failed_fallback_uart(error);
            return std::unexpected(
                fail_with_ladder(frame, Ladder::FailureUartGate, "chain-uart-rx-gate-failed", std::move(failure)));
        }
        enable_events::brova_am2_uart_fallback_scan_1_scanning_all_am2(frame.selected_serial_device,
                                                                     frame.chain_uart_device);
        auto found = uart_fallback_scan(frame.env(), frame.chain_uart_device);
        if (!found) {
            enable_events::post_enable_chain_uart_rx_gate_failed_after_opt(error);
            return std::unexpected(fail_with_ladder(frame, Ladder::FailureUartGate,
                                                    "chain-uart-rx-gate-failed-after-fallback", std::move(failure)));
        }
        enable_events::am2_uart_fallback_found_chip_responses_after_configured_uart(
            frame.selected_serial_device, frame.chain_uart_device, found->first, found->second);
        frame.chain_uart_device = found->first;
        frame.effective_chain_dspic_addr.reset();
        if (auto eff = dspic_address_for_uart(frame.chain_uart_device)) frame.effective_chain_dspic_addr = *eff;
    }
    if (bytes > 0) {
        run_events::chain_uart_rx_poll_bytes_accumulated_total_early_uart(
            frame.t_ms(), static_cast<std::uint32_t>(bytes), frame.chain_uart_device);
    } else {
        run_events::chain_uart_rx_poll_observed_0_bytes_rail_remains(frame.t_ms(), 0, frame.chain_uart_device);
    }
    return Status{};
}

}  // namespace

Status chain_uart_gates(RunFrame& frame) {
    if (Status relay = relay_lab_stage(frame); !relay) return relay;
    if (fpga_uart_relay_cold_enabled(frame.env().root)) {
        if (!frame.psu_override) {
            return brovand_common::fail(
                "BROVA_AM2_FPGA_UART_RELAY_COLD set but [power.psu_override] is not active — the relay RMW drives "
                "gpio895/896 (PSU SMBus SDA/SCL); refusing unless the dumb-PSU bypass owns the bus");
        }
        if (auto relayed = enable_fpga_uart_return_relay(frame.env(), "pre-rail-probe (post-ENABLE)"); !relayed) {
            return relayed;
        }
    }
    return rx_gate(frame);
}

namespace {

// Fix-C: the chain-common block programmed before the first enumeration, so
// a cold chain never meets the FPGA at its reset defaults. Diagnostic: an
// open failure only warns, and Phase 8 programs the chain again.
void fpga_ctrl_preinit(RunFrame& frame) {
    if (!env_flag("BROVA_AM2_FPGA_CTRL_PREINIT") || !matches_xil25_kovu_fingerprint(frame.env().root) ||
        prefer_kernel_uart_enabled()) {
        return;
    }
    namespace fc = brovand_hal::fpga_chain;
    const bool uio0 = frame.fpga_chain_id == 1 && brovand_common::fs::exists(frame.env().root, "/dev/uio0");
    std::optional<HybridFpgaChain> chain;
    if (uio0) {
        auto opened = fc::FpgaChain::open_am2(frame.env(), frame.fpga_chain_id, 0);
        if (!opened) {
            run_events::fix_c_fpga_chain_common_pre_init_open_failed(opened.error().to_string());
            return;
        }
        chain.emplace(std::move(*opened));
    } else {
        auto opened = fc::DevmemFpgaChain::open(frame.env(), frame.fpga_chain_id, frame.fpga_chain_base);
        if (!opened) {
            run_events::fix_c_fpga_chain_common_pre_init_open_failed(opened.error().to_string());
            return;
        }
        chain.emplace(std::move(*opened));
    }
    constexpr std::uint32_t PREINIT_CTRL = 0x00901002;
    constexpr std::uint32_t PREINIT_BAUD = 108;
    const std::uint32_t before = read_fpga_chain_ctrl(*chain);
    write_fpga_chain_ctrl(*chain, PREINIT_CTRL);
    chain->blocks().common().write32(fc::BAUD_REG, PREINIT_BAUD);
    const std::uint32_t after = read_fpga_chain_ctrl(*chain);
    run_events::fix_c_fpga_chain_common_ctrl_baud_pre_programmed(frame.t_ms(), before, after, PREINIT_BAUD,
                                                                 frame.fpga_chain_id);
}

constexpr std::uint8_t REPULSE_SLOTS[4] = {0, 1, 2, 3};
constexpr std::uint8_t XIL25_REPULSE_SLOTS[2] = {0, 2};

// Between two failed initialisations the chips get a full cold reset, held
// long enough for them to forget the failed attempt. The hold is checked:
// retrying on a chain whose resets never moved would only repeat the
// failure with the rail on, so a board control that cannot be opened or a
// hold that does not take stops the run. The rail is on meanwhile: a stop
// cuts the hold short, so the teardown follows it at once.
Status repulse_resets(RunFrame& frame) {
    auto board = brovand_hal::uio::UioDevice::open(frame.env(), board_control_uio(frame.env().root));
    if (!board) {
        return std::unexpected(fail_with_ladder(
            frame, Ladder::RailOnly, "hb-reset-board-control-open-failed",
            Error("HB_RESET faithful re-pulse: BoardControl::open failed: " + board.error().to_string())));
    }
    const std::uint64_t hold = std::max<std::uint64_t>(
        std::min<std::uint64_t>(frame.config().mining.am2_reset_hold_ms, 10000), 1800);
    const std::span<const std::uint8_t> slots = matches_xil25_kovu_fingerprint(frame.env().root)
                                                    ? std::span<const std::uint8_t>(XIL25_REPULSE_SLOTS)
                                                    : std::span<const std::uint8_t>(REPULSE_SLOTS);
    auto held = brovand_hal::board_control::hold_am2_reset_sysfs(frame.env(), slots, hold,
                                                                 [&frame] { return frame.cancelled(); });
    if (!held) {
        return std::unexpected(fail_with_ladder(
            frame, Ladder::RailOnly, "hb-reset-repulse-failed",
            Error("HB_RESET faithful re-pulse failed before retry: " + held.error().to_string())));
    }
    return Status{};
}

}  // namespace

Status chain_initialisation(RunFrame& frame) {
    // No PLL or chip write once a stop was asked for.
    if (frame.cancelled()) return Status{};
    fpga_ctrl_preinit(frame);
    run_events::bm1362_chain_reset_chain_phase_4_7_reset_enumerate(frame.t_ms(), frame.chain_uart_device,
                                                                   frame.fpga_chain_id);
    const bool faithful = env_flag("BROVA_AM2_HB_RESET_BOSMINER_FAITHFUL");
    std::uint64_t max_attempts = 1;
    if (faithful) {
        max_attempts = std::clamp<std::uint64_t>(env_u64_or_default("BROVA_AM2_HB_RESET_MAX_ATTEMPTS", 6), 1, 20);
    }
    Result<InitializedChain> init = std::unexpected(Error("BM1362 chain initialisation did not run"));
    for (std::uint64_t attempt = 1;; ++attempt) {
        init = init_asic_chain(frame.env(), frame.chain_uart_device, frame.expected_chips, frame.frequency_mhz,
                               frame.config().mining.am2_pll_ramp, frame.stop_check());
        if (init || attempt >= max_attempts || frame.cancelled()) break;
        run_events::brova_am2_hb_reset_bosminer_faithful_bm1362_init_failed(
            static_cast<std::uint8_t>(attempt), static_cast<std::uint8_t>(max_attempts), init.error().message());
        if (Status pulsed = repulse_resets(frame); !pulsed) return pulsed;
        // No further attempt (PLL and chip writes) once a stop was asked for.
        if (frame.cancelled()) return Status{};
        frame.hw_clock()->sleep(50ms);
    }
    // An attempt a stop cut short is the stop, not a failed chain.
    if (!init && frame.cancelled()) return Status{};
    if (!init) {
        const std::string error = init.error().message();
        run_events::phase_4_7_failed_after_power_up_tearing_down(error);
        if (env_flag("BROVA_AM2_UART_FALLBACK_SCAN")) {
            if (auto found = uart_fallback_scan(frame.env(), frame.chain_uart_device)) {
                run_events::uart_fallback_scan_after_bm1362_init_failure_found_chip(found->first, found->second);
            } else {
                run_events::uart_fallback_scan_after_bm1362_init_failure_found_no();
            }
        }
        return std::unexpected(fail_with_ladder(frame, Ladder::FailureInit, "bm1362-init-failed",
                                                std::move(init.error()).context("Phase 4-7 ASIC init failed")));
    }
    frame.serial = std::move(init->chain);
    frame.serial->set_response_len(9);
    frame.unique_chips = init->chips;
    run_events::bm1362_getaddress_baud_chain_unique_chip_replies_expected_phase(
        frame.t_ms(), frame.chain_uart_device, frame.expected_chips, frame.unique_chips, frame.serial->baud(),
        frame.fpga_chain_id);
    return Status{};
}

}  // namespace brovand::s19j_hybrid_mining::detail
