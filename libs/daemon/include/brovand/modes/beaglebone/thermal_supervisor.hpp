#pragma once
// The fail-closed board-temperature check of the BeagleBone mode: the LM75
// sensors behind every active dsPIC, read before the chips are touched,
// before the pool is joined and then throughout mining. No valid sample is a
// refusal, except that a few noisy runtime polls are bridged by a fresh
// last-known-good one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <brovand/modes/beaglebone/dspic.hpp>
#include <brovand_common/error.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/i2c/service.hpp>

namespace brovand::am3_bb_mining {

class Am3BbThermalSupervisor {
public:
    static constexpr std::uint8_t MAX_CONSECUTIVE_MISSES = 3;
    static constexpr std::uint64_t MAX_STALE_MS = 15000;

    // Refuses an empty address list.
    [[nodiscard]] static brovand_common::Result<Am3BbThermalSupervisor> create(
        brovand_hal::i2c::I2cServiceHandle i2c, std::vector<std::uint8_t> active_dspic_addrs, std::uint8_t hot_temp_c,
        std::uint8_t dangerous_temp_c, std::shared_ptr<brovand_hal::HwClock> clock);

    // One poll at `stage` ("pre-chip-init", "pre-stratum", "runtime"): the
    // samples and the hottest one, or the refusal.
    [[nodiscard]] brovand_common::Result<Lm75Reading> sample(std::string_view stage);

    [[nodiscard]] std::uint8_t consecutive_misses() const { return m_misses; }
    // Runtime polls in a row in which some active board read nothing of
    // its own while another read: that board is blind.
    [[nodiscard]] std::uint8_t board_misses() const { return m_board_misses; }
    // The last fresh reading, when it reached the dangerous threshold (the
    // refusal that ends the run).
    [[nodiscard]] std::optional<float> dangerous_reading() const {
        if (m_last_good_at && m_last_good_max >= m_dangerous) return m_last_good_max;
        return std::nullopt;
    }
    [[nodiscard]] const std::vector<std::uint8_t>& active_dspic_addrs() const { return m_addrs; }

private:
    Am3BbThermalSupervisor(brovand_hal::i2c::I2cServiceHandle i2c, std::vector<std::uint8_t> addrs, float hot,
                           float dangerous, std::shared_ptr<brovand_hal::HwClock> clock)
        : m_i2c(std::move(i2c)), m_addrs(std::move(addrs)), m_hot(hot), m_dangerous(dangerous),
          m_clock(std::move(clock)) {}

    brovand_hal::i2c::I2cServiceHandle m_i2c;
    std::vector<std::uint8_t> m_addrs;
    float m_hot;
    float m_dangerous;
    std::shared_ptr<brovand_hal::HwClock> m_clock;
    std::optional<brovand_hal::HwClock::Instant> m_last_good_at;
    std::uint32_t m_last_good_samples = 0;
    float m_last_good_max = 0;
    std::uint8_t m_misses = 0;
    std::uint8_t m_board_misses = 0;
    // Per active board (in m_addrs order): when it last read on its own.
    std::vector<std::optional<brovand_hal::HwClock::Instant>> m_board_good_at;
};

}  // namespace brovand::am3_bb_mining
