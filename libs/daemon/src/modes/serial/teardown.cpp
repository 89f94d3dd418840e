#include <brovand/modes/serial/teardown.hpp>

#include <brovand/modes/serial/selection.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/platform/amlogic.hpp>

#include <algorithm>
#include <array>

namespace brovand::serial_mining {

namespace {
namespace blog = brovand_common::log;
namespace dspic = brovand_asic::dspic;

constexpr std::array<std::uint8_t, 3> BARE_HEARTBEAT = {0x55, 0xAA, 0x16};
constexpr std::array<std::uint8_t, 6> FRAMED_HEARTBEAT = {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A};

using brovand_common::hex2;

void sort_unique(std::vector<std::uint8_t>& addrs) {
    std::sort(addrs.begin(), addrs.end());
    addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
}

}  // namespace

void TeardownGuard::add_heartbeat_targets(brovand_hal::i2c::I2cServiceHandle service, std::vector<std::uint8_t> addrs,
                                          std::uint8_t probed_addr, bool probed, std::uint8_t fw_byte) {
    if (!m_targets) {
        sort_unique(addrs);
        m_targets.emplace(HeartbeatTargets{std::move(service), std::move(addrs), probed_addr, probed, fw_byte});
        return;
    }
    m_targets->addrs.insert(m_targets->addrs.end(), addrs.begin(), addrs.end());
    sort_unique(m_targets->addrs);
}

void TeardownGuard::replace_pwr_control_gate(brovand_hal::psu_gpio_gate::PwrControlGate gate) {
    m_gate.reset();
    m_gate.emplace(std::move(gate));
}

bool TeardownGuard::teardown(std::string_view reason) {
    bool confirmed = true;
    if (std::optional<HeartbeatTargets> targets = std::exchange(m_targets, std::nullopt)) {
        for (const std::uint8_t addr : targets->addrs) {
            const bool is_probed = targets->probed && addr == targets->probed_addr;
            const std::optional<std::uint8_t> version =
                is_probed ? std::optional<std::uint8_t>(targets->fw_byte) : std::nullopt;
            dspic::DspicHandle handle = dspic::DspicHandle::create(targets->service, m_env.clock, addr, version);
            handle.firmware = is_probed ? dspic::firmware_for_voltage_commands(targets->fw_byte)
                                        : dspic::DspicFirmware::of(dspic::DspicFirmware::Kind::Fw89Framed);
            handle.bare = dspic::firmware_for_set_voltage(version).is_bare();
            const std::span<const std::uint8_t> heartbeat =
                handle.bare ? std::span<const std::uint8_t>(BARE_HEARTBEAT) : std::span<const std::uint8_t>(FRAMED_HEARTBEAT);
            if (auto hb = dspic::write_frame_guarded(handle, heartbeat); !hb) {
                BROVAND_WARN(TARGET, "serial am2 dsPIC heartbeat before best-effort disable failed (continuing)",
                             blog::text("reason", reason), blog::display("addr", hex2(addr)),
                             blog::display("error", hb.error().to_string()));
            }
            if (auto off = dspic::disable_voltage(handle); off) {
                BROVAND_INFO(TARGET, "serial am2 dsPIC voltage disabled during teardown (cut-hash-before-noise)",
                             blog::text("reason", reason), blog::display("addr", hex2(addr)));
            } else {
                BROVAND_WARN(TARGET, "serial am2 dsPIC voltage disable failed during teardown",
                             blog::text("reason", reason), blog::display("addr", hex2(addr)),
                             blog::display("error", off.error().to_string()));
                confirmed = false;
            }
        }
    }
    if (std::shared_ptr<SharedPsu> psu = std::exchange(m_psu, nullptr)) {
        std::lock_guard lock(psu->mutex);
        if (auto wd = psu->psu.write_0x81(); !wd) {
            BROVAND_WARN(TARGET, "BM1362 direct path PSU watchdog disable failed", blog::text("reason", reason),
                         blog::display("error", wd.error().to_string()));
        }
        if (auto min = psu->psu.set_voltage_min(); !min) {
            BROVAND_WARN(TARGET, "BM1362 direct path PSU set_voltage_min failed", blog::text("reason", reason),
                         blog::display("error", min.error().to_string()));
            confirmed = false;
        }
    }
    if (std::optional<brovand_hal::psu_gpio_gate::PwrControlGate> gate = std::exchange(m_gate, std::nullopt)) {
        if (auto restored = gate->restore(); !restored) {
            BROVAND_WARN(TARGET, "BM1362 direct path PWR_CONTROL restore failed", blog::text("reason", reason),
                         blog::field("gpio", gate->gpio()), blog::display("error", restored.error().to_string()));
            confirmed = false;
        }
    }
    // Only a failure is told: the teardown that follows over an emptied
    // guard cut nothing, and must not read as a confirmation.
    if (!confirmed && m_cut) m_cut->record(false);
    return confirmed;
}

namespace {

// Both fan channels of pwmchip0, whose period is 100,000 ns.
void drive_nopic_fans(const brovand_hal::HwEnv& env, std::uint8_t percent) {
    const std::string duty = std::to_string(std::min<unsigned>(percent, 100) * 1000U);
    (void)brovand_common::fs::write_existing(env.root, "/sys/class/pwm/pwmchip0/pwm0/duty_cycle", duty);
    (void)brovand_common::fs::write_existing(env.root, "/sys/class/pwm/pwmchip0/pwm1/duty_cycle", duty);
}

}  // namespace

void park_nopic_fans(const brovand_hal::HwEnv& env) { drive_nopic_fans(env, NOPIC_PARK_PWM); }

bool shutdown_nopic_psu_and_fans(const brovand_hal::HwEnv& env, bool nopic_psu_enabled, std::uint8_t cap) {
    if (!nopic_psu_enabled) return true;
    if (auto off = brovand_hal::platform::amlogic::AmlogicPlatform::psu_disable(env); !off) {
        const std::uint8_t held = nopic_hold_pwm(cap);
        BROVAND_WARN(TARGET, "Failed to disable NoPic PSU during shutdown",
                     blog::display("error", off.error().to_string()), blog::field("fan_pwm", held));
        // The boards may still be powered, and hot if this is a thermal
        // stop: their fans keep cooling rather than park.
        drive_nopic_fans(env, held);
        return false;
    }
    park_nopic_fans(env);
    return true;
}

}  // namespace brovand::serial_mining
