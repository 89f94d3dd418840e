#pragma once
// The goals of the benchmark programs, checked in one place.
//
// A benchmark states each goal with at_most/at_least: the figure becomes a
// counter of that benchmark and the check is kept until the benchmark's
// runs are reported. Google Benchmark calls a benchmark several times while
// it sizes the iteration count; only the last call's figure is the reported
// one, so only that one is judged. At the end the program prints one line
// per goal and exits 1 when an enforced goal was missed, or (printing
// "BENCH FAILED") a benchmark ended in an error (SkipWithError) or fail()
// was called:
//
//   goal met: BM_NoncePath path_per_check = 1.21 (<= 1.3)
//   GOAL MISSED: BM_NoncePath path_per_check = 1.43 (<= 1.3)
//
// scripts/test reruns a program that failed and fails the pass on a goal
// missed in every run (the "GOAL MISSED: <benchmark> <counter>" key) or on
// a program that failed every run otherwise.
//
// A goal the code does not reach yet, or reaches only within the spread of
// a loaded host, is stated with reported=<why>: a miss is shown as "goal not
// enforced" with the reason. It still has a regression bound half past the
// goal (x 1.5 for an upper goal, / 1.5 for a lower one), where the host's
// swing no longer explains a figure; past it the goal is missed like an
// enforced one:
//
//   GOAL MISSED: BM_NoncePath path_per_check = 2.1 (<= 1.3; reported,
//   regression bound 1.95): <why>
//
// Only a figure whose baseline is not the goal's (a stand-in measured where
// the goal's own is missing) is reported without a bound.
//
// Use: return bench_goal::run_benchmarks(argc, argv) from main.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench_goal {

enum class Bound { AtMost, AtLeast };

// How far past its goal a reported goal's figure may go before it fails.
inline constexpr double REGRESSION_FACTOR = 1.5;
// Whether a reported goal fails past its regression bound.
enum class Regression : bool { Unbounded, Bounded };

struct Goal {
    std::string benchmark;  // filled in when the benchmark's runs are reported
    std::string counter;
    double value = 0;
    Bound bound = Bound::AtMost;
    double limit = 0;
    const char* not_enforced_because = nullptr;
    Regression regression = Regression::Bounded;

    [[nodiscard]] bool met() const { return within(limit); }
    // The figure a reported goal may reach before it fails.
    [[nodiscard]] double regression_limit() const {
        return bound == Bound::AtMost ? limit * REGRESSION_FACTOR : limit / REGRESSION_FACTOR;
    }
    // Whether the program fails on this goal's figure.
    [[nodiscard]] bool failed() const {
        if (not_enforced_because == nullptr) return !met();
        return regression == Regression::Bounded && !within(regression_limit());
    }

private:
    [[nodiscard]] bool within(double bound_value) const {
        return bound == Bound::AtMost ? value <= bound_value : value >= bound_value;
    }
};

struct Registry {
    std::vector<Goal> pending;  // stated by the benchmark running now
    std::vector<Goal> judged;   // of the benchmarks reported so far
    bool failed = false;
};

inline Registry& registry() {
    static Registry r;
    return r;
}

// Fails the program (exit 1) whatever the goals say: a wrong result, an
// allocation where none may happen, a bound on memory passed.
inline void fail() { registry().failed = true; }

namespace detail {
inline bool state_goal(benchmark::State& state, const char* counter, double value, Bound bound, double limit,
                       const char* not_enforced_because, Regression regression = Regression::Bounded) {
    state.counters[counter] = value;
    auto& pending = registry().pending;
    Goal goal{{}, counter, value, bound, limit, not_enforced_because, regression};
    for (auto& g : pending) {
        if (g.counter == counter) {
            g = std::move(goal);
            return g.met();
        }
    }
    pending.push_back(std::move(goal));
    return pending.back().met();
}
}  // namespace detail

// `value` as counter `counter`, with the goal value <= limit. True when met.
inline bool at_most(benchmark::State& state, const char* counter, double value, double limit) {
    return detail::state_goal(state, counter, value, Bound::AtMost, limit, nullptr);
}
// `value` as counter `counter`, with the goal value >= limit. True when met.
inline bool at_least(benchmark::State& state, const char* counter, double value, double limit) {
    return detail::state_goal(state, counter, value, Bound::AtLeast, limit, nullptr);
}
// As at_most/at_least for a reported goal: failed only past its regression
// bound, or never with Regression::Unbounded.
inline bool at_most_reported(benchmark::State& state, const char* counter, double value, double limit,
                             const char* why, Regression regression = Regression::Bounded) {
    return detail::state_goal(state, counter, value, Bound::AtMost, limit, why, regression);
}
inline bool at_least_reported(benchmark::State& state, const char* counter, double value, double limit,
                              const char* why, Regression regression = Regression::Bounded) {
    return detail::state_goal(state, counter, value, Bound::AtLeast, limit, why, regression);
}

// A goal judged outside any benchmark (a figure taken across runs, or one a
// child process measured), named `name` in the summary.
inline bool check(const char* name, const char* counter, double value, Bound bound, double limit,
                  const char* not_enforced_because = nullptr) {
    Goal goal{name, counter, value, bound, limit, not_enforced_because};
    const bool met = goal.met();
    registry().judged.push_back(std::move(goal));
    return met;
}

// Passes every report on to the reporter the flags chose, and judges the
// goals of each benchmark as its runs are reported.
class GoalReporter final : public benchmark::BenchmarkReporter {
public:
    explicit GoalReporter(benchmark::BenchmarkReporter* inner) : m_inner(inner) {}
    bool ReportContext(const Context& context) override { return m_inner->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        auto& r = registry();
        for (const auto& run : runs) {
            if (run.error_occurred) r.failed = true;
        }
        if (!runs.empty()) {
            for (auto& g : r.pending) {
                g.benchmark = runs.front().benchmark_name();
                r.judged.push_back(std::move(g));
            }
        }
        r.pending.clear();
        m_inner->ReportRuns(runs);
    }
    void Finalize() override { m_inner->Finalize(); }

private:
    benchmark::BenchmarkReporter* m_inner;
};

// Prints the goal lines; true when no goal failed (every enforced goal met,
// every reported one within its regression bound).
inline bool print_goals() {
    bool all_met = true;
    for (const auto& g : registry().judged) {
        const char* op = g.bound == Bound::AtMost ? "<=" : ">=";
        const bool reported = g.not_enforced_because != nullptr;
        if (g.met()) {
            std::printf("goal met%s: %s %s = %.6g (%s %.10g)\n", reported ? " (not enforced)" : "", g.benchmark.c_str(),
                        g.counter.c_str(), g.value, op, g.limit);
        } else if (!g.failed()) {
            std::printf("goal not enforced: %s %s = %.6g (%s %.10g): %s\n", g.benchmark.c_str(), g.counter.c_str(),
                        g.value, op, g.limit, g.not_enforced_because);
        } else if (reported) {
            std::printf("GOAL MISSED: %s %s = %.6g (%s %.10g; reported, regression bound %.6g): %s\n",
                        g.benchmark.c_str(), g.counter.c_str(), g.value, op, g.limit, g.regression_limit(),
                        g.not_enforced_because);
        } else {
            std::printf("GOAL MISSED: %s %s = %.6g (%s %.10g)\n", g.benchmark.c_str(), g.counter.c_str(), g.value, op,
                        g.limit);
        }
        if (g.failed()) all_met = false;
    }
    std::fflush(stdout);
    return all_met;
}

// Runs the registered benchmarks, then `after` (figures across benchmarks,
// judged with check()); 1 on unknown arguments, a failed run, a benchmark
// that ended in an error, a missed enforced goal or a reported one past its
// regression bound.
inline int run_benchmarks(int argc, char** argv, const std::function<void()>& after = {}) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter(benchmark::CreateDefaultDisplayReporter());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (after) after();
    const bool met = print_goals();
    if (registry().failed) std::printf("BENCH FAILED: a check failed or a benchmark ended in an error\n");
    return met && !registry().failed ? 0 : 1;
}

}  // namespace bench_goal
