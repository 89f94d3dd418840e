#pragma once
// What protects and ends a hybrid serial run: the two nonce-stall guards,
// the graded thermal throttle's step, the supervision tick's trip outcome
// and the teardowns every exit of the loops runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <brovand/modes/s19j_hybrid/launch.hpp>
#include <brovand_common/clock.hpp>
#include <brovand/modes/s19j_hybrid/thermal.hpp>
#include <brovand_hal/gpio.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/i2c/service.hpp>

namespace brovand::s19j_hybrid_mining {

// 0 for 0; otherwise 2 x N (saturating), at least 300.
[[nodiscard]] std::uint64_t mid_run_stall_default_s(std::uint64_t no_nonce_s);

struct StallGuards {
    std::optional<std::uint64_t> no_nonce_s;
    std::optional<std::uint64_t> mid_run_s;
};
// Reads the settings and logs the arming lines of the single (or dual) loop.
[[nodiscard]] StallGuards arm_stall_guards(std::uint64_t no_nonce_timeout_s, bool dual);

// Where the mid-run stall counts from: the last nonce, or the moment work
// reached the chains again after a pause when that came later (none before
// any nonce). Chains given no work find no nonces: a pool that went away
// (its switch flushes the job) is no stall, however long it stays away, and
// the loops hold the guard while they have no job.
[[nodiscard]] std::optional<brovand_common::clock::Instant> stall_counted_from(
    std::optional<brovand_common::clock::Instant> last_nonce_at,
    std::optional<brovand_common::clock::Instant> work_resumed_at);

// The throttle's next request: one 25 MHz step down from the recorded
// frequency (the configured one when none is recorded), never below 400, and
// only while hot; none when nothing is to be done.
struct ThrottleStep {
    std::uint16_t from_mhz = 0;
    std::uint16_t target_mhz = 0;
};
[[nodiscard]] std::optional<ThrottleStep> throttle_step(std::uint16_t recorded_mhz, std::uint16_t configured_mhz,
                                                        float temp_c, float hot_temp_c);

// The pause every teardown and hard stop sleeps through, on the run's clock.
[[nodiscard]] brovand_hal::Pause hw_pause(const brovand_hal::HwEnv& env);

struct TeardownTarget {
    std::optional<brovand_hal::i2c::I2cServiceHandle> dspic;
    std::optional<std::uint8_t> dspic_fw;
    std::uint8_t dspic_addr = 0;
};
// BROVA_AM2_SAFE_TEARDOWN exactly "0", "no", "NO", "off", "OFF", "false" or
// "FALSE" selects the short teardown.
[[nodiscard]] bool short_teardown_selected();
// The short teardown (controller disabled) or the safe one (rail walk, reset
// pulses, decay window, disable); never fails, every step runs.
void run_serial_teardown(const brovand_hal::HwEnv& env, const TeardownTarget& target);

}  // namespace brovand::s19j_hybrid_mining
