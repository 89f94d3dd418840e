#pragma once
// What the serial run switched on, kept so that every way out of the run
// switches it off again: the hash-board voltage controllers first, then the
// direct-path PSU, then the PWR_CONTROL line, and last, on NoPic boards, the
// Amlogic PSU and the fans. Each step is best effort; the first teardown
// empties the guard, so a second one does nothing. A step that fails is told
// to the power-cut record, when the guard has one: a board may stay powered.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <brovand/modes/power_cut.hpp>
#include <brovand/modes/s19j_hybrid/psu.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/psu/apw12.hpp>
#include <brovand_hal/psu_gpio_gate.hpp>

namespace brovand::serial_mining {

// The direct-path PSU, shared between the run and its heartbeat thread
// under one mutex (the hybrid mode's record).
using SharedPsu = brovand::s19j_hybrid_mining::SharedPsu;

// The voltage controllers the teardown disables after a last heartbeat.
struct HeartbeatTargets {
    brovand_hal::i2c::I2cServiceHandle service;
    // Ascending, without duplicates.
    std::vector<std::uint8_t> addrs;
    // The controller whose firmware byte was read, and that byte.
    std::uint8_t probed_addr = 0;
    bool probed = false;
    std::uint8_t fw_byte = 0;
};

class TeardownGuard {
public:
    explicit TeardownGuard(brovand_hal::HwEnv env) : m_env(std::move(env)) {}
    TeardownGuard(const TeardownGuard&) = delete;
    TeardownGuard& operator=(const TeardownGuard&) = delete;
    ~TeardownGuard() { (void)teardown("drop"); }

    // Creates the targets record, or adds the addresses to the one there
    // (the service given then goes unused).
    void add_heartbeat_targets(brovand_hal::i2c::I2cServiceHandle service, std::vector<std::uint8_t> addrs,
                               std::uint8_t probed_addr, bool probed, std::uint8_t fw_byte);
    // Releases the gate held before (restoring its line), then holds this one.
    void replace_pwr_control_gate(brovand_hal::psu_gpio_gate::PwrControlGate gate);
    void set_direct_psu(std::shared_ptr<SharedPsu> psu) { m_psu = std::move(psu); }
    void set_power_cut_record(std::shared_ptr<brovand::modes::PowerCutRecord> record) { m_cut = std::move(record); }
    // A cut made outside the guard (the NoPic supply) that did not take.
    void record_unconfirmed_cut() {
        if (m_cut) m_cut->record(false);
    }

    [[nodiscard]] const std::optional<HeartbeatTargets>& heartbeat_targets() const { return m_targets; }
    [[nodiscard]] bool holds_gate() const { return m_gate.has_value(); }
    [[nodiscard]] bool holds_psu() const { return m_psu != nullptr; }

    // `reason` ("shutdown" or "drop") goes into every line it logs. True when
    // every cut it made was confirmed (nothing to cut included).
    bool teardown(std::string_view reason);

private:
    brovand_hal::HwEnv m_env;
    std::optional<HeartbeatTargets> m_targets;
    std::optional<brovand_hal::psu_gpio_gate::PwrControlGate> m_gate;
    std::shared_ptr<SharedPsu> m_psu;
    std::shared_ptr<brovand::modes::PowerCutRecord> m_cut;
};

// On a NoPic board whose PSU the run switched on: PSU off, then both fan
// channels of pwmchip0 to duty "30000", NOPIC_PARK_PWM percent of their
// period. A supply that refused leaves the fans at nopic_hold_pwm(cap)
// percent and gives false.
inline constexpr std::uint8_t NOPIC_PARK_PWM = 30;
[[nodiscard]] bool shutdown_nopic_psu_and_fans(const brovand_hal::HwEnv& env, bool nopic_psu_enabled,
                                               std::uint8_t cap);
// The duty the fans are held at over a supply that refused its cut: the
// run's cap, never below the park.
[[nodiscard]] constexpr std::uint8_t nopic_hold_pwm(std::uint8_t cap) { return std::max(cap, NOPIC_PARK_PWM); }
// Both fan channels of pwmchip0 to that duty, the PSU left as it is.
void park_nopic_fans(const brovand_hal::HwEnv& env);

}  // namespace brovand::serial_mining
