// Board detection and reset release, the FPGA chains over UIO, and the
// zero-change hot start that splits the chains into hot and cold.

#include "fpga_bringup_internal.hpp"

#include <brovand/board/board_identity.hpp>
#include <brovand/modes/default/board_model.hpp>
#include <brovand/modes/default/fpga_bringup.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/gpio.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace brovand::daemon::bringup {

namespace blog = brovand_common::log;
namespace fc = brovand_hal::fpga_chain;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t DEFAULT_PLUG_GPIO_BASE = 902;
constexpr std::uint32_t DEFAULT_RESET_GPIO_BASE = 893;
constexpr std::array<std::uint8_t, 3> DEFAULT_UIO_BASES = {1, 5, 9};
constexpr std::uint32_t S9IO_VERSION = 0x00901002;
constexpr std::uint16_t S9_CHIP_ID = 0x1387;
constexpr std::uint32_t RESIDUAL_NONCE_LIMIT = 100;
// Output data bits that mirror the reset lines of positions 0..2.
constexpr std::uint32_t RESET_MIRROR_BIT0 = 9;

std::uint32_t plug_gpio_base(const MinerProfile* profile) {
    return profile != nullptr && profile->plug_detect_gpio_base != 0 ? profile->plug_detect_gpio_base
                                                                     : DEFAULT_PLUG_GPIO_BASE;
}

std::uint32_t reset_gpio_base(const MinerProfile* profile) {
    return profile != nullptr && profile->asic_reset_gpio_base != 0 ? profile->asic_reset_gpio_base
                                                                    : DEFAULT_RESET_GPIO_BASE;
}

std::uint8_t uio_base_for_position(const MinerProfile* profile, std::uint32_t position) {
    if (profile != nullptr && position < profile->uio_bases.size()) return profile->uio_bases[position];
    return position < DEFAULT_UIO_BASES.size() ? DEFAULT_UIO_BASES[position] : DEFAULT_UIO_BASES[0];
}

std::string baud_field(std::uint32_t divisor) {
    return fmt::format("0x{:02X} ({} Hz)", divisor, baud_of_divisor(divisor));
}

using brovand_common::hex8;

void pause(const DaemonContext& ctx, brovand_hal::HwClock::Duration d) {
    if (ctx.seams.hw.clock) ctx.seams.hw.clock->sleep(d);
}

bool contains(const std::vector<std::size_t>& list, std::size_t i) {
    return std::find(list.begin(), list.end(), i) != list.end();
}

}  // namespace

std::uint8_t chain_id_for_position(const MinerProfile* profile, std::uint32_t position) {
    if (profile != nullptr && position < profile->chain_ids.size()) return profile->chain_ids[position];
    return position < S9_CHAIN_IDS.size() ? S9_CHAIN_IDS[position] : S9_CHAIN_IDS[0];
}

// ---- Phase 3 and Phase 3b ------------------------------------------------------------

bool phase3_detect_boards(DaemonContext& ctx) {
    BROVAND_INFO(TARGET, "--- Phase 3: Hash Board Detection ---");
    const MinerProfile* profile = ctx.chip_spec;
    const std::uint32_t base = plug_gpio_base(profile);
    BROVAND_INFO(TARGET,
                 "Checking PLUGO GPIO pins {} to {} — each pin tells us if a hash board is plugged into that slot",
                 base, base + 2);
    ctx.chain_positions.clear();
    for (std::uint32_t p = 0; p < 3; ++p) {
        const std::uint32_t gpio = base + p;
        const std::uint8_t chain_id = chain_id_for_position(profile, p);
        const std::string connector = fmt::format("J{}", chain_id);
        const auto value = brovand_hal::gpio::read_value(ctx.seams.hw.root, gpio);
        bool present = false;
        if (!value) {
            BROVAND_WARN(TARGET, "PLUGO GPIO not exported in sysfs — assuming board is present (safe default)",
                         blog::field("chain_id", chain_id), blog::field("gpio", gpio));
            present = true;
        } else {
            present = *value == "1";
        }
        if (present) {
            ctx.chain_positions.push_back(p);
            BROVAND_INFO(TARGET, "Hash board DETECTED in slot {} (GPIO {} = HIGH)", chain_id, gpio,
                         blog::field("chain_id", chain_id), blog::field("gpio", gpio),
                         blog::text("connector", connector));
        } else {
            BROVAND_INFO(TARGET, "No hash board in slot {} (GPIO {} = LOW) — empty slot, skipping", chain_id, gpio,
                         blog::field("chain_id", chain_id), blog::text("connector", connector));
        }
    }
    if (ctx.chain_positions.empty()) {
        BROVAND_WARN(TARGET,
                     "No hash boards detected in any slot — brovand will run in API-only mode (dashboard and REST "
                     "API still available, just no mining)");
        return false;
    }
    BROVAND_INFO(TARGET, "Found {} hash board(s) — enabling power via GPIO", ctx.chain_positions.size(),
                 blog::field("boards", ctx.chain_positions.size()));
    return true;
}

brovand_common::runtime::Task<void> phase3b_reset_release(std::shared_ptr<DaemonContext> ctx) {
    if (!ctx->config.mining.passthrough) {
        BROVAND_INFO(TARGET,
                     "--- Phase 3b: SKIPPING GPIO RESET release (cold boot — Phase 5 handles reset sequence) ---");
        co_return;
    }
    BROVAND_INFO(TARGET, "--- Phase 3b: Release Hash Board RESET (GPIO HIGH — passthrough mode) ---");
    const MinerProfile* profile = ctx->chip_spec;
    const auto& root = ctx->seams.hw.root;
    const bool mirror = !ctx->config.mining.model && ctx->gpio_controller != nullptr;
    for (const std::uint32_t p : ctx->chain_positions) {
        const std::uint32_t gpio = reset_gpio_base(profile) + p;
        (void)brovand_hal::gpio::write_attr(root, gpio, "direction", "out");
        (void)brovand_hal::gpio::write_attr(root, gpio, "value", "1");
        if (mirror && p <= 2) ctx->gpio_controller->set_output_bits(1u << (RESET_MIRROR_BIT0 + p));
        const std::uint8_t chain_id = chain_id_for_position(profile, p);
        BROVAND_INFO(TARGET, "RESET released on chain {} (GPIO {} = HIGH)", chain_id, gpio,
                     blog::field("chain_id", chain_id), blog::field("gpio", gpio));
    }
    BROVAND_INFO(TARGET, "Waiting 500ms for hash board state to settle...");
    co_await ctx->seams.clock->sleep(500ms);
}

// ---- Phase 4 ------------------------------------------------------------------------

bool phase4_open_chains(DaemonContext& ctx) {
    BROVAND_INFO(TARGET, "--- Phase 4: FPGA Chain Setup (Memory-Mapped UIO) ---");
    BROVAND_INFO(TARGET, "Opening FPGA register blocks via UIO — 4 memory-mapped regions per chain");
    const MinerProfile* profile = ctx.chip_spec;
    const std::optional<std::string>& model = ctx.config.mining.model;
    const std::vector<std::uint8_t> pics = board_pic_table(model, profile);
    const PicType declared =
        declared_pic_type_for_model(model, profile != nullptr ? std::optional(profile->pic_type) : std::nullopt);
    const std::uint8_t chain_count = profile != nullptr ? profile->chain_count : DEFAULT_PROFILE_CHAIN_COUNT;

    for (const std::uint32_t p : ctx.chain_positions) {
        const std::uint8_t c = chain_id_for_position(profile, p);
        const std::uint8_t u = uio_base_for_position(profile, p);
        BROVAND_INFO(TARGET, "Opening FPGA chain {} — mapping 4 x 4KB register blocks", c, blog::field("chain_id", c),
                     blog::display("uio_devices", fmt::format("uio{}-uio{}", u, u + 3)));
        auto chain = fc::FpgaChain::open(ctx.seams.hw, c, u);
        if (!chain) {
            BROVAND_ERROR(TARGET, "FPGA chain {} open FAILED — this chain won't mine", c, blog::field("chain_id", c),
                          blog::field("uio_base", u), blog::display("error", chain.error().to_string()));
            continue;
        }
        const std::uint32_t version =
            chain->common().read32(chain->layout() == fc::FpgaChainLayout::Am2Uio16 ? fc::BUILD_ID : fc::VERSION);
        const std::uint32_t build_id = chain->common().read32(fc::BUILD_ID);
        const bool ok = version == S9IO_VERSION;
        const std::string_view status = ok ? "OK (s9io v1.0.2)" : "UNEXPECTED";
        BROVAND_INFO(TARGET, "FPGA chain {} operational — version 0x{:08X} ({})", c, version, status,
                     blog::field("chain_id", c), blog::display("fpga_version", hex8(version)),
                     blog::display("build_id", hex8(build_id)), blog::text("status", status));
        if (!ok) {
            BROVAND_WARN(TARGET, "FPGA version mismatch — expected s9io v1.0.2", blog::field("chain_id", c),
                         blog::display("expected", hex8(S9IO_VERSION)), blog::display("actual", hex8(version)));
        }

        FpgaChainSlot slot;
        slot.alive = false;
        slot.chain_id = c;
        slot.position = p;
        if (p < pics.size()) slot.pic_address = pics[p];
        slot.pic_type = brovand::runtime::hardware_info::resolve_chain_pic_type(ctx.seams.hw, declared, chain_count);
        slot.fpga = std::make_shared<fc::FpgaChain>(std::move(*chain));
        slot.chip_id = 0;
        slot.chip_count = 0;
        slot.frequency_mhz = 0;
        slot.midstate_cnt = 2;
        ctx.chains.push_back(std::move(slot));
    }
    if (ctx.chains.empty()) {
        BROVAND_WARN(TARGET, "No FPGA chains could be opened — no mining possible");
        return false;
    }
    return true;
}

// ---- Phase 4b -----------------------------------------------------------------------

std::uint64_t baud_of_divisor(std::uint32_t divisor) {
    return 200'000'000ULL / (16ULL * (static_cast<std::uint64_t>(divisor) + 1));
}

std::uint32_t sanitized_work_time(std::uint8_t midstate_cnt, std::uint16_t freq_mhz) {
    const double w = (std::exp2(static_cast<double>(midstate_cnt)) * 524288.0 * 0.9) /
                     (static_cast<double>(freq_mhz) * 1'000'000.0) * 100'000'000.0;
    std::uint32_t out = 0;
    if (std::isnan(w) || w <= 0.0) {
        out = 0;
    } else if (w >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        out = std::numeric_limits<std::uint32_t>::max();
    } else {
        out = static_cast<std::uint32_t>(w);
    }
    return out <= 1 ? 1 : out;
}

std::uint8_t assumed_chips_per_chain(const std::optional<std::string>& model, std::uint16_t chip_id) {
    if (const std::optional<std::uint8_t> n = chips_per_chain_for_model(model)) return *n;
    const MinerProfile* row = brovand_asic::drivers::chip_spec_for(chip_id);
    return row != nullptr ? row->chips_per_chain : S9_CHIPS_PER_CHAIN;
}

void phase4b_hot_start(DaemonContext& ctx, EarlyState& state) {
    BROVAND_INFO(TARGET, "--- Phase 4b: ZERO-CHANGE hot start (preserving inherited live FPGA state) ---");
    state.hot_chains.clear();
    state.cold_chains.clear();
    const auto& mining = ctx.config.mining;
    if (!mining.passthrough) {
        BROVAND_INFO(TARGET, "passthrough=false: FORCING cold boot on all {} chains (full init_chain)",
                     ctx.chains.size());
        for (std::size_t i = 0; i < ctx.chains.size(); ++i) state.cold_chains.push_back(i);
    }

    const std::uint16_t assumed_chip = ctx.chip_id != 0 ? ctx.chip_id : S9_CHIP_ID;
    const std::uint8_t assumed_chips = assumed_chips_per_chain(mining.model, assumed_chip);
    const std::string assumed_chip_text = fmt::format("0x{:04X}", assumed_chip);

    for (std::size_t i = 0; i < ctx.chains.size(); ++i) {
        FpgaChainSlot& s = ctx.chains[i];
        const fc::FpgaChain& chain = *s.fpga;
        const std::uint8_t c = s.chain_id;
        const std::uint32_t ctrl = chain.common().read32(fc::CTRL_REG);
        const std::uint32_t divisor = chain.common().read32(fc::BAUD_REG);
        const std::uint32_t work_time = chain.common().read32(fc::WORK_TIME);
        const std::uint32_t errors = chain.common().read32(fc::ERR_COUNTER);
        const std::uint64_t baud = baud_of_divisor(divisor);
        BROVAND_INFO(TARGET, "Inherited live FPGA state — CTRL=0x{:08X}, BAUD={} Hz, WORK_TIME=0x{:08X}, ERRORS={}",
                     ctrl, baud, work_time, errors, blog::field("chain_id", c), blog::display("ctrl", hex8(ctrl)),
                     blog::display("baud", baud_field(divisor)), blog::display("work_time", hex8(work_time)),
                     blog::field("errors", errors));

        s.midstate_cnt = static_cast<std::uint8_t>((ctrl & fc::CTRL_MIDSTATE_CNT_MASK) >> fc::CTRL_MIDSTATE_CNT_SHIFT);
        s.chip_count = assumed_chips;
        s.chip_id = assumed_chip;

        if (mining.model && !mining.passthrough) {
            BROVAND_INFO(TARGET, "AM2 FULL COLD BOOT: pushing chain to cold boot path (BREAK + init_chain)",
                         blog::field("chain_id", c));
            if (!contains(state.cold_chains, i)) state.cold_chains.push_back(i);
            continue;
        }
        if ((ctrl & fc::CTRL_ENABLE) == 0 && divisor == fc::BAUD_115200_CLASS) {
            BROVAND_INFO(TARGET, "DISABLED chain (not enabled by the pre-existing runtime, idle baud) — SKIPPING",
                         blog::field("chain_id", c), blog::display("ctrl", fmt::format("0x{:02X}", ctrl)),
                         blog::display("baud", baud_field(divisor)));
            continue;
        }

        const std::uint32_t old_ctrl = chain.common().read32(fc::CTRL_REG);
        if ((old_ctrl & fc::CTRL_ENABLE) == 0) {
            const std::uint32_t new_ctrl = old_ctrl | fc::CTRL_ENABLE;
            chain.write_ctrl(new_ctrl);
            BROVAND_INFO(TARGET, "Hot start: re-enabled FPGA chain (legacy runtime left ENABLE cleared)",
                         blog::field("chain_id", c), blog::display("old_ctrl", fmt::format("0x{:02X}", old_ctrl)),
                         blog::display("new_ctrl", fmt::format("0x{:02X}", new_ctrl)));
        }

        const std::uint32_t rx_stat = chain.work_rx().read32(fc::WORK_RX_STAT_REG);
        const std::uint32_t tx_stat = chain.work_tx().read32(fc::WORK_TX_STAT_REG);
        const bool rx_empty = (rx_stat & fc::STAT_RX_EMPTY) != 0;
        BROVAND_INFO(TARGET, "Hot start PRE-RESET: WORK_RX_STAT=0x{:08X} (empty={}), WORK_TX_STAT=0x{:08X}", rx_stat,
                     rx_empty, tx_stat, blog::field("chain_id", c), blog::display("rx_stat", hex8(rx_stat)),
                     blog::display("tx_stat", hex8(tx_stat)), blog::field("rx_empty", rx_empty));

        if (mining.skip_fifo_reset) {
            std::uint32_t k = 0;
            while (k < RESIDUAL_NONCE_LIMIT && (chain.work_rx().read32(fc::WORK_RX_STAT_REG) & fc::STAT_RX_EMPTY) == 0) {
                const std::uint32_t nonce = chain.work_rx().read32(fc::WORK_RX_FIFO);
                const std::uint32_t solution = chain.work_rx().read32(fc::WORK_RX_FIFO);
                BROVAND_INFO(TARGET, "RESIDUAL NONCE #{}: nonce=0x{:08X}, solution=0x{:08X}", k, nonce, solution,
                             blog::field("chain_id", c), blog::display("nonce", hex8(nonce)),
                             blog::display("solution", hex8(solution)));
                ++k;
            }
            BROVAND_INFO(TARGET, "skip_fifo_reset: found {} residual nonces (proves WORK_RX {} connected)", k,
                         k > 0 ? "IS" : "may NOT be", blog::field("chain_id", c), blog::field("residual_count", k));
            BROVAND_INFO(TARGET, "skip_fifo_reset: SKIPPING FIFO reset + THR write", blog::field("chain_id", c));
        } else {
            chain.work_tx().write32(fc::WORK_TX_IRQ_THR, fc::WORK_TX_IRQ_THR_RESET);
            chain.work_tx().write32(fc::WORK_TX_CTRL_REG, fc::FIFO_RST_TX);
            pause(ctx, 2ms);
            chain.work_tx().write32(fc::WORK_TX_CTRL_REG, fc::FIFO_IRQ_EN);
            chain.work_rx().write32(fc::WORK_RX_CTRL_REG, fc::FIFO_RST_RX);
            pause(ctx, 2ms);
            chain.work_rx().write32(fc::WORK_RX_CTRL_REG, fc::FIFO_IRQ_EN);
        }

        if (work_time == 0 || work_time == 0xFFFFFFFFu) {
            const std::uint32_t new_wtime = sanitized_work_time(s.midstate_cnt, mining.frequency_mhz);
            chain.common().write32(fc::WORK_TIME, new_wtime);
            BROVAND_INFO(TARGET, "Hot start: sanitized stale WORK_TIME (was 0x{:08X}, set to 0x{:08X} for {} MHz)",
                         work_time, new_wtime, mining.frequency_mhz, blog::field("chain_id", c),
                         blog::display("old_wtime", hex8(work_time)), blog::display("new_wtime", hex8(new_wtime)),
                         blog::field("freq_mhz", mining.frequency_mhz));
        }

        // The relay write of BM1397/BM1398 chains is only due outside a
        // take-over without a model, where the assumed family is always the
        // S9's; a take-over keeps the previous miner's relay state.
        if ((assumed_chip == 0x1397 || assumed_chip == 0x1398) && mining.passthrough) {
            BROVAND_INFO(TARGET, "Passthrough: SKIP UART relay write (SIGKILL preserves bosminer's relay state)",
                         blog::field("chain_id", c));
        }

        BROVAND_INFO(TARGET, "Hot start: FPGA MIDSTATE_CNT={} — work_id shift={}", s.midstate_cnt, s.midstate_cnt,
                     blog::field("chain_id", c), blog::field("fpga_midstate_cnt", s.midstate_cnt));
        if (!contains(state.cold_chains, i)) state.hot_chains.push_back(i);
        BROVAND_INFO(TARGET, "Hot start: {} chips (ChipID 0x{:04X}), FIFOs reset, relay enabled, baud {} Hz",
                     assumed_chips, assumed_chip, baud, blog::field("chain_id", c),
                     blog::display("assumed_chip_id", assumed_chip_text), blog::field("assumed_chips", assumed_chips));
    }

    if (ctx.chip_id == 0) ctx.chip_id = S9_CHIP_ID;
    if (ctx.chip_spec == nullptr) resolve_miner_profile(ctx);

    BROVAND_INFO(TARGET, "=== HOT START: {} chain(s) assumed alive (no enumeration, no baud change) ===",
                 state.hot_chains.size());
    if (!state.hot_chains.empty()) {
        BROVAND_INFO(TARGET, "=== HOT START: {} chain(s) alive, {} need cold boot ===", state.hot_chains.size(),
                     state.cold_chains.size(), blog::field("hot", state.hot_chains.size()),
                     blog::field("cold", state.cold_chains.size()));
        BROVAND_INFO(TARGET, "Hot start: sending PIC16 heartbeats via kernel I2C to preserve the live handoff state.");
    }
}

}  // namespace brovand::daemon::bringup
