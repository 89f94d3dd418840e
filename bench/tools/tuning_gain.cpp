// Tuning gain on the silicon model: what each of the autotuner's objectives
// makes of one seeded S19 Pro (3 x 114 BM1398 behind dsPIC controllers)
// against every chip at the catalogue's frequency and voltage, as stock
// firmware runs them. The engine runs whole (characterisation, the
// objective's operating point, verification) against the simulated
// dispatcher, whose statistics the model draws window by window, in virtual
// time. Hashrate counts valid results only: a chip's hashes times one minus
// its error fraction at the frequency it runs. Power is the model's wall
// power at the frequencies and voltages the run leaves on the chains.
//
//   tuning_gain [SEED]

#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/sim/silicon_model.hpp>
#include <brovand_autotuner/sim/sim_dispatcher.hpp>
#include <brovand_autotuner/tuner.hpp>
#include <brovand_autotuner/tuner/run.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <fmt/core.h>

#include <charconv>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    Unit(std::uint64_t seed, const brovand_asic::drivers::ChipSpec& spec, const std::filesystem::path& dir)
        : model(std::make_shared<SiliconModel>(SiliconModelConfig::s19pro(seed))) {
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
        auto_tuner = tuner::build_tuner_context({}, spec.default_freq, "BM1398", "dspic", nullptr);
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

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t seed = 11;
    if (argc > 2 || (argc == 2 && std::from_chars(argv[1], argv[1] + std::string_view(argv[1]).size(), seed).ec !=
                                      std::errc{})) {
        std::fputs("usage: tuning_gain [SEED]\n", stderr);
        return 2;
    }
    const brovand_asic::drivers::ChipSpec* spec = brovand_asic::drivers::chip_spec_for(BM1398);
    if (spec == nullptr) return 1;
    const auto config = SiliconModelConfig::s19pro(seed);
    const auto wall_start = std::chrono::steady_clock::now();

    // Flat nominal: every chip at the catalogue's frequency, the chains at
    // the model's starting voltage.
    const SiliconModel nominal_model(config);
    const std::vector<std::vector<std::uint16_t>> flat(
        CHAINS, std::vector<std::uint16_t>(config.chips_per_chain, spec->default_freq));
    const Figures nominal = measure(nominal_model, flat);

    fmt::print("tuning gain: S19 Pro silicon model, seed {}, {} x {} BM1398, {} MHz and {:.0f} mV nominal\n", seed,
               CHAINS, config.chips_per_chain, spec->default_freq, config.initial_voltage_mv);
    fmt::print("{:<22} {:>9} {:>9} {:>8} {:>8} {:>8} {:>8} {:>10}  {}\n", "objective", "TH/s", "wall W", "J/TH",
               "TH/s x", "W x", "J/TH x", "above f10", "outcome (virtual time)");
    fmt::print("{:<22} {:>9.2f} {:>9.0f} {:>8.2f} {:>8} {:>8} {:>8} {:>10}  {}\n", "flat nominal", nominal.ths,
               nominal.wall_w, nominal.jth(), "1.000", "1.000", "1.000",
               fmt::format("{}/{}", nominal.above_f10, nominal.chips), "-");

    const Objective objectives[] = {
        {"performance", TargetMode::Hashrate},
        {"efficiency", TargetMode::Efficiency},
        {"power target 85 %", TargetMode::Power, 0.85, 0.0},
        {"hashrate target 90 %", TargetMode::HashrateTarget, 0.0, 0.90},
    };
    int status = 0;
    for (const Objective& o : objectives) {
        std::error_code ec;
        const std::filesystem::path dir = std::filesystem::temp_directory_path(ec) /
                                          fmt::format("brovand-tuning-gain-{}-{}", ::getpid(), o.name.size());
        std::filesystem::remove_all(dir, ec);
        std::filesystem::create_directories(dir, ec);
        std::optional<Figures> tuned;
        std::string result;
        {
            Unit unit(seed, *spec, dir);
            auto& settings = unit.auto_tuner.configured_settings;
            settings.target_mode = o.mode;
            if (o.power_share > 0.0)
                settings.target_watts = static_cast<std::uint32_t>(nominal.wall_w * o.power_share / 10.0) * 10;
            if (o.hashrate_share > 0.0) settings.target_hashrate_ths = nominal.ths * o.hashrate_share;
            const bool ended = unit.tune(static_cast<std::uint16_t>(config.initial_voltage_mv), config.chips_per_chain);
            result = ended ? fmt::format("{} ({:.0f} min)", phase_name(unit.auto_tuner.phase), unit.virtual_minutes)
                           : "did not end";
            tuned = measure(*unit.model, unit.sim->effective_by_model_chain());
        }
        std::filesystem::remove_all(dir, ec);
        if (tuned->above_f10 != 0 || result == "did not end") status = 1;
        fmt::print("{:<22} {:>9.2f} {:>9.0f} {:>8.2f} {:>8.3f} {:>8.3f} {:>8.3f} {:>10}  {}\n", o.name, tuned->ths,
                   tuned->wall_w, tuned->jth(), tuned->ths / nominal.ths, tuned->wall_w / nominal.wall_w,
                   nominal.jth() > 0.0 ? tuned->jth() / nominal.jth() : 0.0,
                   fmt::format("{}/{}", tuned->above_f10, tuned->chips), result);
        std::fflush(stdout);
    }
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    fmt::print("tuning gain: {:.1f} s of wall time\n", wall_s);
    return status;
}
