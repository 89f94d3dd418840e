// The board-identity gate, the I2C path (bus recovery, kernel-driver switch,
// I2C service, model hint), the emergency heartbeats, identification, fans,
// and the GPIO controller with the LEDs.

#include "fpga_bringup_internal.hpp"

#include <brovand/board/board_identity.hpp>
#include <brovand/modes/default/board_model.hpp>
#include <brovand/modes/default/fpga_bringup.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/adc.hpp>
#include <brovand_hal/devmem.hpp>
#include <brovand_hal/fan.hpp>
#include <brovand_hal/i2c/axi_iic.hpp>
#include <brovand_hal/led.hpp>
#include <brovand_hal/platform/amlogic.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <span>
#include <utility>

namespace brovand::daemon::bringup {

namespace blog = brovand_common::log;
namespace bi = brovand::board_identity;
namespace i2c = brovand_hal::i2c;
namespace R = brovand_hal::i2c::axi_iic_reg;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view HAL_I2C_TARGET = "brovand_hal::i2c";
constexpr std::string_view UNBIND_PATH = "/sys/bus/platform/drivers/xiic-i2c/unbind";
constexpr std::string_view VERSION_PATH = "/etc/brovaos-version";
constexpr std::array<std::uint8_t, 3> HEARTBEAT_FRAME = {0x55, 0xAA, 0x16};
constexpr std::uint8_t RECOVERY_CLOCK_ADDR = 0x03;
constexpr std::uint8_t HOME_BOOT_DUTY = 10;

void sleep_hw(const DaemonContext& ctx, brovand_hal::HwClock::Duration d) {
    if (ctx.seams.hw.clock) ctx.seams.hw.clock->sleep(d);
}

brovand_hal::HalResult<std::unique_ptr<brovand_hal::RegisterBlock>> map_page(const brovand_hal::HwEnv& env,
                                                                             std::uint64_t phys,
                                                                             std::string_view label) {
    if (!env.mem) {
        return std::unexpected(brovand_hal::HalError::device_open(
            std::string(brovand_hal::devmem::DEV_MEM_PATH), brovand_hal::OsError::from_errno(ENOENT)));
    }
    return env.mem->map(phys, GPIO_PAGE, label);
}

// Disable, soft reset, timing, enable, over a mapping of its own.
void reset_axi_iic_controller(const DaemonContext& ctx) {
    auto page = map_page(ctx.seams.hw, i2c::AXI_IIC_BASE, i2c::axi_iic_device_label());
    if (!page) {
        BROVAND_ERROR(TARGET, "AXI IIC reset failed: {} — I2C may be broken", page.error().to_string());
        return;
    }
    const brovand_hal::RegisterBlock& regs = **page;
    const std::uint32_t sr_before = regs.read32(R::SR);
    const std::uint32_t cr_before = regs.read32(R::CR);
    regs.write32(R::CR, 0);
    sleep_hw(ctx, 10ms);
    regs.write32(R::SOFTR, i2c::AXI_IIC_SOFTR_KEY);
    sleep_hw(ctx, 1ms);
    for (const i2c::AxiIicTiming& t : i2c::AXI_IIC_TIMING) regs.write32(t.offset, t.value);
    regs.write32(R::CR, 1);
    sleep_hw(ctx, 1ms);
    const std::uint32_t sr_after = regs.read32(R::SR);
    const bool busy = (sr_after & i2c::AXI_IIC_SR_BB) != 0;
    BROVAND_INFO(HAL_I2C_TARGET, "AXI IIC controller reset — SR: 0x{:08X} → 0x{:08X} (BB={}, TX_EMPTY={}, RX_EMPTY={})",
                 sr_before, sr_after, busy ? "BUSY" : "idle",
                 (sr_after & i2c::AXI_IIC_SR_TX_EMPTY) != 0 ? "yes" : "no",
                 (sr_after & i2c::AXI_IIC_SR_RX_EMPTY) != 0 ? "yes" : "no",
                 blog::display("cr_before", fmt::format("0x{:08X}", cr_before)),
                 blog::display("sr_before", fmt::format("0x{:08X}", sr_before)),
                 blog::display("sr_after", fmt::format("0x{:08X}", sr_after)), blog::field("bus_busy", busy));
}

// The devmem path writes to any address (its PICs sit at 0x55..0x57); the
// kernel path refuses writes to the hash boards' EEPROMs.
brovand_hal::HalResult<i2c::I2cServiceHandle> spawn_service(const brovand_hal::HwEnv& env, I2cTransport transport,
                                                            std::shared_ptr<i2c::AxiIicDevmem> axi) {
    switch (transport) {
        case I2cTransport::Devmem:
            return i2c::spawn_i2c_service(env, true, {}, std::move(axi));
        case I2cTransport::Amlogic:
            return brovand_hal::platform::amlogic::spawn_i2c_service_with_eeprom_denylist(env);
        case I2cTransport::Kernel:
            break;
    }
    return i2c::spawn_i2c_service(
        env, false, std::vector<std::uint8_t>(std::begin(KERNEL_WRITE_DENYLIST), std::end(KERNEL_WRITE_DENYLIST)));
}

}  // namespace

// ---- board identity gate, I2C path and I2C service ------------------------------

std::optional<brovand_common::Error> board_gate_refusal(const DaemonContext& ctx) {
    const std::optional<GatedBoard> gated = gated_board_model(ctx.seams.hw.root, ctx.config);
    if (!gated) return std::nullopt;
    return brovand_common::Error(
        fmt::format("TD-003 destructive-write gate refused hardware init for {} from {} (Experimental feature / In "
                    "development; exact promotion gates incomplete)",
                    gated->model, gated->source));
}

bool is_am1_s9(std::string_view board_target, std::string_view control_board) {
    const std::string_view target = brovand_common::text::trim(board_target);
    if (!target.empty()) return target.starts_with("am1-s9");
    return control_board.starts_with("Zynq am1");
}

I2cTransport choose_i2c_transport(bool am1_s9, std::string_view control_board) {
    if (am1_s9) return I2cTransport::Devmem;
    if (control_board.size() >= 3 && control_board.starts_with("AML")) return I2cTransport::Amlogic;
    return I2cTransport::Kernel;
}

std::shared_ptr<i2c::AxiIicDevmem> axi_iic_of(DaemonContext& ctx) {
    if (!ctx.seams.axi_iic) ctx.seams.axi_iic = std::make_shared<i2c::AxiIicDevmem>(ctx.seams.hw);
    return ctx.seams.axi_iic;
}

void run_i2c_bus_recovery(const DaemonContext& ctx, i2c::AxiIicDevmem& axi) {
    BROVAND_INFO(TARGET, "--- I2C Bus Recovery (unbind → SOFTR → 9 SCL clocks → heartbeats → rebind → timing) ---");
    (void)brovand_common::fs::write(ctx.seams.hw.root, UNBIND_PATH, "41600000.i2c");
    sleep_hw(ctx, 50ms);
    reset_axi_iic_controller(ctx);
    sleep_hw(ctx, 10ms);

    BROVAND_INFO(TARGET, "Sending 9 SCL recovery clocks (release any stuck PIC SDA)");
    for (int i = 0; i < 9; ++i) {
        std::array<std::uint8_t, 1> byte{};
        (void)axi.read(RECOVERY_CLOCK_ADDR, byte);
        sleep_hw(ctx, 500us);
        (void)axi.clear_tx_error();
    }

    std::vector<std::uint8_t> pics;
    if (ctx.chip_spec != nullptr) {
        pics.assign(ctx.chip_spec->pic_addrs.begin(), ctx.chip_spec->pic_addrs.end());
    } else {
        pics.assign(S9_PIC_ADDRS.begin(), S9_PIC_ADDRS.end());
    }
    std::size_t alive = 0;
    for (const std::uint8_t addr : pics) {
        if (axi.write(addr, HEARTBEAT_FRAME)) ++alive;
        sleep_hw(ctx, 10ms);
    }
    BROVAND_INFO(TARGET, "Emergency heartbeats via devmem to {} PIC(s)", alive, blog::field("success_count", alive));
    if (alive == 0) {
        BROVAND_WARN(TARGET,
                     "I2C bus recovery: controller reset OK but 0 PICs responding — PICs may be hard-stuck from "
                     "killed mid-transaction. A power cycle will fix this. Mining will start on any PICs that come "
                     "alive during init.");
    } else {
        BROVAND_INFO(TARGET,
                     "I2C bus recovery complete — controller reset, timing restored, {} PICs alive (kernel driver "
                     "stays unbound)",
                     alive);
    }
}

brovand_common::Status start_i2c_path(DaemonContext& ctx, EarlyState& state) {
    const auto& root = ctx.seams.hw.root;
    state.control_board = brovand::runtime::hardware_info::detect_control_board(root);
    state.board_target = read_platform_markers(root, BOARD_TARGET_MARKERS, BOARD_TARGET_MARKERS.size());
    const bool am1 = is_am1_s9(state.board_target, state.control_board);
    state.use_devmem_i2c = am1;
    const auto& mining = ctx.config.mining;

    if (am1 && !mining.model && !mining.passthrough) {
        state.axi = axi_iic_of(ctx);
        run_i2c_bus_recovery(ctx, *state.axi);
    } else {
        BROVAND_INFO(TARGET, "Skipping I2C bus recovery — preserving live hardware/I2C state for passthrough handoff",
                     blog::field("passthrough", mining.passthrough),
                     blog::field("model_hint", mining.model.has_value()),
                     blog::text("control_board", state.control_board));
    }

    if (am1) {
        BROVAND_INFO(TARGET, "AM1/S9 detected — unbinding kernel I2C driver for devmem AXI IIC path",
                     blog::text("control_board", state.control_board));
        state.axi = axi_iic_of(ctx);
        state.axi->unbind_xiic_driver();
    } else {
        BROVAND_INFO(TARGET,
                     "Skipping kernel I2C unbind — only AM1/S9 uses devmem I2C path (am2/Amlogic keep xiic-i2c bound)",
                     blog::text("control_board", state.control_board));
    }

    brovand_hal::HalResult<i2c::I2cServiceHandle> service =
        spawn_service(ctx.seams.hw, choose_i2c_transport(am1, state.control_board), state.axi);
    if (!service) return std::unexpected(i2c_service_spawn_error(service.error()));
    state.i2c = *service;
    ctx.i2c_service.reset();
    ctx.i2c_service = std::move(*service);
    BROVAND_INFO(TARGET, "v0.16.0: I2C service spawned with platform-aware transport",
                 blog::field("use_devmem_i2c", state.use_devmem_i2c));
    return {};
}

void apply_model_hint(DaemonContext& ctx) {
    const std::optional<std::string>& model = ctx.config.mining.model;
    if (!model) return;
    const std::optional<bi::ModelChipInfo> label = bi::chip_label_for_model(*model);
    if (!label || !label->chip_id) return;
    ctx.chip_id = *label->chip_id;
    resolve_miner_profile(ctx);
    const std::string chip_id = fmt::format("0x{:04X}", ctx.chip_id);
    const MinerProfile* profile = ctx.chip_spec;
    if (profile == nullptr) {
        BROVAND_WARN(TARGET, "Config model set but no matching MinerProfile found", blog::display("chip_id", chip_id));
        return;
    }
    const std::uint8_t chips = chips_per_chain_for_model(model).value_or(profile->chips_per_chain);
    const std::vector<std::uint8_t> chain_ids(profile->chain_ids.begin(), profile->chain_ids.end());
    BROVAND_INFO(TARGET, "MinerProfile loaded from config model hint", blog::text("config_model", *model),
                 blog::text("model", profile->model), blog::display("chip_id", chip_id),
                 blog::field("chips_per_chain", chips), blog::display("chain_ids", brovand_common::text::debug(chain_ids)),
                 blog::display("pic_addrs", brovand_common::text::debug_hex_bytes_0x(profile->pic_addrs)));
}

// ---- Phase 0 and Phase 1 -------------------------------------------------------------

std::vector<std::uint8_t> board_pic_table(const std::optional<std::string>& model, const MinerProfile* profile) {
    if (model) {
        if (const std::optional<bi::X17Variant> x17 = bi::x17_variant_for_model(*model)) {
            if (x17_runtime_profile(*x17).own_pic_addrs) return {X17_PIC16_ADDRS.begin(), X17_PIC16_ADDRS.end()};
        } else if (const std::optional<bi::ModelChipInfo> entry = bi::chip_label_for_model(*model);
                   entry && entry->pic_addresses) {
            return *entry->pic_addresses;
        }
    }
    if (profile != nullptr) return {profile->pic_addrs.begin(), profile->pic_addrs.end()};
    return {S9_PIC_ADDRS.begin(), S9_PIC_ADDRS.end()};
}

void phase0_emergency_heartbeats(const DaemonContext& ctx, const i2c::I2cServiceHandle& service) {
    BROVAND_INFO(TARGET, "--- Phase 0: Emergency PIC Heartbeats (hot start safety) ---");
    const std::vector<std::uint8_t> addrs = board_pic_table(ctx.config.mining.model, ctx.chip_spec);
    std::size_t ok = 0;
    for (const std::uint8_t addr : addrs) {
        if (service.write(addr, HEARTBEAT_FRAME)) ++ok;
    }
    BROVAND_INFO(TARGET, "Emergency heartbeats to {} PIC(s)", ok, blog::field("success_count", ok),
                 blog::display("pic_addrs", brovand_common::text::debug_hex_bytes_0x(addrs)));
}

std::string_view operating_mode_description(std::string_view mode) {
    if (mode == "home") return "Home (low-power heat reuse with bitcoin mining as a bonus)";
    if (mode == "hacker") return "Hacker (raw register access, overclock, full control)";
    return "Standard (balanced mining with auto-tuning)";
}

void phase1_identify(const DaemonContext& ctx, EarlyState& state) {
    const std::string& mode = ctx.config.mode.active;
    state.mode_description = std::string(operating_mode_description(mode));
    BROVAND_INFO(TARGET, "--- Phase 1: System Identification ---", blog::text("hostname", ctx.config.general.hostname),
                 blog::text("mode", mode));
    BROVAND_INFO(TARGET, "Operating mode: {} — {}", mode, state.mode_description);

    const auto& root = ctx.seams.hw.root;
    const auto version_text = brovand_common::fs::read_to_string(root, VERSION_PATH);
    const std::string version =
        version_text ? std::string(brovand_common::text::trim(*version_text)) : std::string("unknown");
    BROVAND_INFO(TARGET, "BROVAos firmware version (from /etc/brovaos-version)", blog::text("version", version));

    const auto die = brovand_hal::adc::read_soc_temperature_c(root);
    if (die) {
        BROVAND_INFO(TARGET,
                     "Zynq SoC die temperature — this is the control board temp, not the ASIC chip temp (that comes "
                     "from I2C sensors on each hash board)",
                     blog::display("die_temp_c", fmt::format("{:.1f}", *die)));
    } else {
        BROVAND_DEBUG(TARGET, "XADC temperature sensor not available — this is normal on non-Zynq boards",
                      blog::display("error", die.error().to_string()));
    }

    if (ctx.config.watchdog.enabled) {
        BROVAND_INFO(TARGET,
                     "Watchdog enabled — deferred: armed after hardware init completes (avoids the DTB 10s timeout "
                     "rebooting mid-init)");
    } else {
        BROVAND_INFO(TARGET, "Watchdog disabled in config — no auto-reboot protection");
    }
}

// ---- Phase 2 and Phase 2b ------------------------------------------------------------

std::uint8_t cold_boot_fan_duty(std::uint8_t fan_max_pwm) {
    if (fan_max_pwm < 20) return 20;
    return fan_max_pwm > 100 ? 100 : fan_max_pwm;
}

void phase2_fans(DaemonContext& ctx) {
    BROVAND_INFO(TARGET, "--- Phase 2: Fan Initialization (Quiet Home Mode) ---");
    auto opened = brovand_hal::fan::FanController::open(ctx.seams.hw.root);
    if (!opened) {
        BROVAND_ERROR(TARGET,
                      "Fan controller init FAILED — running without fan speed control! If hash boards are powered, "
                      "fans will run at their hardware default. Check /sys/class/uio/*/name for fan-control; AM2 "
                      "must not fall back to a guessed UIO number.",
                      blog::display("error", opened.error().to_string()));
    } else {
        auto& [found, controller] = *opened;
        controller.set_pwm(HOME_BOOT_DUTY);
        const std::vector<std::uint32_t> tach = controller.read_tachometers();
        const std::uint64_t rpm =
            tach.empty() ? 0 : static_cast<std::uint64_t>(*std::max_element(tach.begin(), tach.end())) * 60;
        BROVAND_INFO(TARGET, "Fans commanded to home boot PWM {}/100 ({}% duty); max tach readback is {} RPM",
                     HOME_BOOT_DUTY, HOME_BOOT_DUTY, rpm, blog::field("uio_device", found.uio),
                     blog::display("variant", brovand_hal::fan::variant_name(controller.variant)),
                     blog::field("pwm", HOME_BOOT_DUTY), blog::field("rpm", rpm));
        ctx.fan_controller.reset();
        ctx.fan_controller = std::make_shared<brovand_hal::fan::FanController>(std::move(controller));
    }

    if (!ctx.config.mining.passthrough && ctx.fan_controller) {
        const std::uint8_t duty = cold_boot_fan_duty(ctx.config.thermal.fan_max_pwm);
        ctx.fan_controller->set_pwm(duty);
        BROVAND_INFO(TARGET, "Cold boot: fans set to PWM {} for init sequence", duty);
    }
}

void phase2b_gpio(DaemonContext& ctx, const brovand_common::runtime::Executor& executor) {
    BROVAND_INFO(TARGET, "--- Phase 2b: GPIO Controller Init (AXI Register Access) ---");
    const auto& env = ctx.seams.hw;
    auto input = map_page(env, GPIO_INPUT_BASE, fmt::format("gpio-input @ 0x{:X}", GPIO_INPUT_BASE));
    if (!input) {
        BROVAND_WARN(TARGET, "GPIO controller init failed — falling back to sysfs GPIO (less reliable)",
                     blog::display("error", input.error().to_string()));
        return;
    }
    auto output = map_page(env, GPIO_OUTPUT_BASE, fmt::format("gpio-output @ 0x{:X}", GPIO_OUTPUT_BASE));
    if (!output) {
        BROVAND_WARN(TARGET, "GPIO controller init failed — falling back to sysfs GPIO (less reliable)",
                     blog::display("error", output.error().to_string()));
        return;
    }
    BROVAND_DEBUG(TARGET, "GPIO controller initialized via /dev/mem (input @ 0x{:X}, output @ 0x{:X})",
                  GPIO_INPUT_BASE, GPIO_OUTPUT_BASE);
    const std::uint32_t input_reg = (*input)->read32(0);
    const std::uint32_t output_reg = (*output)->read32(0);
    BROVAND_INFO(TARGET, "GPIO controller initialized via /dev/mem — direct AXI register access active",
                 blog::display("input_reg", fmt::format("0x{:08X}", input_reg)),
                 blog::display("output_reg", fmt::format("0x{:08X}", output_reg)));

    namespace led = brovand_hal::led;
    const auto& root = env.root;
    for (std::uint8_t i = led::GREEN; i <= led::INSIDE; ++i)
        (void)brovand_common::fs::write_existing(root, led::trigger_path(i), "none");
    for (std::uint8_t i = led::GREEN; i <= led::INSIDE; ++i) led::write_led(root, i, false);
    BROVAND_INFO(TARGET, "LED sysfs control initialized (triggers set to none)");

    auto controller = std::make_shared<GpioController>(std::move(*input), std::move(*output));
    led::write_led(root, led::GREEN, true);

    const auto& cfg = ctx.config.led;
    auto [command_tx, command_rx] = led::led_command_channel();
    auto [status_tx, status_rx] = led::led_status_channel(cfg.enabled);
    led::LedState state = led::LedState::create(cfg, root, ctx.seams.clock, ctx.shutdown, std::move(status_tx));
    ctx.tasks(executor).spawn(led::LedEngine::run(std::move(state), std::move(command_rx)));

    ctx.gpio_controller = std::move(controller);
    ctx.led_sender = std::move(command_tx);
    ctx.led_status = std::move(status_rx);
}

}  // namespace brovand::daemon::bringup
