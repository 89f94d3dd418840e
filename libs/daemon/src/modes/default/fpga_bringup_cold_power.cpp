// The cold path of the bring-up from the IP cores going off to the ASIC boot
// wait: UART BREAK, reset release, the voltage controllers' firmware, power
// cycle and initialisation with retries, the settle and read-back, and the
// IP cores back on.

#include "fpga_bringup_cold_internal.hpp"

#include <brovand/modes/default/pic_heartbeat.hpp>
#include <brovand/modes/energise_gate.hpp>
#include <brovand_asic/drivers/registry.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_asic/pic/pic.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/gpio.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace brovand::daemon::cold {

namespace fc = brovand_hal::fpga_chain;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t DEFAULT_RESET_GPIO_BASE = 893;

std::uint32_t reset_gpio(const Bringup& b, std::uint32_t position) {
    const MinerProfile* p = b.ctx->chip_spec;
    return (p != nullptr ? p->asic_reset_gpio_base : DEFAULT_RESET_GPIO_BASE) + position;
}

// The output-register mirror of a position's reset line (positions 0..2,
// only without a configured model).
void mirror_reset_bit(const Bringup& b, std::uint32_t position) {
    if (b.model() || !b.in.gpio_output_or || position > 2) return;
    b.in.gpio_output_or(0x200u << position);
}

brovand_asic::pic::Pic16Handle pic16_handle(const Bringup& b, std::uint8_t addr) {
    return brovand_asic::pic::Pic16Handle{*b.ctx->i2c_service, b.ctx->seams.hw.clock, {}, addr, 0};
}

// A stop asked for while a controller's init runs (its warm-up takes
// seconds) leaves that rail off too: the init writes no SetVoltage or
// ENABLE once the shutdown token is set.
brovand_asic::dspic::DspicHandle dspic_handle(const Bringup& b, std::uint8_t addr) {
    auto handle = brovand_asic::dspic::DspicHandle::create(*b.ctx->i2c_service, b.ctx->seams.hw.clock, addr,
                                                           std::nullopt);
    handle.stop_requested = [token = b.ctx->shutdown] { return token.is_cancelled(); };
    return handle;
}

std::string no_service_text() { return "I2C service channel closed"; }

// 200 MHz / (16 * (div + 1)); 0 when the divisor term leaves 32 bits.
std::uint64_t dump_baud(std::uint32_t div) {
    const std::uint64_t term = (static_cast<std::uint64_t>(div) + 1) * 16;
    if (term > std::numeric_limits<std::uint32_t>::max()) return 0;
    return 200'000'000ULL / term;
}

const char* on_off(bool on) { return on ? "ON" : "OFF"; }
const char* yes_no_caps(bool set) { return set ? "yes" : "NO"; }

// One initialisation attempt of a position's controller: the firmware
// text on success, the error text on failure.
struct InitAttempt {
    bool ok = false;
    std::string firmware;
    std::string error;
    // The class a PIC16's application reported.
    brovand_asic::pic::Pic16Firmware pic16{};
};

// The first PIC16 class identified becomes the daemon's; true when this
// attempt set it.
bool adopt_pic16_firmware(DaemonContext& ctx, const InitAttempt& attempt) {
    if (ctx.pic_firmware.known() || !attempt.pic16.known()) return false;
    ctx.pic_firmware = attempt.pic16;
    return true;
}

// Recorded before the attempt: an attempt cut short (a failure midway, the
// init time limit) may already have switched the rail on, and the graceful
// shutdown must reach every controller that might be live.
void record_powered(DaemonContext& ctx, std::uint32_t position, std::uint8_t addr, PicType kind) {
    for (const PoweredController& c : ctx.powered_controllers)
        if (c.pic_address == addr) return;
    ctx.powered_controllers.push_back(PoweredController{.position = position, .pic_address = addr, .kind = kind});
}

InitAttempt init_controller_at(Bringup& b, std::uint32_t position, std::uint8_t addr, PicType kind) {
    if (!b.ctx->i2c_service) return {false, {}, no_service_text()};
    record_powered(*b.ctx, position, addr, kind);
    if (kind == PicType::DsPic33EP) {
        auto handle = dspic_handle(b, addr);
        handle.dangerous_temp_c = b.ctx->config.thermal.dangerous_temp_c;
        auto done = brovand_asic::dspic::cold_boot_init(handle, b.dspic_target_mv, false);
        if (!done && handle.refused_temp_c) {
            b.ctx->energise_refusal = fmt::format(
                "{} — chain {} (dsPIC 0x{:02X}) read {:.1f} °C before its rail went on, at or above "
                "dangerous_temp_c {} °C; hash boards left off",
                brovand::modes::TOO_HOT_TO_ENERGISE, b.chain_id_of_position(position), addr, *handle.refused_temp_c,
                unsigned{b.ctx->config.thermal.dangerous_temp_c});
            BROVAND_ERROR(TARGET, "{}", *b.ctx->energise_refusal, blog::field("chain_id", b.chain_id_of_position(position)),
                          blog::text("pic_addr", hex2(addr)), blog::display("temp_c", *handle.refused_temp_c),
                          blog::field("dangerous_temp_c", b.ctx->config.thermal.dangerous_temp_c));
        }
        if (!done) return {false, {}, done.error().to_string()};
        const auto& fw = handle.detected_firmware.kind != brovand_asic::dspic::DspicFirmware::Kind::Unknown
                             ? handle.detected_firmware
                             : handle.firmware;
        return {true, fw.to_string(), {}};
    }
    auto handle = pic16_handle(b, addr);
    auto done = brovand_asic::pic::init_controller(handle, PIC16_INIT_CODE);
    if (!done) return {false, {}, done.error().to_string()};
    return {true, handle.firmware.to_string(), {}, handle.firmware};
}

}  // namespace

// ---- Step 5.1 ----------------------------------------------------------------------------

brovand_common::runtime::Task<void> ip_cores_off(std::shared_ptr<Bringup> b) {
    BROVAND_INFO(TARGET,
                 "Step 5.1: Disabling FPGA IP core on cold chains (bosminer enter_reset: IP core off BEFORE GPIO reset)");
    {
        const brovand_asic::drivers::DriverRegistry registry = brovand_asic::drivers::build_driver_registry();
        b->ctrl_value = fpga_ctrl_value(registry, b->ctx->chip_id);
    }
    for (const std::size_t i : b->in.cold_chains) {
        const FpgaChainSlot& slot = b->ctx->chains[i];
        if (slot.fpga) {
            const auto& common = slot.fpga->common();
            common.write32(fc::CTRL_REG, common.read32(fc::CTRL_REG) & ~fc::CTRL_ENABLE);
        }
        BROVAND_INFO(TARGET, "Chain {} FPGA IP core DISABLED (single clean disable, matching bosminer enter_reset)",
                     slot.chain_id, blog::field("chain_id", slot.chain_id));
    }
    const std::uint64_t hold = uart_break_ms(b->model().has_value());
    BROVAND_INFO(TARGET, "UART BREAK: holding TX LOW for {}ms (ASIC baud reset to 115200)", hold);
    co_await b->ctx->seams.clock->sleep(std::chrono::milliseconds(hold));
}

// ---- Steps 5.2 and 5.2a ------------------------------------------------------------------

brovand_common::runtime::Task<void> release_resets(std::shared_ptr<Bringup> b) {
    BROVAND_INFO(TARGET, "Step 5.2: Releasing RESET on cold hash boards (GPIO HIGH — PICs reachable for I2C init)");
    const auto& root = b->env().root;
    for (const std::uint32_t p : b->positions) {
        const std::uint32_t gpio = reset_gpio(*b, p);
        (void)brovand_hal::gpio::write_attr(root, gpio, "direction", "out");
        (void)brovand_hal::gpio::write_attr(root, gpio, "value", "1");
        mirror_reset_bit(*b, p);
        const std::uint8_t chain_id = b->chain_id_of_position(p);
        BROVAND_INFO(TARGET, "Chain {} RESET released (GPIO {} = HIGH) — PIC I2C now reachable", chain_id, gpio,
                     blog::field("chain_id", chain_id), blog::field("gpio", gpio));
    }
    co_await b->ctx->seams.clock->sleep(100ms);

    BROVAND_INFO(TARGET,
                 "Step 5.2a: Refreshing heartbeats on cold chain PICs (prevent watchdog timeout during init)");
    for (const std::uint32_t p : b->positions) b->heartbeat(b->pic_addr_of_position(p), b->pic_kind());
}

// ---- Steps 5.2b and 5.2c -------------------------------------------------------------------

brovand_common::runtime::Task<void> pic_firmware_and_discharge(std::shared_ptr<Bringup> b) {
    DaemonContext& ctx = *b->ctx;
    if (ctx.pic_firmware.known()) {
        BROVAND_INFO(TARGET,
                     "Step 5.2b: Skipping cold chain PIC probe — firmware already known ({}), avoiding I2C_RDWR bus "
                     "corruption",
                     ctx.pic_firmware.to_string());
        for (const std::uint32_t p : b->positions) {
            if (b->pic_kind() == PicType::DsPic33EP) {
                BROVAND_INFO(TARGET, "Step 5.2b: SKIP dsPIC disable (preserving PSU power-on state)");
                continue;
            }
            if (ctx.i2c_service) (void)brovand_asic::pic::service_write(pic16_handle(*b, b->pic_addr_of_position(p)));
        }
    } else {
        BROVAND_INFO(TARGET,
                     "Step 5.2b: Detecting PIC firmware and disabling voltage on cold chains (DC-DC power cycle)");
        for (const std::uint32_t p : b->positions) {
            const std::uint8_t chain_id = b->chain_id_of_position(p);
            if (b->pic_kind() == PicType::DsPic33EP) {
                BROVAND_INFO(TARGET, "Step 5.2b: SKIP dsPIC disable+detect (write-only init in Step 5.3)",
                             blog::field("chain_id", chain_id));
                BROVAND_INFO(TARGET, "dsPIC Step 5.2b skipped for chain {}", chain_id);
                continue;
            }
            const std::uint8_t addr = b->pic_addr_of_position(p);
            if (!ctx.i2c_service) {
                BROVAND_INFO(TARGET, "PIC firmware detection failed on chain {} — skipping voltage disable", chain_id,
                             blog::field("chain_id", chain_id), blog::text("pic_addr", hex2(addr)),
                             blog::text("error", no_service_text()));
                continue;
            }
            auto handle = pic16_handle(*b, addr);
            // The firmware byte read directly, so that a controller that does
            // not answer is told apart from one with an unknown firmware.
            auto byte = brovand_asic::pic::service_read(handle);
            if (!byte) {
                BROVAND_INFO(TARGET, "PIC firmware detection failed on chain {} — skipping voltage disable", chain_id,
                             blog::field("chain_id", chain_id), blog::text("pic_addr", hex2(addr)),
                             blog::text("error", byte.error().to_string()));
                continue;
            }
            handle.firmware = brovand_asic::pic::Pic16Firmware::classify(*byte);
            if (!ctx.pic_firmware.known() && handle.firmware.known()) ctx.pic_firmware = handle.firmware;
            if (auto off = brovand_asic::pic::service_write(handle); off) {
                BROVAND_INFO(TARGET, "DC-DC disabled on chain {} — power cycling for clean cold start", chain_id,
                             blog::field("chain_id", chain_id), blog::text("pic_addr", hex2(addr)),
                             blog::text("firmware", ctx.pic_firmware.to_string()));
            } else {
                BROVAND_INFO(TARGET, "Could not disable voltage on chain {} — may be true cold boot (DC-DC never enabled)",
                             chain_id, blog::field("chain_id", chain_id), blog::text("error", off.error().to_string()));
            }
        }
    }

    BROVAND_INFO(TARGET,
                 "Step 5.2c: Waiting 1s for capacitor discharge on cold chains (heartbeating hot chain PICs)...");
    co_await b->ctx->seams.clock->sleep(1s);
    b->heartbeat_sweep();
}

// ---- Step 5.3: fan proof, probe and fast pass ---------------------------------------------

brovand_common::runtime::Task<void> fan_gate(std::shared_ptr<Bringup> b) {
    DaemonContext& ctx = *b->ctx;
    if (!ctx.fan_controller || ctx.config.mining.passthrough || ctx.config.thermal.immersion.enabled) co_return;
    // Any fan turning clears; a unit whose every fan stands still would cook
    // its boards until the thermal supervision, which starts after the
    // bring-up, noticed. The waits suspend on the run's clock: the fans
    // spin up meanwhile.
    const brovand_common::clock::Instant deadline = ctx.seams.clock->now() + brovand::modes::FAN_GATE_WINDOW;
    for (;;) {
        const std::uint32_t rpm = brovand::modes::max_fan_rpm(*ctx.fan_controller);
        if (rpm > 0) {
            BROVAND_INFO(TARGET, "Fan RPM gate cleared before the first rail", blog::field("max_rpm", rpm));
            co_return;
        }
        if (ctx.seams.clock->now() >= deadline) break;
        co_await ctx.seams.clock->sleep(brovand::modes::FAN_GATE_STEP);
    }
    ctx.energise_refusal = std::string(brovand::modes::FAN_RPM_GATE_REFUSAL);
    BROVAND_ERROR(TARGET, "{}", *ctx.energise_refusal);
}

void probe_and_fast_init(Bringup& b) {
    BROVAND_INFO(TARGET, "--- Step 5.3: PIC Voltage Controller Init (I2C) ---");
    BROVAND_INFO(TARGET, "Each hash board has a PIC16F1704 that controls chip voltage via I2C bus {}", 0);

    BROVAND_INFO(TARGET, "Step 5.3a: Probing PICs in current state (no RESET — preserving existing PIC state)");
    bool any = false;
    for (const std::uint32_t p : b.positions) {
        const std::uint8_t addr = b.pic_addr_of_position(p);
        if (!b.ctx->i2c_service) continue;
        std::optional<std::uint8_t> answer;
        if (b.pic_kind() == PicType::DsPic33EP) {
            auto read = b.ctx->i2c_service->read(addr, 1);
            if (read && !read->empty()) answer = read->front();
        } else {
            auto read = brovand_asic::pic::service_read(pic16_handle(b, addr));
            if (read) answer = *read;
        }
        if (!answer) continue;
        any = true;
        BROVAND_INFO(TARGET, "PIC at 0x{:02X} responding after reset (raw: 0x{:02X})", addr, *answer,
                     blog::text("i2c_addr", hex2(addr)), blog::text("response", hex2(*answer)));
    }
    if (!any) {
        BROVAND_WARN(TARGET,
                     "No PICs responding after reset — hash boards may lack PSU power (12V from 6-pin connectors)");
    }

    b.dspic_target_mv = b.ctx->chip_spec != nullptr ? b.ctx->chip_spec->default_voltage_mv : DEFAULT_DSPIC_MV;
    b.failed.clear();
    BROVAND_INFO(TARGET,
                 "Step 5.3c: Fast PIC init pass — trying each cold chain PIC once, skipping failures immediately");
    for (const std::uint32_t p : b.positions) {
        if (b.stopping()) return;
        const std::uint8_t addr = b.pic_addr_of_position(p);
        const std::uint8_t chain_id = b.chain_id_of_position(p);
        BROVAND_INFO(TARGET, "PIC init (pass 1) on chain {} at I2C 0x{:02X}", chain_id, addr,
                     blog::field("chain_id", chain_id), blog::text("i2c_addr", hex2(addr)));
        const PicType kind = b.pic_kind();
        const InitAttempt attempt = init_controller_at(b, p, addr, kind);
        // No board is switched on beside one already too hot.
        if (b.ctx->energise_refusal) return;
        if (!attempt.ok) {
            if (kind == PicType::DsPic33EP) {
                BROVAND_WARN(TARGET, "dsPIC init failed (pass 1) — skipping to next, will retry later",
                             blog::field("chain_id", chain_id), blog::text("i2c_addr", hex2(addr)),
                             blog::text("error", attempt.error));
            } else {
                BROVAND_WARN(TARGET, "PIC init failed (pass 1) — skipping to next PIC, will retry later",
                             blog::field("chain_id", chain_id), blog::text("i2c_addr", hex2(addr)),
                             blog::text("error", attempt.error));
            }
            b.failed.push_back(p);
            continue;
        }
        if (kind == PicType::DsPic33EP) {
            const double volts = static_cast<double>(b.dspic_target_mv) / 1000.0;
            BROVAND_INFO(TARGET, "dsPIC initialized on first try — voltage {:.2f}V, output enabled", volts,
                         blog::field("chain_id", chain_id), blog::text("firmware", attempt.firmware),
                         blog::field("voltage_mv", b.dspic_target_mv), blog::display("voltage", volts));
        } else {
            if (adopt_pic16_firmware(*b.ctx, attempt)) {
                BROVAND_INFO(TARGET, "PIC firmware type detected — all subsequent PIC operations will use this command set",
                             blog::text("firmware", b.ctx->pic_firmware.to_string()));
            }
            BROVAND_INFO(TARGET, "PIC initialized on first try — voltage {:.2f}V, output enabled", PIC16_INIT_VOLTS,
                         blog::field("chain_id", chain_id), blog::text("firmware", b.ctx->pic_firmware.to_string()),
                         blog::field("pic_value", PIC16_INIT_CODE), blog::display("voltage", PIC16_INIT_VOLTS));
        }
        b.append_pic(addr);
        const std::vector<std::uint8_t> fed = b.copy_pic_list();
        if (fed.size() > 1) {
            const PicType sweep_kind = b.pic_kind();
            for (std::size_t i = 0; i + 1 < fed.size(); ++i) b.heartbeat(fed[i], sweep_kind);
        }
    }
}

// ---- Step 5.3d: retries and the outcome ------------------------------------------------

brovand_common::runtime::Task<void> retry_failed_pics(std::shared_ptr<Bringup> b) {
    if (!b->failed.empty()) {
        BROVAND_INFO(TARGET, "Step 5.3d: Retrying {} failed PIC(s) — they may need more time after reset",
                     b->failed.size());
        for (std::uint32_t pass = 1; pass <= 3 && !b->failed.empty(); ++pass) {
            b->heartbeat_sweep();
            co_await b->ctx->seams.clock->sleep(2s);
            std::vector<std::uint32_t> again;
            for (const std::uint32_t p : b->failed) {
                if (b->stopping()) co_return;
                const std::uint8_t addr = b->pic_addr_of_position(p);
                const std::uint8_t chain_id = b->chain_id_of_position(p);
                BROVAND_INFO(TARGET, "PIC retry {}/3 on chain {} at I2C 0x{:02X}", pass, chain_id, addr,
                             blog::field("chain_id", chain_id), blog::text("i2c_addr", hex2(addr)),
                             blog::field("retry_round", pass));
                const PicType kind = b->pic_kind();
                const InitAttempt attempt = init_controller_at(*b, p, addr, kind);
                if (b->ctx->energise_refusal) co_return;
                const bool dspic = kind == PicType::DsPic33EP;
                if (attempt.ok) {
                    if (dspic) {
                        BROVAND_INFO(TARGET, "dsPIC initialized on retry {} — voltage {:.2f}V, output enabled", pass,
                                     static_cast<double>(b->dspic_target_mv) / 1000.0,
                                     blog::field("chain_id", chain_id), blog::text("firmware", attempt.firmware),
                                     blog::field("retry_round", pass));
                    } else {
                        (void)adopt_pic16_firmware(*b->ctx, attempt);
                        BROVAND_INFO(TARGET, "PIC initialized on retry {} — voltage {:.2f}V, output enabled", pass,
                                     PIC16_INIT_VOLTS, blog::field("chain_id", chain_id),
                                     blog::text("firmware", b->ctx->pic_firmware.to_string()),
                                     blog::field("retry_round", pass));
                    }
                    b->append_pic(addr);
                    continue;
                }
                again.push_back(p);
                if (pass == 3) {
                    if (dspic) {
                        BROVAND_ERROR(TARGET,
                                      "dsPIC init FAILED after all retries on chain {} — this hash board won't mine. "
                                      "Check: PSU 6-pin cables, ribbon cable on J{}",
                                      chain_id, chain_id, blog::field("chain_id", chain_id),
                                      blog::text("i2c_addr", hex2(addr)), blog::text("error", attempt.error));
                    } else {
                        BROVAND_ERROR(TARGET,
                                      "PIC init FAILED after all retries on chain {} — this hash board won't mine. "
                                      "Check: PSU 6-pin cables, ribbon cable on J{}",
                                      chain_id, chain_id, blog::field("chain_id", chain_id),
                                      blog::text("i2c_addr", hex2(addr)), blog::text("error", attempt.error));
                    }
                } else if (dspic) {
                    BROVAND_WARN(TARGET, "dsPIC retry {}/3 failed — will try again", pass,
                                 blog::field("chain_id", chain_id), blog::text("error", attempt.error),
                                 blog::field("retry_round", pass));
                } else {
                    BROVAND_WARN(TARGET, "PIC retry {}/3 failed — will try again", pass,
                                 blog::field("chain_id", chain_id), blog::text("error", attempt.error),
                                 blog::field("retry_round", pass));
                }
            }
            b->failed = std::move(again);
        }
    }

    const std::size_t n = b->copy_pic_list().size();
    const std::size_t f = b->failed.size();
    if (n > 0) {
        BROVAND_INFO(TARGET, "PIC init complete — {}/{} hash board(s) have voltage control", n, n + f,
                     blog::field("initialized", n), blog::field("failed", f));
        for (const std::uint32_t p : b->failed) {
            const std::uint8_t chain_id = b->chain_id_of_position(p);
            BROVAND_WARN(TARGET, "Chain {} has no PIC — ASIC chips have no voltage, mining disabled on this chain",
                         chain_id, blog::field("chain_id", chain_id));
        }
    } else {
        BROVAND_ERROR(TARGET,
                      "NO PICs initialized — all hash boards failed. Mining cannot proceed without voltage control.");
    }
}

// ---- Steps 5.4 and 5.4b --------------------------------------------------------------------

brovand_common::runtime::Task<void> settle_and_read_back(std::shared_ptr<Bringup> b) {
    BROVAND_INFO(TARGET,
                 "Step 5.4: Waiting 2 seconds for DC-DC voltage to stabilize (RESET still asserted, ASICs not booting "
                 "yet)...");
    for (int i = 0; i < 2; ++i) {
        co_await b->ctx->seams.clock->sleep(1s);
        b->heartbeat_sweep();
    }

    BROVAND_INFO(TARGET, "Step 5.4b: Verifying DC-DC voltage output via PIC readback (cold chain PICs only)...");
    const std::vector<std::uint8_t> addrs = pic_addresses_for_chains(b->positions, *b->ctx, b->pic_list).collect();
    for (const std::uint8_t addr : addrs) {
        if (b->pic_kind() != PicType::DsPic33EP) {
            BROVAND_INFO(TARGET, "Skipping PIC16 voltage readback to avoid parser-corrupting I2C_RDWR reads",
                         blog::text("pic_addr", hex2(addr)),
                         blog::text("firmware", b->ctx->pic_firmware.to_string()));
            continue;
        }
        if (!b->ctx->i2c_service) continue;
        const auto read = brovand_asic::dspic::read_voltage(dspic_handle(*b, addr));
        if (!read) {
            BROVAND_WARN(TARGET, "dsPIC voltage readback failed on 0x{:02X} — cannot verify DC-DC output", addr,
                         blog::text("pic_addr", hex2(addr)), blog::text("error", read.error().to_string()));
            continue;
        }
        const std::uint16_t mv = *read;
        const double volts = static_cast<double>(mv) / 1000.0;
        BROVAND_INFO(TARGET, "dsPIC DC-DC voltage readback: 0x{:02X} -> {} mV ({:.2f}V)", addr, mv, volts,
                     blog::text("pic_addr", hex2(addr)), blog::field("voltage_mv", mv),
                     blog::display("voltage_v", volts));
        if (mv == 0) {
            BROVAND_WARN(TARGET, "dsPIC DC-DC may not be producing voltage! — check: PSU cable to hash board",
                         blog::text("pic_addr", hex2(addr)), blog::field("voltage_mv", mv));
        }
    }
}

// ---- Steps 5.5 to 5.7 ------------------------------------------------------------------------

brovand_common::runtime::Task<void> ip_cores_on_and_boot_wait(std::shared_ptr<Bringup> b) {
    DaemonContext& ctx = *b->ctx;
    BROVAND_INFO(TARGET, "Step 5.5: Enabling FPGA IP core (GPIO stays HIGH — no pulse, PICs safe)");
    b->set_pause(true);
    const std::size_t pairs = std::min(b->in.cold_chains.size(), b->positions.size());
    for (std::size_t k = 0; k < pairs; ++k) {
        FpgaChainSlot& slot = ctx.chains[b->in.cold_chains[k]];
        const std::uint32_t p = b->positions[k];
        const std::uint32_t gpio = reset_gpio(*b, p);
        (void)brovand_hal::gpio::write_attr(b->env().root, gpio, "value", "1");
        mirror_reset_bit(*b, p);
        std::uint32_t ctrl = 0;
        if (slot.fpga) {
            slot.fpga->reconfigure(b->ctrl_value);
            ctrl = slot.fpga->common().read32(fc::CTRL_REG);
        }
        const auto midstate = static_cast<std::uint8_t>((ctrl & fc::CTRL_MIDSTATE_CNT_MASK) >> 1);
        slot.midstate_cnt = midstate;
        const std::uint8_t chain_id = b->chain_id_of_position(p);
        BROVAND_INFO(TARGET, "Chain {} exit_reset: GPIO {} = HIGH + FPGA CTRL=0x{:02X} (ENABLE={}, MIDSTATE_CNT={})",
                     chain_id, gpio, ctrl, on_off((ctrl & fc::CTRL_ENABLE) != 0), midstate,
                     blog::field("chain_id", chain_id), blog::field("gpio", gpio),
                     blog::text("ctrl", fmt::format("0x{:02X}", ctrl)));
    }
    co_await ctx.seams.clock->sleep(200ms);
    b->set_pause(false);

    BROVAND_INFO(TARGET, "Step 5.6: FPGA state after exit_reset (diagnostic dump)");
    for (const std::size_t i : b->in.cold_chains) {
        const FpgaChainSlot& slot = ctx.chains[i];
        std::uint32_t ctrl = 0, div = 0, cmd = 0, wrx_stat = 0, wtx_stat = 0, wrx_ctrl = 0, wtx_ctrl = 0, crc = 0;
        if (slot.fpga) {
            const auto& f = *slot.fpga;
            ctrl = f.common().read32(fc::CTRL_REG);
            div = f.common().read32(fc::BAUD_REG);
            cmd = f.cmd_rx().read32(fc::CMD_STAT_REG);
            wrx_stat = f.work_rx().read32(fc::WORK_RX_STAT_REG);
            wtx_stat = f.work_tx().read32(fc::WORK_TX_STAT_REG);
            wrx_ctrl = f.work_rx().read32(fc::WORK_RX_CTRL_REG);
            wtx_ctrl = f.work_tx().read32(fc::WORK_TX_CTRL_REG);
            crc = f.common().read32(fc::ERR_COUNTER);
        }
        const std::uint64_t baud = dump_baud(div);
        BROVAND_INFO(TARGET,
                     "Chain {} FPGA state after exit_reset: CTRL=0x{:02X} (ENABLE={}, MIDSTATE_CNT={}), baud={} "
                     "(div=0x{:02X}), CMD: TX_EMPTY={} RX_EMPTY={} IRQ={}, WORK_RX: CTRL=0x{:02X} (IRQ_EN={}) "
                     "RX_EMPTY={}, WORK_TX: CTRL=0x{:02X} (IRQ_EN={}) TX_EMPTY={}, CRC_ERRORS={}",
                     slot.chain_id, ctrl, on_off((ctrl & fc::CTRL_ENABLE) != 0),
                     (ctrl & fc::CTRL_MIDSTATE_CNT_MASK) >> 1, baud, div, yes_no_caps((cmd & fc::STAT_TX_EMPTY) != 0),
                     yes_no_caps((cmd & fc::STAT_RX_EMPTY) != 0), (cmd & fc::STAT_IRQ_PEND) != 0 ? "yes" : "no",
                     wrx_ctrl, on_off((wrx_ctrl & fc::FIFO_IRQ_EN) != 0),
                     yes_no_caps((wrx_stat & fc::STAT_RX_EMPTY) != 0), wtx_ctrl,
                     on_off((wtx_ctrl & fc::FIFO_IRQ_EN) != 0), yes_no_caps((wtx_stat & fc::STAT_TX_EMPTY) != 0), crc,
                     blog::field("chain_id", slot.chain_id), blog::field("ctrl", ctrl), blog::field("baud_div", div),
                     blog::field("baud_hz", baud), blog::field("cmd_stat", cmd), blog::field("wrx_ctrl", wrx_ctrl),
                     blog::field("wrx_stat", wrx_stat), blog::field("wtx_ctrl", wtx_ctrl),
                     blog::field("wtx_stat", wtx_stat), blog::field("crc_errors", crc));
    }

    const std::uint64_t wait = asic_boot_wait_secs(b->model().has_value());
    BROVAND_INFO(TARGET, "Step 5.7: Waiting {}s for ASIC boot after reset release (retry loop follows if needed)...",
                 wait);
    for (std::uint64_t i = 1; i <= wait; ++i) {
        co_await ctx.seams.clock->sleep(1s);
        b->heartbeat_sweep();
        BROVAND_INFO(TARGET, "  ASIC boot wait: {}s / {}s elapsed...", i, wait);
    }
    BROVAND_INFO(TARGET, "Initial ASIC boot wait complete — starting enumeration with retry loop");
}

}  // namespace brovand::daemon::cold
