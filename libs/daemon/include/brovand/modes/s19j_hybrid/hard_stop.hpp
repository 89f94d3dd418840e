#pragma once
// The am2 home hard-stop: force the PWR_CONTROL line (the APW supply's output
// switch, GPIO 907 by default) to its OFF level and prove it by read-back,
// then quiet the fans. Every step is best effort and never stops the next
// one. Synchronous file I/O; callable from any thread, the panic hook
// included.
//
// The line is never switched on on the way: making a sysfs line an output
// with "out" drives it low, which powers an active-low supply, so the OFF
// level goes with the direction in one write ("high" or "low").

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brovand/config/config.hpp>
#include <brovand/modes/power_cut.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_hal/gpio.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/i2c/service.hpp>

namespace brovand::s19j_hybrid_mining {

inline constexpr std::uint32_t DEFAULT_PWR_CONTROL_GPIO = 907;

// The PWR_CONTROL line from the `psu.pwr_control_gpio` setting: absent, blank,
// "PWR_CONTROL" or "label:PWR_CONTROL" (any case) give 907; "gpio:N" or "N"
// give N; anything else none.
[[nodiscard]] std::optional<std::uint32_t> parse_pwr_control_gpio(std::optional<std::string_view> spec);

// The line and its OFF level, resolved as the supply's gate resolves it (a
// "label:NAME" the parse above does not know is looked up in the device
// tree's line names, the polarity switches are read trimmed), so a stop cuts
// the line the gate drove.
struct PwrControlTarget {
    std::uint32_t gpio = DEFAULT_PWR_CONTROL_GPIO;
    bool active_low = false;
    [[nodiscard]] std::string_view off_value() const { return active_low ? "1" : "0"; }
    // The direction word that makes the line an output already at OFF.
    [[nodiscard]] std::string_view off_direction() const { return active_low ? "high" : "low"; }
};
// Fails with the operator texts of an unparsable spec or an unknown polarity
// of line 907; touches no line.
[[nodiscard]] brovand_common::Result<PwrControlTarget> resolve_pwr_control_target(
    const brovand_common::fs::Root& root, std::optional<std::string_view> spec);
// Exactly one polarity switch is on (as the gate reads them).
[[nodiscard]] bool pwr_control_polarity_known();

// Drives the line to its OFF level, exporting it first when needed, and
// confirms by read-back. The error's message is the operator text; an I/O
// failure is kept as its cause.
[[nodiscard]] brovand_common::Status force_pwr_control_off(const brovand_common::fs::Root& root,
                                                           std::optional<std::string_view> spec,
                                                           std::string_view reason,
                                                           const brovand_hal::Pause& pause = brovand_hal::real_pause);
// force_pwr_control_off; a failure becomes a WARN event. True when the line
// read back at its OFF level; the outcome goes to `record` when given.
bool hard_stop_pwr_control(const brovand_common::fs::Root& root, std::optional<std::string_view> spec,
                           std::string_view reason, const brovand_hal::Pause& pause = brovand_hal::real_pause,
                           brovand::modes::PowerCutRecord* record = nullptr);
// PWR_CONTROL off, then the fans parked at min(idle, max, 30), or held at
// the maximum when the line did not read back off. The outcome goes to
// `record` when given.
void hard_stop_and_park_fans(const brovand_common::fs::Root& root, const brovand::config::BrovandConfig& config,
                             std::string_view reason, const brovand_hal::Pause& pause = brovand_hal::real_pause,
                             brovand::modes::PowerCutRecord* record = nullptr);
// PWR_CONTROL off, then the fans capped at min(fan_max_pwm, 30), or held at
// fan_max_pwm when the line did not read back off.
void hard_stop_with_fan_cap(const brovand_common::fs::Root& root, const brovand::config::BrovandConfig& config,
                            std::string_view reason, const brovand_hal::Pause& pause = brovand_hal::real_pause,
                            brovand::modes::PowerCutRecord* record = nullptr);

// Fills the panic hook's am2 cell from the configuration; the first install
// of the process wins.
void install_hard_stop_context(const brovand_common::fs::Root& root, const brovand::config::BrovandConfig& config);

// dsPIC addresses of the active chains: bit 0 0x20, bit 1 0x21, bit 2 0x22.
[[nodiscard]] std::vector<std::uint8_t> active_chain_pic_addresses(std::uint8_t mask);
// `addresses` without `excluded`, ascending.
[[nodiscard]] std::vector<std::uint8_t> pic_addresses_except(std::vector<std::uint8_t> addresses,
                                                             std::uint8_t excluded);

// Repeats the stop on every way out of a hybrid run: dsPIC outputs off (once
// the run has a service), PWR_CONTROL off, fans parked. Released once, by
// release() or the destructor.
class RunScopeGuard {
public:
    struct Seams {
        brovand_common::fs::Root root;
        std::shared_ptr<brovand_hal::HwClock> clock;
        brovand_hal::Pause pause = brovand_hal::real_pause;
        // Told whether the release's PWR_CONTROL cut read back off; null:
        // nobody.
        std::shared_ptr<brovand::modes::PowerCutRecord> power_cut;
    };
    // A disarmed guard: releasing it does nothing.
    RunScopeGuard() = default;
    [[nodiscard]] static RunScopeGuard armed(Seams seams, const brovand::config::BrovandConfig& config);
    RunScopeGuard(RunScopeGuard&& other) noexcept;
    RunScopeGuard& operator=(RunScopeGuard&& other) noexcept;
    RunScopeGuard(const RunScopeGuard&) = delete;
    RunScopeGuard& operator=(const RunScopeGuard&) = delete;
    ~RunScopeGuard();

    // The run has a voltage-controller service: these controllers get their
    // outputs disabled on release.
    void set_pic_service(brovand_hal::i2c::I2cServiceHandle service, std::vector<std::uint8_t> addrs,
                         std::uint8_t fw_version_addr, std::optional<std::uint8_t> fw_version);
    [[nodiscard]] bool is_armed() const { return m_armed; }
    void release();

private:
    bool m_armed = false;
    Seams m_seams;
    std::optional<brovand_hal::i2c::I2cServiceHandle> m_pic_service;
    std::vector<std::uint8_t> m_pic_addrs;
    bool m_fw_version_known = false;
    std::uint8_t m_fw_version = 0;
    std::uint8_t m_fw_version_addr = 0;
    std::optional<std::string> m_pwr_control_gpio;
    std::uint8_t m_fan_idle_pwm = 0;
    std::uint8_t m_fan_max_pwm = 0;
};

}  // namespace brovand::s19j_hybrid_mining
