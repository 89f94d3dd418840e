#pragma once
// The BeagleBone mode's safety record. The entry arms it before any power,
// voltage or reset line is driven; destroying it runs the teardown once:
// fans to the quiet cap, every attached dsPIC rail disabled, every chip
// reset asserted, the board enable off. Every leg goes on past a failing
// item; the board enable is the leg the safe state rests on.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <brovand/modes/power_cut.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_hal/fan_backend.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/i2c/service.hpp>

namespace brovand::am3_bb_mining {

// min(max(fan_min, 10), fan_max, 30).
[[nodiscard]] std::uint8_t quiet_safe_pwm(std::uint8_t fan_min_pwm, std::uint8_t fan_max_pwm);
// The first `chain_count` entries (the whole list when shorter).
[[nodiscard]] std::vector<std::uint32_t> reset_lines_in_use(std::span<const std::uint32_t> asic_reset_gpios,
                                                            std::size_t chain_count);

class Am3BbSafetyGuard {
public:
    struct Arming {
        brovand_common::fs::Root root;
        std::shared_ptr<brovand_hal::HwClock> clock;
        std::vector<std::uint32_t> reset_gpios;  // the lines in use
        std::uint32_t board_enable_gpio = 0;
        bool board_enable_active_high = true;
        std::shared_ptr<brovand_hal::FanBackend> fan_backend;  // null when the PWM could not be opened
        std::uint8_t fan_min_pwm = 0;
        std::uint8_t fan_max_pwm = 0;
        std::uint8_t safe_pwm = 0;
        // Told whether the teardown proved the rails off; none: nobody asks.
        std::shared_ptr<brovand::modes::PowerCutRecord> power_cut;
    };

    explicit Am3BbSafetyGuard(Arming arming);
    ~Am3BbSafetyGuard();
    Am3BbSafetyGuard(const Am3BbSafetyGuard&) = delete;
    Am3BbSafetyGuard& operator=(const Am3BbSafetyGuard&) = delete;

    // Stores (replacing) the handle and the controllers that passed
    // bring-up; the teardown disables their rails.
    void attach_dspic(brovand_hal::i2c::I2cServiceHandle i2c, std::vector<std::uint8_t> active_dspic_addrs);

    [[nodiscard]] const std::shared_ptr<brovand_hal::FanBackend>& fan_backend() const { return m_a.fan_backend; }
    [[nodiscard]] std::uint8_t fan_min_pwm() const { return m_a.fan_min_pwm; }
    [[nodiscard]] std::uint8_t fan_max_pwm() const { return m_a.fan_max_pwm; }
    [[nodiscard]] std::uint8_t safe_pwm() const { return m_a.safe_pwm; }
    [[nodiscard]] const std::vector<std::uint32_t>& reset_gpios() const { return m_a.reset_gpios; }
    [[nodiscard]] bool torn_down() const { return m_torn_down; }

    friend void safety_teardown(Am3BbSafetyGuard& guard);

private:
    Arming m_a;
    std::optional<brovand_hal::i2c::I2cServiceHandle> m_dspic_i2c;
    std::vector<std::uint8_t> m_active_dspic_addrs;
    bool m_torn_down = false;
};

// The teardown (what destruction runs); once per guard, later calls only
// release. Nothing of it fails the caller.
void safety_teardown(Am3BbSafetyGuard& guard);

// Asserts the first `chain_count` lines together, holds 200 ms, releases
// them 10 ms apart, settles 1100 ms. The first failed write is returned.
[[nodiscard]] brovand_common::Status repulse_asic_resets(const brovand_common::fs::Root& root,
                                                         std::span<const std::uint32_t> reset_gpios,
                                                         std::size_t chain_count, brovand_hal::HwClock& clock);

}  // namespace brovand::am3_bb_mining
