// Tuning gain on the silicon model: what each of the autotuner's objectives
// makes of one seeded S19 Pro (3 x 114 BM1398 behind dsPIC controllers)
// against every chip at the catalogue's frequency and voltage, as stock
// firmware runs them. The engine runs whole (characterisation, the
// objective's operating point, verification) against the simulated
// dispatcher, whose statistics the model draws window by window, in virtual
// time. Hashrate counts valid results only: a chip's hashes times one minus
// its error fraction at the frequency it runs. Power is the model's wall
// power at the frequencies and voltages the run leaves on the chains, behind
// a PSU that loses 6 % of it; the tuner's power model is calibrated against
// one wall reading at flat nominal, as an operator with a wall meter does.
//
// Every objective must keep every chip below its 10 %-error frequency,
// maximum hashrate ("performance") must give the most hashrate of the four,
// and the power and hashrate targets must land within 3 % of their targets;
// the program exits 1 when any of that fails for any seed it runs.
//
//   tuning_gain [SEED]      (no seed: seeds 1, 2, 3 and 11)

#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/sim/silicon_model.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand_autotuner/sim/sim_dispatcher.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/run.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <fmt/core.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

using brovand_asic::sim::SiliconModel;
using brovand_asic::sim::SiliconModelConfig;
using brovand_autotuner::chip_stats::ChipStatsSnapshot;
using brovand_autotuner::config::TargetMode;
using brovand_autotuner::sim::SimDispatcher;
using brovand_autotuner::tuner::TunerPhase;
using brovand_common::runtime::Task;
namespace tuner = brovand_autotuner::tuner;
namespace dsp = brovand_api_types::dispatcher;
namespace mpsc = brovand_common::sync::mpsc;
using namespace std::chrono_literals;

constexpr std::uint16_t BM1398 = 0x1398;
constexpr std::uint8_t CHAINS = 3;
// Wall power over board power: an APW12 at about 94 % efficiency.
constexpr double PSU_WALL_FACTOR = 1.0 / 0.94;
// How far a power or hashrate target may land from its target.
constexpr double TARGET_TOLERANCE = 0.03;
constexpr std::uint64_t DEFAULT_SEEDS[] = {1, 2, 3, 11};

SiliconModelConfig unit_config(std::uint64_t seed) {
    SiliconModelConfig config = SiliconModelConfig::s19pro(seed);
    config.wall_factor = PSU_WALL_FACTOR;
    return config;
}

struct Figures {
    double ths = 0.0;
    double wall_w = 0.0;
    std::size_t above_f10 = 0;
    std::size_t chips = 0;
    [[nodiscard]] double jth() const { return ths > 0.0 ? wall_w / ths : 0.0; }
};

// Valid-result hashrate, wall power and the chips past their 10 %-error
// frequency, at `freqs` (by model chain) and the model's present voltages.
Figures measure(const SiliconModel& model, const std::vector<std::vector<std::uint16_t>>& freqs) {
    Figures f;
    double ghs = 0.0;
    for (std::size_t c = 0; c < freqs.size(); ++c) {
        for (std::size_t i = 0; i < freqs[c].size(); ++i) {
            const double mhz = freqs[c][i];
            ghs += model.hashrate_ghs(c, i, mhz) * (1.0 - model.error_fraction(c, i, mhz));
            if (!model.is_dead(c, i) && mhz > model.frequency_at_error(c, i, 0.10)) ++f.above_f10;
            ++f.chips;
        }
    }
    f.ths = ghs / 1000.0;
    f.wall_w = model.wall_power_w(freqs);
    return f;
}

bool outcome(TunerPhase phase) {
    return phase == TunerPhase::Tuned || phase == TunerPhase::PartiallyTuned || phase == TunerPhase::Failed;
}

// One unit: the model, the simulated dispatcher serving it and a tuner.
struct Unit {
    Unit(std::uint64_t seed, const brovand_asic::drivers::ChipSpec& spec, const std::filesystem::path& dir,
         std::shared_ptr<brovand_autotuner::power_budget::SharedPowerCalibration> calibration)
        : model(std::make_shared<SiliconModel>(unit_config(seed))) {
        auto [stx, srx] = mpsc::channel<ChipStatsSnapshot>(64);
        stats_rx.emplace(std::move(srx));
        std::vector<brovand_autotuner::sim::SimChain> chains;
        for (std::uint8_t i = 0; i < CHAINS; ++i) chains.push_back({i, i, brovand_autotuner::sim::DSPIC_CLAMP, true});
        brovand_autotuner::sim::SimDispatcherOptions options;
        options.initial_mhz = spec.default_freq;
        sim.emplace(clock, model, chains, std::move(stx), options);
        auto [ctx, crx] = mpsc::channel<dsp::DispatcherCommand>(32);
        commands.emplace(std::move(ctx));
        (void)scope.spawn(sim->serve(std::move(crx)));
        (void)scope.spawn(sim->stats_loop());
        auto_tuner = tuner::build_tuner_context({}, spec.default_freq, "BM1398", "dspic", std::move(calibration));
        auto_tuner.clock = std::shared_ptr<brovand_common::clock::Clock>(&clock, [](auto*) {});
        auto_tuner.root = brovand_common::fs::Root(dir);
    }
    ~Unit() {
        scope.cancel();
        clock.run_until_idle();
    }
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    // The whole run, until it publishes its outcome (the monitor after it
    // only ends on cancellation). False when it did not get there.
    bool tune(std::uint16_t voltage_mv, std::uint8_t chips_per_chain) {
        std::vector<tuner::TuningChainInfo> chains;
        for (std::uint8_t i = 0; i < CHAINS; ++i)
            chains.push_back({std::nullopt, std::nullopt, std::nullopt, voltage_mv, BM1398, i, chips_per_chain});
        auto run = scope.spawn(
            tuner::run_full_tuning(auto_tuner, std::move(chains), std::move(*stats_rx), *commands, cancel));
        const auto start = clock.now();
        while (!run.is_finished()) {
            if (outcome(auto_tuner.phase)) cancel.cancel();
            if (io.stopped()) io.restart();
            if (io.poll_one() > 0) continue;
            if (clock.now() - start > 24h) return false;
            if (clock.jump_to_next_deadline()) continue;
            if (io.stopped()) io.restart();
            if (io.run_one_for(std::chrono::seconds(5)) == 0) return false;
        }
        virtual_minutes = std::chrono::duration<double>(clock.now() - start).count() / 60.0;
        return outcome(auto_tuner.phase);
    }

    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    brovand_common::runtime::TaskScope scope{io.get_executor()};
    std::shared_ptr<SiliconModel> model;
    std::optional<mpsc::Receiver<ChipStatsSnapshot>> stats_rx;
    std::optional<SimDispatcher> sim;
    std::optional<mpsc::Sender<dsp::DispatcherCommand>> commands;
    brovand_common::sync::CancellationToken cancel;
    tuner::AutoTuner auto_tuner;
    double virtual_minutes = 0.0;
};

struct Objective {
    std::string_view name;
    TargetMode mode;
    // Power target as a share of flat nominal's wall power, hashrate target
    // as a share of its hashrate (0: the objective takes no target).
    double power_share = 0.0;
    double hashrate_share = 0.0;
};

std::string phase_name(TunerPhase phase) {
    switch (phase) {
        case TunerPhase::Tuned:
            return "tuned";
        case TunerPhase::PartiallyTuned:
            return "partially tuned";
        case TunerPhase::Failed:
            return "failed";
        default:
            return "unfinished";
    }
}

// The wall-meter calibration of the tuner's power model: one wall reading at
// flat nominal over what the family model predicts for the same chips.
double wall_meter_multiplier(const Figures& nominal, std::uint16_t nominal_mhz, double voltage_mv,
                             std::uint8_t chips_per_chain) {
    const brovand_autotuner::power_budget::SharedPowerCalibration none;
    const auto model = brovand_autotuner::power_budget::power_model_for_family(none, BM1398);
    const double v = voltage_mv / 1000.0;
    const double predicted = model.static_overhead_w + CHAINS * model.chain_overhead_w +
                             model.c_eff * v * v * nominal_mhz * CHAINS * chips_per_chain;
    return nominal.wall_w / predicted;
}

// One seed's table; false when an objective misses what it must meet.
bool run_seed(std::uint64_t seed, const brovand_asic::drivers::ChipSpec& spec) {
    const auto config = unit_config(seed);

    // Flat nominal: every chip at the catalogue's frequency, the chains at
    // the model's starting voltage.
    const SiliconModel nominal_model(config);
    const std::vector<std::vector<std::uint16_t>> flat(
        CHAINS, std::vector<std::uint16_t>(config.chips_per_chain, spec.default_freq));
    const Figures nominal = measure(nominal_model, flat);
    brovand_autotuner::power_budget::PowerCalibration meter;
    meter.enabled = true;
    meter.multiplier = wall_meter_multiplier(nominal, spec.default_freq, config.initial_voltage_mv,
                                             config.chips_per_chain);

    fmt::print("tuning gain: S19 Pro silicon model, seed {}, {} x {} BM1398, {} MHz and {:.0f} mV nominal, "
               "power model calibrated x{:.3f}\n",
               seed, CHAINS, config.chips_per_chain, spec.default_freq, config.initial_voltage_mv, meter.multiplier);
    fmt::print("{:<22} {:>9} {:>9} {:>8} {:>8} {:>8} {:>8} {:>10} {:>9}  {}\n", "objective", "TH/s", "wall W", "J/TH",
               "TH/s x", "W x", "J/TH x", "above f10", "/ target", "outcome (virtual time)");
    fmt::print("{:<22} {:>9.2f} {:>9.0f} {:>8.2f} {:>8} {:>8} {:>8} {:>10} {:>9}  {}\n", "flat nominal", nominal.ths,
               nominal.wall_w, nominal.jth(), "1.000", "1.000", "1.000",
               fmt::format("{}/{}", nominal.above_f10, nominal.chips), "-", "-");

    const Objective objectives[] = {
        {"performance", TargetMode::Hashrate},
        {"efficiency", TargetMode::Efficiency},
        {"power target 85 %", TargetMode::Power, 0.85, 0.0},
        {"hashrate target 90 %", TargetMode::HashrateTarget, 0.0, 0.90},
    };
    bool ok = true;
    std::vector<double> hashrates;
    for (const Objective& o : objectives) {
        std::error_code ec;
        const std::filesystem::path dir = std::filesystem::temp_directory_path(ec) /
                                          fmt::format("brovand-tuning-gain-{}-{}", ::getpid(), o.name.size());
        std::filesystem::remove_all(dir, ec);
        std::filesystem::create_directories(dir, ec);
        std::optional<Figures> tuned;
        std::string result;
        double target = 0.0;
        double landed = 0.0;
        {
            Unit unit(seed, spec, dir,
                      std::make_shared<brovand_autotuner::power_budget::SharedPowerCalibration>(meter));
            auto& settings = unit.auto_tuner.configured_settings;
            settings.target_mode = o.mode;
            // The default limit is a home circuit's 1400 W; this unit draws
            // twice that at its tuned point, and the rows measure the
            // objectives, not that limit.
            settings.total_power_limit_w = 0;
            if (o.power_share > 0.0) {
                settings.target_watts = static_cast<std::uint32_t>(nominal.wall_w * o.power_share / 10.0) * 10;
                target = settings.target_watts;
            }
            if (o.hashrate_share > 0.0) {
                settings.target_hashrate_ths = nominal.ths * o.hashrate_share;
                target = settings.target_hashrate_ths;
            }
            const bool ended = unit.tune(static_cast<std::uint16_t>(config.initial_voltage_mv), config.chips_per_chain);
            result = ended ? fmt::format("{} ({:.0f} min)", phase_name(unit.auto_tuner.phase), unit.virtual_minutes)
                           : "did not end";
            tuned = measure(*unit.model, unit.sim->effective_by_model_chain());
            if (!ended) ok = false;
        }
        std::filesystem::remove_all(dir, ec);
        if (tuned->above_f10 != 0) ok = false;
        std::string share = "-";
        if (target > 0.0) {
            landed = (o.power_share > 0.0 ? tuned->wall_w : tuned->ths) / target;
            share = fmt::format("{:.3f}", landed);
            if (!(std::fabs(landed - 1.0) <= TARGET_TOLERANCE)) ok = false;
        }
        hashrates.push_back(tuned->ths);
        fmt::print("{:<22} {:>9.2f} {:>9.0f} {:>8.2f} {:>8.3f} {:>8.3f} {:>8.3f} {:>10} {:>9}  {}\n", o.name,
                   tuned->ths, tuned->wall_w, tuned->jth(), tuned->ths / nominal.ths, tuned->wall_w / nominal.wall_w,
                   nominal.jth() > 0.0 ? tuned->jth() / nominal.jth() : 0.0,
                   fmt::format("{}/{}", tuned->above_f10, tuned->chips), share, result);
        std::fflush(stdout);
    }
    for (std::size_t i = 1; i < hashrates.size(); ++i) {
        if (hashrates[i] > hashrates[0]) {
            fmt::print("tuning gain: seed {}: {} gives more hashrate than performance\n", seed, objectives[i].name);
            ok = false;
        }
    }
    if (!ok) fmt::print("tuning gain: seed {}: MISSED\n", seed);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::uint64_t> seeds(std::begin(DEFAULT_SEEDS), std::end(DEFAULT_SEEDS));
    std::uint64_t seed = 0;
    const std::string_view arg = argc == 2 ? std::string_view(argv[1]) : std::string_view();
    const bool parsed = argc == 2 && std::from_chars(arg.data(), arg.data() + arg.size(), seed).ec == std::errc{};
    if (argc > 2 || (argc == 2 && !parsed)) {
        std::fputs("usage: tuning_gain [SEED]\n", stderr);
        return 2;
    }
    if (parsed) seeds = {seed};
    const brovand_asic::drivers::ChipSpec* spec = brovand_asic::drivers::chip_spec_for(BM1398);
    if (spec == nullptr) return 1;
    const auto wall_start = std::chrono::steady_clock::now();
    bool ok = true;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        if (i > 0) fmt::print("\n");
        ok = run_seed(seeds[i], *spec) && ok;
    }
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    fmt::print("tuning gain: {:.1f} s of wall time\n", wall_s);
    return ok ? 0 : 1;
}
