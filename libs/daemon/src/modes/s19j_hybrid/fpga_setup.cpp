// The FPGA work engine of the run's chain: its identity from the
// configuration, the optional kernel-UART hand-over of chain 1, the
// passthrough serial probe, and Phase 8 (open, program or preserve, FIFO
// reset).
#include "frame.hpp"

#include <brovand/modes/s19j_hybrid/bringup_events.hpp>
#include <brovand/modes/s19j_hybrid/presence.hpp>
#include <brovand/modes/s19j_hybrid/run_events.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include <fmt/format.h>

#include <chrono>

namespace brovand::s19j_hybrid_mining::detail {

namespace {

namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
using namespace std::chrono_literals;

constexpr std::string_view WORK_TX_DEVICE = "43c03000.chain1-work-tx";
constexpr std::string_view WORK_TX_DRIVER_LINK = "/sys/bus/platform/devices/43c03000.chain1-work-tx/driver";
constexpr std::string_view UIO_UNBIND = "/sys/bus/platform/drivers/uio_pdrv_genirq/unbind";
constexpr std::uint32_t AM2_CTRL_WORD = 0x00901002;
constexpr std::uint32_t AM2_CTRL_WORD_SLOW = 0x00101002;

bool exists(const RunFrame& frame, std::string_view path) { return brovand_common::fs::exists(frame.env().root, path); }

}  // namespace

void unbind_chain1_work_tx_uart(const RunFrame& frame) {
    if (!env_flag("BROVA_AM2_KERNEL_UART_UNBIND_WORKTX")) return;
    if (!zynq_bm1362_class_recipe_enabled(frame.env().root)) return;
    if (!env_flag("BROVA_AM2_SERIAL_WORK_DISPATCH")) return;
    if (!exists(frame, WORK_TX_DRIVER_LINK)) {
        prefer_kernel_uart();
        BROVAND_INFO(TARGET, "RE-018 kernel-UART: chain1-work-tx already unbound; set BROVA_PREFER_KERNEL_UART=1",
                     blog::text("device", WORK_TX_DEVICE));
        return;
    }
    auto wrote = brovand_common::fs::write_existing(frame.env().root, UIO_UNBIND, WORK_TX_DEVICE);
    if (wrote) {
        prefer_kernel_uart();
        BROVAND_INFO(TARGET,
                     "RE-018 kernel-UART: unbound chain1-work-tx from uio_pdrv_genirq (freed IRQ 165); set "
                     "BROVA_PREFER_KERNEL_UART=1 -> chain opens via kernel of_serial (selection=kernel-open)",
                     blog::text("device", WORK_TX_DEVICE));
        return;
    }
    const std::string error = wrote.error().display_chain();
    if (!exists(frame, WORK_TX_DRIVER_LINK)) {
        prefer_kernel_uart();
        BROVAND_INFO(TARGET,
                     "RE-018 kernel-UART: unbind returned an error but driver link is gone; set "
                     "BROVA_PREFER_KERNEL_UART=1",
                     blog::text("device", WORK_TX_DEVICE), blog::text("error", error));
        return;
    }
    BROVAND_WARN(TARGET,
                 "RE-018 kernel-UART: chain1-work-tx unbind write failed and driver remains bound; leaving transport "
                 "selection unchanged (DevmemUart fallback)",
                 blog::text("device", WORK_TX_DEVICE), blog::text("error", error));
}

Status parse_fpga_chain_params(RunFrame& frame) {
    auto base = fpga_chain_base(frame.config());
    if (!base) return std::unexpected(std::move(base.error()));
    const std::uint8_t id = frame.config().mining.fpga_chain_id.value_or(1);
    if (id != 1 && id != 4) {
        return brovand_common::fail(fmt::format("am2 supports fpga_chain_id 1 or 4 (physical 2 or 3); got {}", id));
    }
    frame.fpga_chain_base = *base;
    frame.fpga_chain_id = id;
    frame.phys_idx = id == 1 ? 2 : 3;
    return Status{};
}

void start_passthrough_serial_probe(RunFrame& frame) {
    auto opened = brovand_hal::serial_chain::SerialChainBackend::open_passthrough(frame.env(), frame.fpga_chain_id,
                                                                                  frame.selected_serial_device);
    if (!opened) {
        bringup_events::could_not_open_passthrough_serial_probe_backend(opened.error().to_string(),
                                                                        frame.selected_serial_device);
        return;
    }
    (*opened)->set_response_len(9);
    frame.serial = std::move(*opened);
    run_events::startup_passthrough_serial_drain(read_presence_frames(*frame.serial, 50));
    run_events::startup_passthrough_serial_probe(check_chip_presence(*frame.serial));
}

Status open_fpga_chain(RunFrame& frame) {
    const bool chain1 = frame.fpga_chain_id == 1;
    const std::uint8_t uio_base = chain1 ? 0 : 12;
    const std::string node = fmt::format("/dev/uio{}", uio_base);
    if (exists(frame, node) && !prefer_kernel_uart_enabled()) {
        if (chain1) {
            run_events::phase_8_opening_fpga_chain_via_uio_base_0(frame.fpga_chain_id);
        } else {
            run_events::phase_8_opening_fpga_chain_via_uio_base_12(frame.fpga_chain_id);
        }
        auto opened = fc::FpgaChain::open_am2(frame.env(), frame.fpga_chain_id, uio_base);
        if (!opened) {
            return std::unexpected(Error(opened.error().to_string())
                                       .context(chain1 ? "Failed to open am2 chain1 via UIO"
                                                       : "Failed to open am2 chain4 via UIO"));
        }
        frame.fpga.emplace(std::move(*opened));
    } else {
        run_events::phase_8_opening_fpga_chain_0x_via_dev_mem(frame.fpga_chain_id,
                                                             static_cast<std::uint32_t>(frame.fpga_chain_base));
        auto opened = fc::DevmemFpgaChain::open(frame.env(), frame.fpga_chain_id, frame.fpga_chain_base);
        if (!opened) {
            return std::unexpected(
                Error(opened.error().to_string()).context("Failed to open FPGA chain via /dev/mem (open_am2)"));
        }
        frame.fpga.emplace(std::move(*opened));
    }
    const auto& common = frame.fpga->blocks().common();
    run_events::fpga_chain_state_am2(common.read32(fc::BUILD_ID), read_fpga_chain_ctrl(*frame.fpga),
                                     common.read32(fc::BAUD_REG), common.read32(fc::WORK_TIME), frame.fpga_chain_id);
    return Status{};
}

void program_fpga_chain(RunFrame& frame) {
    const HybridFpgaChain& chain = *frame.fpga;
    const auto& common = chain.blocks().common();
    const bool slow = env_flag("BROVA_AM2_SKIP_FAST_UART");
    const std::uint32_t ctrl_word = slow ? AM2_CTRL_WORD_SLOW : AM2_CTRL_WORD;
    const std::uint32_t divisor = slow ? 108 : 3;
    const std::string_view label = slow ? "115200" : "3M";
    if (frame.passthrough) {
        const std::uint32_t ctrl = read_fpga_chain_ctrl(chain);
        const std::uint32_t baud = common.read32(fc::BAUD_REG);
        if (ctrl != 0) {
            run_events::passthrough_preserving_inherited_ctrl(ctrl);
        } else {
            run_events::fpga_ctrl_0_chain_disabled_writing_am2_authoritative_0x(AM2_CTRL_WORD);
            write_fpga_chain_ctrl(chain, AM2_CTRL_WORD);
            const std::uint32_t read = read_fpga_chain_ctrl(chain);
            if (read != AM2_CTRL_WORD) run_events::ctrl_readback_mismatch_after_passthrough_enable(AM2_CTRL_WORD, read);
            if (baud == 0) common.write32(fc::BAUD_REG, divisor);
        }
        run_events::fpga_state_ctrl_0x_baud_0x_work_time_0x(read_fpga_chain_ctrl(chain),
                                                            static_cast<std::uint8_t>(common.read32(fc::BAUD_REG)),
                                                            common.read32(fc::WORK_TIME));
        return;
    }
    run_events::configuring_fpga_ctrl_0x_am2_authoritative_skip_fast_uart(ctrl_word, slow, label);
    write_fpga_chain_ctrl(chain, ctrl_word);
    const std::uint32_t read = read_fpga_chain_ctrl(chain);
    if (read != ctrl_word) {
        run_events::ctrl_readback_mismatch(ctrl_word, read);
    } else {
        run_events::ctrl_readback_ok(read);
    }
    common.write32(fc::BAUD_REG, divisor);
    run_events::fpga_baud_divisor_programmed_active_asic_baud(divisor, label);
    const std::uint32_t work_time = hybrid_work_time(frame.frequency_mhz);
    set_fpga_chain_work_time(chain, work_time);
    run_events::fpga_work_time_0x_mhz_informational_only_am2(work_time, frame.frequency_mhz);
}

void reset_work_fifos(RunFrame& frame) {
    const HybridFpgaChain& chain = *frame.fpga;
    if (frame.passthrough && frame.config().mining.skip_fifo_reset) {
        run_events::diagnostic_skip_fifo_reset_armed_preserving_work_tx_work(frame.fpga_chain_id);
        return;
    }
    if (const auto* uio = chain.uio()) {
        uio->reset_fifos();
    } else {
        const auto& b = chain.blocks();
        auto& clock = *frame.hw_clock();
        b.work_rx().write32(fc::WORK_RX_CTRL_REG, fc::FIFO_RST_RX);
        clock.sleep(1ms);
        b.work_rx().write32(fc::WORK_RX_CTRL_REG, fc::FIFO_IRQ_EN);
        b.work_tx().write32(fc::WORK_TX_IRQ_THR, fc::WORK_TX_IRQ_THR_RESET);
        b.work_tx().write32(fc::WORK_TX_CTRL_REG, fc::FIFO_RST_TX);
        clock.sleep(1ms);
        b.work_tx().write32(fc::WORK_TX_CTRL_REG, fc::FIFO_IRQ_EN);
    }
    run_events::fpga_work_fifos_reset();
    configure_work_tx_mode(chain, "post_fifo_reset");
}

}  // namespace brovand::s19j_hybrid_mining::detail
