#include <brovand/history/metrics_export.hpp>

#include <brovand_autotuner/power_budget.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace brovand::metrics_export {

namespace fs = brovand_common::fs;
namespace blog = brovand_common::log;
using brovand_api_types::metrics_csv::MetricsPowerSource;

namespace {

constexpr std::string_view TARGET = "brovand::metrics_export";
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

std::uint32_t delta(std::uint64_t now, std::uint64_t before) {
    return static_cast<std::uint32_t>(std::min(now >= before ? now - before : 0, U32_MAX));
}

void append_capped(std::deque<MetricsCsvSample>& ring, std::size_t cap, const MetricsCsvSample& row) {
    if (ring.size() >= cap) ring.pop_front();
    ring.push_back(row);
}

}  // namespace

std::string metrics_dir(const fs::Root& root) {
    if (auto dir = brovand_common::env::var("BROVAOS_METRICS_DIR")) return *dir;
    if (fs::exists(root, "/data")) return "/data/metrics";
    return "/tmp/brova/metrics";
}

MetricsCsvSample metrics_row(std::uint64_t timestamp_ms, const brovand_api::MinerState& state,
                             const daemon::PowerReading& power) {
    MetricsCsvSample row;
    row.timestamp_ms = timestamp_ms;
    const double hashrate_ghs = state.hashrate_ghs > 0.0 ? state.hashrate_ghs : 0.0;
    row.hashrate_ths = static_cast<float>(hashrate_ghs / 1000.0);

    float temp = 0.0F;
    bool first = true;
    std::uint64_t errors = 0;
    for (const auto& chain : state.chains) {
        errors += chain.errors;
        if (!chain.temp_c) continue;
        temp = first ? *chain.temp_c : std::fmax(temp, *chain.temp_c);
        first = false;
    }
    row.max_chip_temp_c = temp;
    row.max_pcb_temp_c = temp;
    row.max_fan_pwm = state.fans.pwm_percent;

    if (std::isfinite(power.watts) && power.watts > 0.0) {
        using brovand_autotuner::power_budget::PowerProvenance;
        const auto cls = brovand_autotuner::power_budget::classify_power_source(power.source, power.calibrated);
        row.power_source = MetricsPowerSource::Unknown;
        row.power_modeled = true;
        if (cls) {
            switch (*cls) {
                case PowerProvenance::PsuReported:
                    row.power_source = MetricsPowerSource::Pmbus;
                    row.power_modeled = false;
                    break;
                case PowerProvenance::SensorMeasured:
                    row.power_source = MetricsPowerSource::Adc;
                    row.power_modeled = false;
                    break;
                case PowerProvenance::CalibratedEstimate:
                    row.power_source = MetricsPowerSource::WallCalibratedEstimate;
                    break;
                case PowerProvenance::Modelled:
                    row.power_source = MetricsPowerSource::Estimated;
                    break;
            }
        }
        row.power_calibrated = power.calibrated;
        row.wall_watts = static_cast<std::uint32_t>(std::min(std::round(power.watts), static_cast<double>(U32_MAX)));
    }

    // Hardware errors against the difficulty-1 nonces the hashrate would
    // have found over the uptime.
    const double expected =
        hashrate_ghs * 1e9 * static_cast<double>(state.uptime_s) / 4294967296.0;
    if (expected > 0.0) {
        const double e = static_cast<double>(errors);
        row.error_rate = static_cast<float>(std::min(e / (e + expected), 1.0));
    }
    return row;
}

MetricsRings::MetricsRings() = default;

void MetricsRings::tick(std::uint64_t timestamp_ms, const brovand_api::MinerState& state,
                        const daemon::PowerReading& power) {
    MetricsCsvSample row = metrics_row(timestamp_ms, state, power);
    row.accepted_shares_delta = delta(state.accepted, m_prev_accepted);
    row.rejected_shares_delta = delta(state.rejected, m_prev_rejected);
    m_prev_accepted = state.accepted;
    m_prev_rejected = state.rejected;
    if (m_ticks != std::numeric_limits<std::uint64_t>::max()) ++m_ticks;
    append_capped(m_5s, RING_5S, row);
    m_unwritten |= 0b001;
    if (m_ticks % 12 == 0) {
        append_capped(m_1m, RING_1M, row);
        m_unwritten |= 0b010;
    }
    if (m_ticks % 60 == 0) {
        append_capped(m_5m, RING_5M, row);
        m_unwritten |= 0b100;
    }
}

brovand_common::Status MetricsRings::write(const fs::Root& root, const std::string& dir) {
    const auto failed = [this](brovand_common::Status status) {
        // What failed may have taken the written files with it (a directory
        // replaced by a file): the next tick writes all three.
        m_unwritten = ALL_FILES;
        return status;
    };
    if (auto made = fs::create_dir_all(root, dir); !made) return failed(std::move(made));
    const std::tuple<std::string_view, const std::deque<MetricsCsvSample>*, std::uint8_t> files[] = {
        {"5s", &m_5s, 0b001}, {"1m", &m_1m, 0b010}, {"5m", &m_5m, 0b100}};
    for (const auto& [name, ring, bit] : files) {
        const std::string target = dir + "/" + std::string(name) + ".csv";
        // An unchanged file is left as it is, unless someone removed it.
        if ((m_unwritten & bit) == 0 && fs::exists(root, target)) continue;
        const std::string tmp = target + ".tmp";
        if (auto written = fs::write(root, tmp, brovand_api_types::metrics_csv::render(*ring)); !written) {
            return failed(std::move(written));
        }
        if (auto moved = fs::rename(root, tmp, target); !moved) return failed(std::move(moved));
        m_unwritten = static_cast<std::uint8_t>(m_unwritten & ~bit);
    }
    return {};
}

brovand_common::runtime::Task<void> metrics_export_task(
    brovand_common::sync::CancellationToken shutdown,
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime, daemon::PowerReadingReceiver power,
    fs::Root root, brovand_common::clock::Clock& clock) {
    const std::string dir = metrics_dir(root);
    MetricsRings rings;
    brovand_common::clock::Interval ticks = brovand_common::clock::interval(clock, EXPORT_PERIOD);
    for (;;) {
        auto woke = co_await brovand_common::runtime::select(shutdown.cancelled(), ticks.tick());
        if (woke.index() == 0) co_return;
        const auto since_epoch =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
        const brovand_api::MinerState state = *runtime.borrow();
        const daemon::PowerReading reading = *power.borrow();
        rings.tick(since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0, state, reading);
        if (auto written = rings.write(root, dir); !written) {
            BROVAND_WARN(TARGET, "Failed to persist metrics CSV snapshot",
                         blog::display("error", written.error().display_chain()));
        }
    }
}

brovand_common::runtime::JoinHandle<void> spawn_metrics_exporter(
    brovand_common::runtime::TaskScope& scope, brovand_common::sync::CancellationToken shutdown,
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime, daemon::PowerReadingReceiver power,
    fs::Root root, brovand_common::clock::Clock& clock) {
    return scope.spawn(
        metrics_export_task(std::move(shutdown), std::move(runtime), std::move(power), std::move(root), clock));
}

}  // namespace brovand::metrics_export
