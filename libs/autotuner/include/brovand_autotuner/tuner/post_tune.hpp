#pragma once
// The check after tuning: on the monitor's first five ticks it counts the
// chips that err; when tuning made a healthy machine clearly worse, and the
// accepted work does not say otherwise, every chain goes back to the backup
// profile this tuner saved before optimising.

#include <brovand_autotuner/tuner/limiters.hpp>
#include <brovand_autotuner/tuner/verbs.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace brovand_autotuner::tuner {

struct AutoTuner;

// What the accepted work says of the tuning, one byte.
inline constexpr std::uint8_t VERDICT_ROLL_BACK = 0;
inline constexpr std::uint8_t VERDICT_NOT_CONCLUSIVE = 1;
inline constexpr std::uint8_t VERDICT_HEALTHY = 2;

// Joules per terahash of the work the pool accepted, before and after
// tuning; absent until measured.
struct AcceptedWorkEfficiency {
    std::optional<double> pre_tune_jth;
    std::optional<double> post_tune_jth;
    friend bool operator==(const AcceptedWorkEfficiency&, const AcceptedWorkEfficiency&) = default;
};

// The pool's running account of accepted work since mining began: the sum
// of the accepted shares' difficulties and the wall energy drawn meanwhile.
struct AcceptedWork {
    double difficulty_sum = 0.0;
    double energy_kwh = 0.0;
    friend bool operator==(const AcceptedWork&, const AcceptedWork&) = default;
};
// Reads the account now; none while it has nothing yet.
using AcceptedWorkSource = std::function<std::optional<AcceptedWork>()>;

// Joules per terahash of the work between `from` (none: mining start) and
// `to`; none when that span accepted no work or drew no energy.
[[nodiscard]] std::optional<double> accepted_work_jth(const std::optional<AcceptedWork>& from, const AcceptedWork& to);

// At the start of tuning: the accepted work so far is the pre-tune cost.
void record_pre_tune_work(AutoTuner& tuner);

// Roll back at once unless the machine is a single-family BM1387 one behind
// a PIC16; not conclusive without an efficiency record or while either side
// of it is missing; healthy when the accepted work costs no more energy per
// terahash than before tuning, roll back otherwise.
[[nodiscard]] std::uint8_t post_tune_efficiency_verdict(const AutoTuner& tuner);

// One tick of the check (a no-op once five ticks were counted, or with
// auto_rollback_post_tune off). Gives the chains put back on their backup
// profile, whose limiter records the caller re-bases.
[[nodiscard]] brovand_common::runtime::Task<std::vector<std::uint8_t>> post_tune_check(AutoTuner& tuner,
                                                                                      CommandSender commands,
                                                                                      const LimiterTable& limiters);

}  // namespace brovand_autotuner::tuner
