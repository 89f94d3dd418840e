// Chip enumeration of the cold chains, the per-chain chip configuration with
// the controllers' guard, the chain voltage and READY, and the completion.

#include "fpga_bringup_cold_internal.hpp"

#include <brovand/modes/default/board_model.hpp>
#include <brovand/modes/default/graceful_shutdown.hpp>
#include <brovand_asic/chain.hpp>
#include <brovand_asic/chain_address.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/drivers/driver.hpp>
#include <brovand_asic/drivers/registry.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/i2c/axi_iic.hpp>
#include <brovand_hal/led.hpp>

#include <fmt/format.h>

#include <chrono>

namespace brovand::daemon::cold {

namespace fc = brovand_hal::fpga_chain;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t MAX_ATTEMPTS = 4;
constexpr std::uint16_t DSPIC_FLOOR_MV = 10000;
constexpr std::uint16_t DEFERRED_MV = 9400;

using brovand_common::hex4;

}  // namespace

// ---- Phase 6 --------------------------------------------------------------------------------

brovand_common::runtime::Task<void> enumerate_chips(std::shared_ptr<Bringup> b) {
    DaemonContext& ctx = *b->ctx;
    brovand_common::clock::Clock& clock = *ctx.seams.clock;
    BROVAND_INFO(TARGET, "--- Phase 6: ASIC Chip Detection with retry loop (up to {} retries per chain) ---",
                 MAX_ATTEMPTS - 1);
    BROVAND_INFO(TARGET, "Sending GetAddress broadcast on each cold chain — every ASIC chip will respond with its ID");
    brovand_asic::drivers::DriverRegistry registry = brovand_asic::drivers::build_driver_registry();
    const std::uint16_t latched = ctx.chip_id;
    const std::optional<float> floor = ctx.config.mining.min_chip_fraction;

    for (const std::size_t index : b->in.cold_chains) {
        const std::uint8_t chain_id = ctx.chains[index].chain_id;
        for (std::uint32_t k = 0; k < MAX_ATTEMPTS; ++k) {
            if (b->stopping()) co_return;
            b->heartbeat_sweep();
            if (k >= 1) {
                const std::uint32_t wait = k < 3 ? 3 : 4;
                BROVAND_INFO(TARGET, "Enumeration retry {}/{} on chain {} — waiting {}s for ASIC boot to complete...",
                             k + 1, MAX_ATTEMPTS, chain_id, wait, blog::field("chain_id", chain_id),
                             blog::field("attempt", k + 1), blog::field("max_attempts", MAX_ATTEMPTS),
                             blog::field("wait_secs", wait));
                for (std::uint32_t s = 0; s < wait; ++s) {
                    co_await clock.sleep(1s);
                    b->heartbeat_sweep();
                }
            }
            FpgaChainSlot& slot = ctx.chains[index];
            if (k >= 2) {
                BROVAND_INFO(TARGET, "Retry {}: toggling FPGA IP core (UART BREAK → IDLE reset)", k + 1,
                             blog::field("chain_id", chain_id));
                if (slot.fpga) slot.fpga->reset_ip_core();
                b->hw().sleep(100ms);
            }
            if (k >= 1) {
                if (slot.fpga) slot.fpga->reconfigure(b->ctrl_value);
                b->hw().sleep(500ms);
            }
            b->set_pause(true);

            brovand_asic::drivers::AsicResult<brovand_asic::chain::Enumeration> found =
                std::unexpected(brovand_asic::AsicError::no_chips_detected(chain_id));
            if (slot.fpga) {
                brovand_asic::chain::ChainView view(chain_id, *slot.fpga);
                found = brovand_asic::chain::enumerate_with_baud_probe(view);
            }
            if (!found) {
                const std::string error = found.error().to_string();
                if (k < MAX_ATTEMPTS - 1) {
                    BROVAND_WARN(TARGET, "Enumeration attempt {}/{} failed on chain {} — will retry after delay", k + 1,
                                 MAX_ATTEMPTS, chain_id, blog::field("chain_id", chain_id),
                                 blog::text("error", error), blog::field("attempt", k + 1),
                                 blog::field("max_attempts", MAX_ATTEMPTS));
                } else {
                    slot.alive = false;
                    slot.chip_id = 0;
                    slot.chip_count = 0;
                    slot.failure = fmt::format("chip enumeration failed after {} attempts: {}", MAX_ATTEMPTS, error);
                    BROVAND_ERROR(TARGET,
                                  "Chip enumeration FAILED on chain {} after {} attempts — no chips responded to "
                                  "GetAddress broadcast. Check: hash board power (PSU on?), UART cable, FPGA "
                                  "bitstream, board connector. This chain won't mine.",
                                  chain_id, MAX_ATTEMPTS, blog::field("chain_id", chain_id),
                                  blog::text("error", error), blog::field("attempts", MAX_ATTEMPTS));
                }
                b->hw().sleep(200ms);
                b->set_pause(false);
                continue;
            }

            const std::uint8_t n = found->chip_count;
            const std::uint16_t c = found->chip_id;
            slot.chip_count = n;
            slot.chip_id = c;
            BROVAND_INFO(TARGET, "Chain {} enumerated: {} chips detected, ChipID 0x{:04X} = {} (attempt {}/{})",
                         chain_id, n, c, chip_display_name(c), k + 1, MAX_ATTEMPTS, blog::field("chain_id", chain_id),
                         blog::field("chip_count", n), blog::text("chip_id", hex4(c)),
                         blog::text("chip", chip_display_name(c)), blog::field("attempt", k + 1));
            const std::uint32_t e = expected_chips(b->model(), c, ctx.chip_spec);
            const float f = chip_fraction(n, e);
            if (n < e) {
                BROVAND_WARN(TARGET, "ASIC enumeration shortfall on chain {}: found {} of {} expected chips ({:.3f})",
                             chain_id, n, e, f, blog::field("chain_id", chain_id), blog::field("chip_count", n),
                             blog::field("expected_chips", e), blog::display("fraction", f),
                             blog::text("event", "enum_shortfall"));
            }
            if (chip_floor_refuses(floor, n, e)) {
                slot.alive = false;
                slot.failure = fmt::format("{} of {} chips, below mining.min_chip_fraction", n, e);
                BROVAND_ERROR(TARGET,
                              "Chain {} below mining.min_chip_fraction floor ({:.3f} < {:.3f}); Phase 7 will not mine "
                              "this chain",
                              chain_id, f, *floor, blog::field("chain_id", chain_id), blog::field("chip_count", n),
                              blog::field("expected_chips", e), blog::display("fraction", f),
                              blog::display("min_chip_fraction", *floor));
            }
            const std::uint8_t r = brovand_asic::drivers::classify_chip_id_conflict(latched, c, b->xil25_log_only);
            if (r == 1) {
                slot.alive = false;
                slot.failure = fmt::format("chip id 0x{:04X} differs from the latched 0x{:04X}", c, latched);
                BROVAND_ERROR(TARGET,
                              "Mixed production chip IDs across chains: chain {} has 0x{:04X} but the latched driver "
                              "is 0x{:04X}. This chain will not be mined with the wrong driver.",
                              chain_id, c, latched, blog::field("chain_id", chain_id),
                              blog::text("expected", hex4(latched)), blog::text("actual", hex4(c)),
                              blog::text("event", "mixed_chip_id_refused"));
            } else if (r == 2) {
                BROVAND_WARN(TARGET,
                             "Mixed production chip IDs across chains on .25-class XIL: chain {} has 0x{:04X} but the "
                             "latched driver is 0x{:04X}. Log-only unless mining.enforce_mixed_chip_id_refusal_on_xil25 "
                             "is enabled.",
                             chain_id, c, latched, blog::field("chain_id", chain_id),
                             blog::text("expected", hex4(latched)), blog::text("actual", hex4(c)),
                             blog::text("event", "mixed_chip_id_log_only"));
            } else if (c != latched) {
                BROVAND_WARN(TARGET,
                             "Mixed chip types across chains — chain {} has 0x{:04X} but chain 6 has 0x{:04X}. Using "
                             "first chain's driver for all. This is unusual but supported by Universal Hash Board "
                             "Compatibility.",
                             chain_id, c, latched, blog::field("chain_id", chain_id),
                             blog::text("expected", hex4(latched)), blog::text("actual", hex4(c)));
            }
            // Done: the pause stays raised into the chip configuration.
            break;
        }
    }
    finish_chip_enumeration(ctx, std::move(registry));
}

// ---- Phase 7 ----------------------------------------------------------------------------------

namespace {

struct Phase7 {
    brovand_asic::drivers::DriverRegistry registry;
    PicType kind = PicType::Pic16F1704;
    std::uint16_t latched = 0x1387;
    std::uint8_t default_chips = S9_CHIPS_PER_CHAIN;
    std::optional<std::uint8_t> expected_by_model;
    std::vector<std::uint8_t> pic_list;
    std::uint16_t target = 0;
};

void post_open_core_guard(Bringup& b, const FpgaChainSlot& slot, std::uint8_t pic_addr) {
    const bool passthrough = b.ctx->config.mining.passthrough;
    BROVAND_INFO(TARGET, "POST_OPENCORE_GUARD: checking recovery conditions", blog::field("chain_id", slot.chain_id),
                 blog::text("pic_addr", hex2(pic_addr)), blog::field("phase7_passthrough", passthrough),
                 blog::field("use_devmem_i2c", b.in.use_devmem_i2c));
    if (passthrough || !b.in.use_devmem_i2c) return;
    if (b.env().mem) fc::flush_tx_fifos_devmem(b.env());
    b.hw().sleep(500ms);
    if (b.in.axi) b.in.axi->bus_recovery();
    b.hw().sleep(50ms);
    for (const std::uint8_t addr : b.copy_pic_list()) {
        for (std::uint32_t attempt = 0; attempt < 3; ++attempt) {
            if (b.pic16_heartbeat(addr)) {
                BROVAND_INFO(TARGET, "Post-open-core PIC recovery OK", blog::field("chain_id", slot.chain_id),
                             blog::field("attempt", attempt), blog::text("pic_addr", hex2(addr)));
                break;
            }
            BROVAND_WARN(TARGET, "Post-open-core PIC NACK — bus recovery + retry", blog::field("chain_id", slot.chain_id),
                         blog::field("attempt", attempt), blog::text("pic_addr", hex2(addr)));
            if (b.in.axi) b.in.axi->bus_recovery();
            b.hw().sleep(std::chrono::milliseconds(100 * (attempt + 1)));
            if (attempt == 2) {
                BROVAND_ERROR(TARGET, "Post-open-core PIC 0x{:02X} UNRECOVERABLE after 3 attempts", addr,
                              blog::field("chain_id", slot.chain_id), blog::text("pic_addr", hex2(addr)));
            }
        }
    }
}

// The voltage the chain runs at, written to a dsPIC when the configuration
// asks for one.
void chain_voltage(Bringup& b, const Phase7& p7, FpgaChainSlot& slot, std::uint8_t pic_addr) {
    const auto& mining = b.ctx->config.mining;
    if (p7.kind == PicType::DsPic33EP) {
        const std::uint16_t profile_mv =
            b.ctx->chip_spec != nullptr ? b.ctx->chip_spec->default_voltage_mv : DEFAULT_DSPIC_MV;
        std::uint16_t mv = mining.voltage_mv;
        if (mv < DSPIC_FLOOR_MV) {
            BROVAND_WARN(TARGET, "Config voltage_mv={} is below dsPIC range — using profile default {} mV", mv,
                         profile_mv, blog::field("config_mv", mv), blog::field("profile_mv", profile_mv));
            mv = profile_mv;
        }
        if (mining.passthrough) {
            slot.voltage_mv = mv;
            BROVAND_INFO(TARGET, "PASSTHROUGH: preserving donor voltage state — skipping phase7 voltage write",
                         blog::field("chain_id", slot.chain_id), blog::field("voltage_mv", mv));
            return;
        }
        const DspicVoltagePlan plan = plan_dspic_voltage(mv, profile_mv, pic_addr);
        std::string error;
        if (plan.frame) {
            auto written = b.ctx->i2c_service
                               ? b.ctx->i2c_service->write(pic_addr, *plan.frame)
                               : brovand_hal::HalResult<void>(
                                     std::unexpected(brovand_hal::HalError::other("I2C service channel closed")));
            if (written) {
                slot.voltage_mv = plan.record_mv;
                BROVAND_INFO(TARGET, "dsPIC voltage reduced to {} mV", plan.record_mv,
                             blog::field("chain_id", slot.chain_id), blog::field("voltage_mv", plan.record_mv));
                return;
            }
            error = written.error().to_string();
        } else {
            error = plan.refusal.value_or(std::string());
        }
        slot.voltage_mv = profile_mv;
        BROVAND_WARN(TARGET, "dsPIC failed to reduce voltage — running at init {} mV", profile_mv,
                     blog::field("chain_id", slot.chain_id), blog::text("error", error));
        return;
    }
    if (mining.passthrough) {
        slot.voltage_mv = mining.voltage_mv;
        BROVAND_INFO(TARGET, "PASSTHROUGH: preserving donor voltage state — skipping phase7 voltage write",
                     blog::field("chain_id", slot.chain_id), blog::field("voltage_mv", mining.voltage_mv));
        return;
    }
    slot.voltage_mv = DEFERRED_MV;
    BROVAND_INFO(TARGET, "Voltage reduction DEFERRED to mining phase quiet window",
                 blog::field("chain_id", slot.chain_id), blog::field("target_mv", mining.voltage_mv));
    // The mining heartbeat lowers it once its heartbeats are stable, and
    // leaves what it applied where the dispatcher's record of the chain
    // takes it up.
    slot.applied_mv_cell = std::make_shared<std::atomic<std::uint32_t>>(0);
    b.ctx->deferred_voltage_reductions.push_back(
        DeferredVoltageReduction{slot.chain_id, pic_addr, slot.applied_mv_cell});
}

void chain_ready(Bringup& b, const Phase7& p7, FpgaChainSlot& slot) {
    slot.alive = true;
    slot.frequency_mhz = p7.target;
    // Where a voltage applied outside the dispatcher (the deferred reduction,
    // a thermal restart, a wake) reaches its record of the chain.
    if (!slot.applied_mv_cell) slot.applied_mv_cell = std::make_shared<std::atomic<std::uint32_t>>(0);
    if (b.ctx->led_sender) (void)b.ctx->led_sender->try_send(brovand_hal::led::ChainStatus{slot.chain_id});
}

void ready_line(const Phase7& p7, const FpgaChainSlot& slot, const brovand_asic::drivers::AsicDriver& driver) {
    const double ghs = static_cast<double>(slot.chip_count) * static_cast<double>(driver.core_count()) *
                       static_cast<double>(p7.target) / 1000.0;
    const std::string est = fmt::format("{:.1f} GH/s ({:.2f} TH/s)", ghs, ghs / 1000.0);
    BROVAND_INFO(TARGET, "Chain {} READY — {} x {} chips at {} MHz (~{:.1f} GH/s)", slot.chain_id, slot.chip_count,
                 driver.name(), p7.target, ghs, blog::field("chain_id", slot.chain_id),
                 blog::field("chips", slot.chip_count), blog::text("chip", driver.name()),
                 blog::field("freq_mhz", p7.target), blog::text("est_hashrate", est));
}

void gap_step(Bringup& b) {
    if (b.env().mem) fc::flush_tx_fifos_devmem(b.env());
    b.set_pause(false);
    b.hw().sleep(200ms);
    for (const std::uint8_t addr : b.copy_pic_list()) {
        if (auto sent = b.pic16_heartbeat(addr); sent) {
            BROVAND_INFO(TARGET, "PHASE7_GAP_HB: PIC 0x{:02X} OK", addr);
        } else {
            BROVAND_WARN(TARGET, "PHASE7_GAP_HB: PIC 0x{:02X} FAIL: {}", addr, sent.error().to_string());
        }
    }
}

}  // namespace

void configure_chains(Bringup& b, std::uint16_t target_mhz) {
    DaemonContext& ctx = *b.ctx;
    const auto& mining = ctx.config.mining;
    Phase7 p7;
    p7.registry = brovand_asic::drivers::build_driver_registry();
    p7.kind = b.pic_kind();
    p7.latched = ctx.chip_id != 0 ? ctx.chip_id : 0x1387;
    if (const auto* row = brovand_asic::drivers::chip_spec_for(p7.latched)) p7.default_chips = row->chips_per_chain;
    p7.expected_by_model = chips_per_chain_for_model(b.model());
    p7.pic_list = ctx.pic_addresses;
    p7.target = target_mhz;

    for (FpgaChainSlot& slot : ctx.chains) {
        // Nothing more is configured or powered once a stop was asked for.
        if (b.stopping()) return;
        const std::uint8_t pic_addr = pic_address_for_position(connector_position(ctx.chip_spec, slot.chain_id), ctx);
        // A chain that failed its enumeration stays off: the model hint is
        // for chains taken over without one, never for a board that did not
        // answer.
        if (!slot.failure.empty()) continue;
        if (slot.chip_id == 0) {
            if (!b.model()) continue;
            slot.chip_id = p7.latched;
            slot.chip_count = p7.default_chips;
            BROVAND_INFO(TARGET, "Phase 7: using model hint for unenumerated chain during passthrough handoff",
                         blog::field("chain_id", slot.chain_id), blog::text("chip_id", hex4(slot.chip_id)),
                         blog::field("chips", slot.chip_count));
        }
        const std::uint8_t r =
            brovand_asic::drivers::classify_chip_id_conflict(p7.latched, slot.chip_id, b.xil25_log_only);
        if (r == 1) {
            slot.alive = false;
            slot.failure = fmt::format("chip id 0x{:04X} differs from the latched 0x{:04X}", slot.chip_id, p7.latched);
            BROVAND_ERROR(TARGET, "Phase 7: skipping chain {} with divergent production chip ID 0x{:04X}; latched driver is 0x{:04X}",
                          slot.chain_id, slot.chip_id, p7.latched, blog::field("chain_id", slot.chain_id),
                          blog::text("expected", hex4(p7.latched)), blog::text("actual", hex4(slot.chip_id)),
                          blog::text("event", "mixed_chip_id_phase7_skip"));
            continue;
        }
        if (r == 2) {
            BROVAND_WARN(TARGET,
                         "Phase 7: .25-class XIL log-only mixed-chip policy keeps chain {} eligible despite 0x{:04X} vs "
                         "latched 0x{:04X}",
                         slot.chain_id, slot.chip_id, p7.latched, blog::field("chain_id", slot.chain_id),
                         blog::text("expected", hex4(p7.latched)), blog::text("actual", hex4(slot.chip_id)),
                         blog::text("event", "mixed_chip_id_phase7_log_only"));
        }
        if (mining.min_chip_fraction) {
            std::uint32_t expected = p7.default_chips;
            if (p7.expected_by_model) {
                expected = *p7.expected_by_model;
            } else if (const auto* row = brovand_asic::drivers::chip_spec_for(slot.chip_id)) {
                expected = row->chips_per_chain;
            }
            if (chip_floor_refuses(mining.min_chip_fraction, slot.chip_count, expected)) {
                slot.alive = false;
                slot.failure = fmt::format("{} of {} chips, below mining.min_chip_fraction", slot.chip_count, expected);
                const float fraction = chip_fraction(slot.chip_count, expected);
                BROVAND_ERROR(TARGET, "Phase 7: skipping chain {} below mining.min_chip_fraction floor ({} < {})",
                              slot.chain_id, brovand_common::text::display_f32(fraction),
                              brovand_common::text::display_f32(*mining.min_chip_fraction),
                              blog::field("chain_id", slot.chain_id), blog::field("chip_count", slot.chip_count),
                              blog::field("expected_chips", expected), blog::display("fraction", fraction),
                              blog::display("min_chip_fraction", *mining.min_chip_fraction));
                continue;
            }
        }
        const std::shared_ptr<const brovand_asic::drivers::AsicDriver> driver = p7.registry.get(slot.chip_id);
        if (!driver) continue;

        if (mining.passthrough) {
            const std::uint32_t work_time = slot.fpga ? slot.fpga->common().read32(fc::WORK_TIME) : 0;
            BROVAND_INFO(TARGET,
                         "PASSTHROUGH: Keeping inherited ASIC config (PLL, baud, TicketMask, cores). WORK_TIME=0x{:08X}. "
                         "Skipping init_chain + open-core.",
                         work_time, blog::field("chain_id", slot.chain_id),
                         blog::text("work_time", fmt::format("0x{:08X}", work_time)));
        } else {
            for (const std::uint8_t addr : p7.pic_list) (void)b.pic16_heartbeat(addr);
            b.set_pause(true);
            BROVAND_INFO(TARGET, "Assigning addresses to {} chips on chain {} (addresses spaced evenly across 0x00-0xFF)",
                         slot.chip_count, slot.chain_id, blog::field("chain_id", slot.chain_id),
                         blog::field("chip_count", slot.chip_count));
            brovand_asic::drivers::AsicResult<void> addressed =
                std::unexpected(brovand_asic::AsicError::no_chips_detected(slot.chain_id));
            if (slot.fpga) {
                brovand_asic::chain::ChainView view(slot.chain_id, *slot.fpga);
                view.chip_count = slot.chip_count;
                view.chip_id = slot.chip_id;
                addressed = brovand_asic::chain::assign_addresses(view);
            }
            if (!addressed) {
                slot.failure = "address assignment failed: " + addressed.error().to_string();
                BROVAND_ERROR(TARGET,
                              "Address assignment FAILED on chain {} — chips aren't responding to Chain Inactive command",
                              slot.chain_id, blog::field("chain_id", slot.chain_id),
                              blog::text("error", addressed.error().to_string()));
                b.set_pause(false);
                continue;
            }
            if (b.stopping()) return;
            if (auto init = driver->init_chain(*slot.fpga, slot.chip_count, target_mhz); !init) {
                slot.failure = "driver init failed: " + init.error().to_string();
                BROVAND_ERROR(TARGET, "Driver init FAILED on chain {} — chip-specific initialization sequence failed",
                              slot.chain_id, blog::field("chain_id", slot.chain_id),
                              blog::text("error", init.error().to_string()));
                b.set_pause(false);
                continue;
            }
            BROVAND_INFO(TARGET, "Sending open-core init work to activate SHA-256 cores",
                         blog::field("chain_id", slot.chain_id));
            if (auto nonces = driver->open_cores(*slot.fpga); nonces) {
                BROVAND_INFO(TARGET, "Open-core complete: {} init nonces received — all cores active", *nonces,
                             blog::field("chain_id", slot.chain_id), blog::field("init_nonces", *nonces));
            } else {
                BROVAND_ERROR(TARGET, "Open-core FAILED on chain {} — cores may not be active", slot.chain_id,
                              blog::field("chain_id", slot.chain_id), blog::text("error", nonces.error().to_string()));
            }
        }

        if (b.stopping()) return;
        post_open_core_guard(b, slot, pic_addr);
        chain_ready(b, p7, slot);
        chain_voltage(b, p7, slot, pic_addr);
        ready_line(p7, slot, *driver);
        if (!mining.passthrough) gap_step(b);
    }
}

// ---- completion ----------------------------------------------------------------------------

// A chain bring-up left off gets its rail switched off now rather than at
// the stop: a board that is not mined must not sit powered for the whole run.
void power_off_failed_chains(Bringup& b) {
    DaemonContext& ctx = *b.ctx;
    const PicType kind = b.pic_kind();
    for (const FpgaChainSlot& slot : ctx.chains) {
        if (slot.alive || slot.failure.empty()) continue;
        const std::uint8_t addr = pic_address_for_position(connector_position(ctx.chip_spec, slot.chain_id), ctx);
        ctx.left_off_pic_addresses.push_back(addr);
        BROVAND_WARN(TARGET, "Chain {} left off: {} — switching its voltage off", slot.chain_id, slot.failure,
                     blog::field("chain_id", slot.chain_id), blog::text("reason", slot.failure),
                     blog::text("pic_addr", hex2(addr)));
        (void)power_off_chain_directly(ctx, slot.chain_id, addr, kind);
    }
}

void complete(Bringup& b, std::uint16_t target_mhz) {
    DaemonContext& ctx = *b.ctx;
    power_off_failed_chains(b);
    b.set_pause(false);
    std::size_t active = 0;
    std::size_t chips = 0;
    const FpgaChainSlot* first_ready = nullptr;
    for (const FpgaChainSlot& slot : ctx.chains) {
        if (!slot.alive) continue;
        ++active;
        chips += slot.chip_count;
        if (first_ready == nullptr) first_ready = &slot;
    }
    if (first_ready != nullptr && first_ready->chip_id != ctx.chip_id) {
        BROVAND_INFO(TARGET, "Correcting chip_id from noise (0x{:04X}) to real mining chip (0x{:04X})", ctx.chip_id,
                     first_ready->chip_id, blog::text("old_chip_id", hex4(ctx.chip_id)),
                     blog::text("real_chip_id", hex4(first_ready->chip_id)));
        ctx.chip_id = first_ready->chip_id;
    }
    ctx.pic_addresses = b.copy_pic_list();
    std::string addrs;
    for (const std::uint8_t a : ctx.pic_addresses) {
        if (!addrs.empty()) addrs += ", ";
        addrs += hex2(a);
    }
    BROVAND_INFO(TARGET, "Initialized PIC list for mining heartbeat: {} PIC(s)", ctx.pic_addresses.size(),
                 blog::field("pic_count", ctx.pic_addresses.size()), blog::text("addrs", addrs));
    BROVAND_INFO(TARGET, "=== HARDWARE INIT COMPLETE ===");
    BROVAND_INFO(TARGET, "{} chain(s) with {} total ASIC chips at {} MHz — ready to connect to pool and start mining!",
                 active, chips, target_mhz, blog::field("active_chains", active), blog::field("total_chips", chips),
                 blog::field("frequency_mhz", target_mhz));
}

}  // namespace brovand::daemon::cold
