#include <brovand_hal/psu/apw12.hpp>

#include <chrono>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>

#include "psu/apw12_common.hpp"

namespace brovand_hal::psu {

using brovand_common::hex2;
namespace blog = brovand_common::log;
using detail::TARGET;
using psu_gpio_i2c::BitBangBackendKind;
using psu_gpio_i2c::GpioBitBangI2c;

Apw121215a::Apw121215a(HwEnv env, ApwIo io, std::uint8_t addr)
    : m_env(std::move(env)),
      m_io(std::move(io)),
      m_heartbeat_ticks(std::make_unique<std::atomic<std::uint64_t>>(0)),
      m_addr(addr) {}

Apw121215a::Apw121215a(Apw121215a&&) noexcept = default;

Apw121215a& Apw121215a::operator=(Apw121215a&& other) noexcept {
    if (this != &other) {
        release();
        m_env = std::move(other.m_env);
        m_io = std::move(other.m_io);
        m_heartbeat_ticks = std::move(other.m_heartbeat_ticks);
        m_pwr_control_gpio = std::move(other.m_pwr_control_gpio);
        m_gate = std::move(other.m_gate);
        m_fw_byte = other.m_fw_byte;
        m_last_dac = other.m_last_dac;
        m_model = other.m_model;
        m_calibration_valid = other.m_calibration_valid;
        m_watchdog_armed = other.m_watchdog_armed;
        m_heartbeat_fallback = other.m_heartbeat_fallback;
        m_kovu_per_byte_mode = other.m_kovu_per_byte_mode;
        m_no_smbus_peer = other.m_no_smbus_peer;
        m_addr = other.m_addr;
        m_bus = other.m_bus;
    }
    return *this;
}

Apw121215a::~Apw121215a() { release(); }

void Apw121215a::release() noexcept {
    if (!m_gate) return;
    // Taken out first, so nothing can reach the gate while it is restored.
    std::unique_ptr<psu_gpio_gate::PwrControlGate> gate = std::move(m_gate);
    auto restored = gate->restore();
    if (restored) {
        BROVAND_DEBUG(TARGET, "Apw121215a::Drop: PWR_CONTROL released", blog::field("gpio", gate->gpio()));
    } else {
        BROVAND_WARN(TARGET, "Apw121215a::Drop: PWR_CONTROL deassert failed; gate's own Drop will retry",
                     blog::field("gpio", gate->gpio()), blog::text("error", restored.error().to_string()));
    }
}

Apw121215a Apw121215a::open_service_at(const HwEnv& env, i2c::I2cServiceHandle handle, std::uint8_t addr) {
    BROVAND_INFO(TARGET, "APW121215a framed-I2C opened via I2C service", blog::field("bus", std::uint8_t{0}),
                 blog::text("addr", hex2(addr)));
    return Apw121215a(env, ApwIo(std::move(handle)), addr);
}

HalResult<Apw121215a> Apw121215a::open_gpio_bitbang_at(const HwEnv& env, std::uint8_t addr) {
    std::optional<GpioBitBangI2c> master;
    if (detail::env_trimmed_one(ENV_BITBANG_USE_MMAP)) {
        auto mapped = GpioBitBangI2c::open_mmap(env);
        if (mapped) {
            BROVAND_WARN(TARGET, "APW121215a opened via Wave-36 mmap'd AXI GPIO bit-bang",
                         blog::text("addr", hex2(addr)), blog::text("backend", "mmap_am2"),
                         blog::text("env_gate", "BROVA_AM2_PSU_BITBANG_USE_MMAP=1"));
            master.emplace(std::move(*mapped));
        } else {
            BROVAND_WARN(TARGET, "Wave-36 mmap backend open FAILED \u2014 falling back to sysfs",
                         blog::text("addr", hex2(addr)), blog::text("error", mapped.error().to_string()));
            master.emplace(GpioBitBangI2c::open_sysfs(env));
        }
    } else {
        master.emplace(GpioBitBangI2c::open_sysfs(env));
        BROVAND_WARN(TARGET, "APW121215a opened via GPIO bit-bang (experimental am2 path)",
                     blog::text("addr", hex2(addr)), blog::field("sda", psu_gpio_i2c::SDA_GPIO),
                     blog::field("scl", psu_gpio_i2c::SCL_GPIO), blog::text("backend", "sysfs"));
    }

    Apw121215a session(env, ApwIo(std::move(*master)), addr);
    if (detail::env_trimmed_one(ENV_KOVU_REGISTER_POINTER)) {
        if (detail::env_trimmed_one(ENV_KOVU_OK_TO_BRICK_SPOOF)) {
            BROVAND_WARN(TARGET,
                         "Wave-39 Kovu per-byte mode ENABLED (poison-ack present) \u2014 APW12 frames will be sent "
                         "as N separate transactions [addr_W, 0x11, byte]. If this run breaks the Kovu spoof, "
                         "operator-coordinated AC-cycle is required to recover.",
                         blog::text("addr", hex2(addr)),
                         blog::text("env_gate", "BROVA_AM2_PSU_KOVU_REGISTER_POINTER=1"),
                         blog::text("paired_ack", "BROVA_AM2_PSU_KOVU_OK_TO_BRICK_SPOOF=1"));
            session.m_kovu_per_byte_mode = true;
        } else {
            BROVAND_ERROR(TARGET,
                          "Wave-55a poison-flag: Kovu per-byte mode REFUSED \u2014 "
                          "BROVA_AM2_PSU_KOVU_REGISTER_POINTER=1 is set but the paired acknowledgement gate "
                          "BROVA_AM2_PSU_KOVU_OK_TO_BRICK_SPOOF=1 is NOT. Wave-39's bytes have been LIVE-PROVEN to "
                          "put the Kovu spoof in a stuck state recoverable only via operator AC-cycle (see "
                          "feedback_am2_25_proven_mining_recipe_2026_05_24.md 'MUST NOT BE SET' list). Falling "
                          "back to non-kovu mode.",
                          blog::text("addr", hex2(addr)),
                          blog::text("env_gate", "BROVA_AM2_PSU_KOVU_REGISTER_POINTER=1"),
                          blog::text("paired_ack_required", "BROVA_AM2_PSU_KOVU_OK_TO_BRICK_SPOOF=1"));
        }
    }
    return session;
}

HalResult<void> Apw121215a::enable_kovu_per_byte_mode_for_wave55b_standalone() {
    if (!m_io.is_gpio()) {
        return std::unexpected(HalError::psu_unsupported(
            "Wave-55e enable_kovu_per_byte_mode_for_wave55b_standalone requires ApwIo::Gpio transport (per-byte "
            "primitives only exist on GpioBitBangI2c)"));
    }
    if (m_kovu_per_byte_mode) {
        BROVAND_INFO(TARGET,
                     "Wave-55e: kovu_per_byte_mode already enabled (operator set "
                     "BROVA_AM2_PSU_KOVU_REGISTER_POINTER + ack at open time); standalone orchestrator is a no-op "
                     "for the bit flip",
                     blog::text("addr", hex2(m_addr)));
        return {};
    }
    BROVAND_WARN(TARGET,
                 "Wave-55e: orchestrator force-enabling kovu_per_byte_mode for standalone Kovu cold-wake cycle. "
                 "This emits Wave-38 captured bytes via per-byte transport [addr_W, 0x11, byte] (init) and "
                 "[addr_W, byte] (follow). The operator opted in via BROVA_AM2_PSU_KOVU_COLD_BOOT_FULL=1 + "
                 "`.25`-class fingerprint; the (forbidden) BROVA_AM2_PSU_KOVU_REGISTER_POINTER env gate is "
                 "intentionally bypassed because the standalone orchestrator owns the cold-wake window. See "
                 "`cold_boot_sequence_kovu_standalone` + `feedback_am2_25_proven_mining_recipe_2026_05_24.md`.",
                 blog::text("addr", hex2(m_addr)));
    m_kovu_per_byte_mode = true;
    return {};
}

HalResult<void> Apw121215a::flush_buffer() {
    std::size_t total = 0;
    for (int i = 0; i < 8; ++i) {
        if (GpioBitBangI2c* master = m_io.gpio()) {
            if (m_kovu_per_byte_mode) {
                std::uint8_t buf[8] = {};
                auto n = psu_gpio_i2c::read_kovu_reply(*master, m_addr, buf);
                if (n) total += *n;
            } else {
                std::uint8_t buf[32] = {};
                auto n = master->read(m_addr, buf);
                if (n) total += *n;
            }
        } else {
            auto bytes = m_io.service()->read(m_addr, 32);
            if (bytes) total += bytes->size();
        }
        sleep_ms(10);
    }
    BROVAND_INFO(TARGET, "PSU buffer flushed (best-effort drain of stale session bytes)",
                 blog::field("bytes", total));
    return {};
}

void Apw121215a::set_pwr_control_gate(psu_gpio_gate::PwrControlGate gate) {
    m_gate = std::make_unique<psu_gpio_gate::PwrControlGate>(std::move(gate));
}

void Apw121215a::assume_firmware(std::uint8_t fw_byte, PsuModel model) {
    m_fw_byte = fw_byte;
    m_model = model;
}

void Apw121215a::sleep_ms(unsigned ms) const { m_env.clock->sleep(std::chrono::milliseconds(ms)); }

}  // namespace brovand_hal::psu
