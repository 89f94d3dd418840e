// The bring-up from the hot/cold split to its end: the take-over
// heartbeats, the init heartbeat thread, the cold path, the chip
// configuration and the completion. The shared rules live here too.

#include "fpga_bringup_cold_internal.hpp"

#include <brovand/modes/default/board_model.hpp>
#include <brovand/modes/default/pic_heartbeat.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand/entry/am2_recipe_guard.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/drivers/driver.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/platform/zynq.hpp>
#include <brovand_hal/psu/apw.hpp>

#include <cmath>
#include <mutex>
#include <utility>

namespace brovand::daemon {

namespace cold {

// ---- Bringup -------------------------------------------------------------------------

PicType Bringup::pic_kind() const { return pic_type_for_model(env(), model(), ctx->chip_spec); }

std::uint8_t Bringup::chain_id_of_position(std::uint32_t position) const {
    if (const MinerProfile* p = ctx->chip_spec; p != nullptr && position < p->chain_ids.size()) {
        return p->chain_ids[position];
    }
    return position < S9_CHAIN_IDS.size() ? S9_CHAIN_IDS[position] : S9_CHAIN_IDS[0];
}

std::uint8_t Bringup::pic_addr_of_position(std::uint32_t position) const {
    return pic_address_for_position(position, *ctx);
}

std::vector<std::uint8_t> Bringup::copy_pic_list() const {
    std::lock_guard lock(pic_list->mutex);
    return pic_list->addrs;
}

void Bringup::append_pic(std::uint8_t addr) const {
    std::lock_guard lock(pic_list->mutex);
    pic_list->addrs.push_back(addr);
}

brovand_hal::HalResult<void> Bringup::pic16_heartbeat(std::uint8_t addr) const {
    if (!ctx->i2c_service) return std::unexpected(brovand_hal::HalError::other("I2C service channel closed"));
    return ctx->i2c_service->pic_heartbeat(addr);
}

void Bringup::heartbeat(std::uint8_t addr, PicType kind) const {
    if (kind == PicType::DsPic33EP) {
        if (!ctx->i2c_service) return;
        const auto handle =
            brovand_asic::dspic::DspicHandle::create(*ctx->i2c_service, ctx->seams.hw.clock, addr, std::nullopt);
        (void)brovand_asic::dspic::write_frame_guarded(handle, DSPIC_HEARTBEAT_FRAME);
        return;
    }
    (void)pic16_heartbeat(addr);
}

void Bringup::heartbeat_sweep() const {
    const std::vector<std::uint8_t> addrs = copy_pic_list();
    if (addrs.empty()) return;
    const PicType kind = pic_kind();
    for (const std::uint8_t addr : addrs) heartbeat(addr, kind);
}

// ---- take-over heartbeats, markers, the init heartbeat thread -------------------------

void hot_start_heartbeats(Bringup& b) {
    if (b.in.hot_chains.empty()) return;
    for (const std::uint32_t p : b.in.board_positions) {
        const std::uint8_t addr = b.pic_addr_of_position(p);
        const std::uint8_t chain_id = b.chain_id_of_position(p);
        if (b.pic16_heartbeat(addr)) {
            BROVAND_INFO(TARGET, "PIC heartbeat sent (write-only)", blog::field("chain_id", chain_id),
                         blog::text("pic_addr", hex2(addr)));
            b.ctx->pic_addresses.push_back(addr);
        } else {
            BROVAND_WARN(TARGET, "PIC heartbeat failed during hot start — voltage may drop",
                         blog::field("chain_id", chain_id), blog::text("pic_addr", hex2(addr)));
        }
    }
}

void read_xil25_flag(Bringup& b) {
    static constexpr std::string_view PLATFORM[] = {"/etc/brovaos/platform", "/etc/rur_platform",
                                                    "/etc/brovaos-platform"};
    static constexpr std::string_view TARGET_FILE[] = {"/etc/brovaos/board_target"};
    static constexpr std::string_view VARIANT_FILE[] = {"/etc/brovaos/psu_hardware_variant"};
    const auto& root = b.env().root;
    const std::string platform = read_platform_markers(root, PLATFORM, 3);
    const std::string target = read_platform_markers(root, TARGET_FILE, 1);
    const std::string variant = read_platform_markers(root, VARIANT_FILE, 1);
    const std::optional<std::string> psu_variant = variant.empty() ? std::nullopt : std::optional(variant);
    b.xil25_log_only = brovand::wave55a_recipe_guard::am2_xil25_fingerprint(platform, target, psu_variant) &&
                       !b.ctx->config.mining.enforce_mixed_chip_id_refusal_on_xil25;
}

void start_init_heartbeat(Bringup& b) {
    auto fail = [](std::string_view error) {
        BROVAND_ERROR(TARGET,
                      "Failed to spawn init heartbeat thread — proceeding WITHOUT it (degraded). Cold-chain PICs "
                      "will rely on the PIC watchdog (cuts voltage if unfed) instead of the 500ms init heartbeat; "
                      "NOT panicking, so shutdown guards still run.",
                      blog::text("error", error));
    };
    if (!b.ctx->i2c_service) {
        fail("I2C service channel closed");
        return;
    }
    InitHeartbeatStart start{.pics = b.pic_list,
                             .firmware = b.ctx->pic_firmware,
                             .kind = b.pic_kind(),
                             .service = *b.ctx->i2c_service,
                             .clock = b.ctx->seams.hw.clock,
                             .starter = b.in.thread_starter};
    auto started = spawn_pic_heartbeat_init_thread(std::move(start));
    if (!started) {
        fail(started.error().to_string());
        return;
    }
    // Registered at once: a bring-up dropped at a later wait must not
    // orphan it, and the run stops it from the context.
    b.pause = started->pause;
    b.ctx->bringup_threads.adopt(std::string(INIT_HEARTBEAT_THREAD), std::move(started->thread));
}

// ---- Step 5.0: the supply ---------------------------------------------------------------

void smart_psu_init(Bringup& b) {
    const auto& config = b.ctx->config;
    const auto& psu_override = config.power.psu_override;
    if (psu_override && psu_override->enabled && !psu_override->model.empty()) {
        BROVAND_INFO(TARGET, "Step 5.0: PSU override active — skipping I2C PSU init (non-smart PSU, no Kovu needed)");
        return;
    }
    if (!b.model() || b.pic_kind() == PicType::NoPic) return;
    BROVAND_INFO(TARGET, "Step 5.0: Smart PSU initialization (kernel I2C APW path)");

    const std::string control_board = brovand::runtime::hardware_info::collect_hardware_info(b.env(), config)
                                          .control_board;
    if (control_board.size() >= 12 && control_board.starts_with("Zynq am2-s17")) {
        using brovand_hal::platform::zynq::ZynqPlatform;
        if (auto gate = ZynqPlatform::enable_psu_output_gate(b.env().root, b.hw()); !gate) {
            BROVAND_WARN(TARGET, "Zynq PSU output gate enable failed before smart PSU init",
                         blog::text("error", gate.error().to_string()));
        } else {
            BROVAND_INFO(TARGET, "Zynq PSU output gate asserted before smart PSU initialization",
                         blog::field("output_gate_enabled", ZynqPlatform::psu_output_gate_enabled(b.env().root)));
            b.hw().sleep(std::chrono::milliseconds(500));
        }
    }

    auto opened = brovand_hal::psu::Psu::open(b.env());
    if (!opened) {
        BROVAND_INFO(TARGET, "Cannot open kernel I2C bus 1 for smart PSU — using bypass power",
                     blog::text("error", opened.error().to_string()));
        return;
    }
    brovand_hal::psu::Psu& psu = *opened;
    auto version = psu.get_version();
    if (!version) {
        BROVAND_WARN(TARGET, "No smart PSU on kernel I2C bus 1 — assuming external/bypass power",
                     blog::text("error", version.error().to_string()));
        return;
    }
    auto as_optional = [](auto result) {
        using T = typename decltype(result)::value_type;
        return result ? std::optional<T>(*result) : std::optional<T>();
    };
    const std::string model = brovand_hal::psu::canonical_psu_model(*version);
    const std::optional<bool> output_before = as_optional(psu.read_status());
    const std::optional<float> voltage_before = as_optional(psu.measure_voltage());
    BROVAND_INFO(TARGET, "PSU detected on kernel I2C — arming watchdog and verifying output state",
                 blog::text("version", *version), blog::text("model", model),
                 blog::debug("output_before", output_before), blog::debug("voltage_before", voltage_before));
    if (auto off = psu.disable_watchdog(); !off) {
        BROVAND_DEBUG(TARGET, "PSU watchdog disable preflight failed", blog::text("error", off.error().to_string()));
    }
    if (auto on = psu.enable_watchdog(); !on) {
        BROVAND_WARN(TARGET, "PSU watchdog enable failed", blog::text("error", on.error().to_string()));
    }
    b.hw().sleep(std::chrono::milliseconds(500));
    const std::optional<bool> output_after = as_optional(psu.read_status());
    const std::optional<float> voltage_after = as_optional(psu.measure_voltage());
    if (output_after && !*output_after) {
        BROVAND_WARN(TARGET,
                     "Smart PSU responded but reports output OFF. Direct EN-pin output gating is not wired on this "
                     "platform yet.",
                     blog::text("version", *version));
    }
    if (voltage_after) {
        BROVAND_INFO(TARGET, "PSU output voltage after watchdog arm", blog::display("voltage", *voltage_after));
    }
    BROVAND_INFO(TARGET, "Smart PSU initialization complete", blog::debug("output_after", output_after),
                 blog::debug("voltage_after", voltage_after));
    // Nothing feeds the supply's watchdog until the run's PSU watchdog task
    // starts, long after this; an armed, unfed supply would cut the boards
    // mid bring-up. Leave it disarmed until its first feed.
    if (auto off = psu.disable_watchdog(); !off) {
        BROVAND_WARN(TARGET, "PSU watchdog disarm after smart PSU init failed",
                     blog::text("error", off.error().to_string()));
    }
}

// ---- guards of the frame ----------------------------------------------------------------

namespace {

// A bring-up that ends without reaching its completion (dropped at a wait)
// must not leave the init heartbeat held off the bus: the controllers then
// stay fed through the run's teardown.
struct PauseRelease {
    explicit PauseRelease(std::shared_ptr<Bringup> bringup) : b(std::move(bringup)) {}
    std::shared_ptr<Bringup> b;
    PauseRelease(const PauseRelease&) = delete;
    PauseRelease& operator=(const PauseRelease&) = delete;
    ~PauseRelease() {
        if (b) b->set_pause(false);
    }
};

}  // namespace

}  // namespace cold

// ---- rules ----------------------------------------------------------------------------------

std::uint32_t fpga_ctrl_value(const brovand_asic::drivers::DriverRegistry& registry, std::uint16_t chip_id) {
    if (const auto driver = registry.get(chip_id)) return driver->fpga_ctrl_value();
    return 12;
}

std::uint32_t expected_chips(const std::optional<std::string>& model, std::uint16_t chip_id,
                             const MinerProfile* profile) {
    if (const std::optional<std::uint8_t> by_model = chips_per_chain_for_model(model)) return *by_model;
    if (const auto* row = brovand_asic::drivers::chip_spec_for(chip_id)) return row->chips_per_chain;
    if (profile != nullptr) return profile->chips_per_chain;
    return S9_CHIPS_PER_CHAIN;
}

float chip_fraction(std::uint32_t chips, std::uint32_t expected) {
    if (expected == 0) return 1.0F;
    return static_cast<float>(chips) / static_cast<float>(expected);
}

bool chip_floor_refuses(std::optional<float> floor, std::uint32_t chips, std::uint32_t expected) {
    if (!floor) return false;
    const float m = *floor;
    if (!std::isfinite(m) || m < 0.0F || m > 1.0F) return true;
    if (expected == 0 || m == 0.0F) return false;
    return chip_fraction(chips, expected) < m;
}

std::string_view chip_display_name(std::uint16_t chip_id) {
    switch (chip_id) {
        case 0x1387: return "BM1387 (Antminer S9, 16nm)";
        case 0x1397: return "BM1397 (Antminer S17/T17, 7nm)";
        case 0x1398: return "BM1398 (Antminer S19/S19j, 7nm)";
        case 0x1362: return "BM1362 (Antminer S19j Pro, 5nm)";
        case 0x1366: return "BM1366 (Antminer S19 XP, 5nm)";
        case 0x1368: return "BM1368 (Antminer S21, 5nm)";
        case 0x1370: return "BM1370 (Antminer S21 Pro, 3nm)";
        default: return "Unknown ASIC chip";
    }
}

std::uint64_t uart_break_ms(bool model_configured) { return model_configured ? 4000 : 100; }
std::uint64_t asic_boot_wait_secs(bool model_configured) { return model_configured ? 21 : 4; }

DspicVoltagePlan plan_dspic_voltage(std::uint16_t configured_mv, std::uint16_t profile_default_mv,
                                    std::uint8_t pic_addr) {
    DspicVoltagePlan plan;
    // The controller layer's own clamp and range: the bare frame below goes
    // to the bus as it is, past the checks of the dsPIC operations.
    const auto checked = brovand_asic::dspic::checked_set_voltage_mv(pic_addr, configured_mv);
    if (!checked) {
        plan.refusal = checked.error().to_string();
        plan.record_mv = profile_default_mv;
        return plan;
    }
    const std::uint16_t mv = *checked;
    plan.clamped = mv != configured_mv;
    plan.record_mv = mv;
    plan.frame = std::vector<std::uint8_t>{0x55, 0xAA, 0x10, static_cast<std::uint8_t>(mv >> 8),
                                           static_cast<std::uint8_t>(mv & 0xFF)};
    return plan;
}

// ---- the entry -----------------------------------------------------------------------------

brovand_common::runtime::Task<brovand_common::Status> run_cold_boot(std::shared_ptr<DaemonContext> ctx,
                                                                    ColdBootInputs inputs) {
    auto b = std::make_shared<cold::Bringup>();
    b->ctx = ctx;
    b->in = std::move(inputs);
    const cold::PauseRelease release{b};

    cold::hot_start_heartbeats(*b);
    {
        std::lock_guard lock(b->pic_list->mutex);
        b->pic_list->addrs = ctx->pic_addresses;
    }
    cold::read_xil25_flag(*b);

    const bool cold_path = !b->in.cold_chains.empty();
    if (cold_path) {
        cold::start_init_heartbeat(*b);
        b->positions = map_chains_to_connectors(b->in.cold_chains, *ctx);
        BROVAND_INFO(cold::TARGET, "--- Phase 5: Hash Board Reset for {} cold chain(s) (bosminer-matched sequence) ---",
                     b->in.cold_chains.size());
        BROVAND_INFO(cold::TARGET,
                     "Sequence: PSU init -> disable IP core -> assert RESET -> PIC voltage init -> release RESET -> "
                     "re-enable IP core -> enumerate");
        // Each step that switches something on is entered only while no
        // stop was asked for; the steps check again before each chain.
        if (b->stopping()) co_return brovand_common::Status{};
        cold::smart_psu_init(*b);
        co_await cold::ip_cores_off(b);
        if (b->stopping()) co_return brovand_common::Status{};
        co_await cold::release_resets(b);
        co_await cold::pic_firmware_and_discharge(b);
        if (b->stopping()) co_return brovand_common::Status{};
        co_await cold::fan_gate(b);
        if (!ctx->energise_refusal) cold::probe_and_fast_init(*b);
        if (!ctx->energise_refusal) co_await cold::retry_failed_pics(b);
        if (ctx->energise_refusal) co_return brovand_common::fail(*ctx->energise_refusal);
        co_await cold::settle_and_read_back(b);
        if (b->stopping()) co_return brovand_common::Status{};
        co_await cold::ip_cores_on_and_boot_wait(b);
        co_await cold::enumerate_chips(b);
    }

    if (b->stopping()) co_return brovand_common::Status{};
    const std::uint16_t target = begin_chip_configuration(*ctx);
    cold::configure_chains(*b, target);
    cold::complete(*b, target);
    co_return brovand_common::Status{};
}

}  // namespace brovand::daemon
