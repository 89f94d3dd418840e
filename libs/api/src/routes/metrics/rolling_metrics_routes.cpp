#include <brovand_api/routes/metrics/rolling_metrics.hpp>

#include <brovand_api/state.hpp>
#include <brovand_autotuner/power_budget.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace brovand_api::routes::rolling_metrics {

namespace {

namespace csv = brovand_api_types::metrics_csv;
namespace pb = brovand_autotuner::power_budget;
using brovand_common::runtime::Task;

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

std::uint32_t delta(std::uint64_t now, std::uint64_t before) {
    if (now < before) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(now - before, U32_MAX));
}

using brovand_common::num::saturating_add;

// Double-precision mean reported as f32; a mean over nothing is 0.
float mean(double sum, std::uint64_t count) {
    return static_cast<float>(sum / static_cast<double>(count == 0 ? 1 : count));
}

void write_summary(brovand_common::json::Writer& w, const RollingWindowSummary& s) {
    w.begin_object();
    w.member("window_s", s.window_s).member("sample_count", s.sample_count);
    w.member("avg_hashrate_ths", s.avg_hashrate_ths).member("avg_wall_watts", s.avg_wall_watts);
    w.member("wall_power_sample_count", s.wall_power_sample_count);
    w.member("wall_power_measured_sample_count", s.wall_power_measured_sample_count);
    w.member("wall_power_modeled_sample_count", s.wall_power_modeled_sample_count);
    w.member("wall_power_unavailable_sample_count", s.wall_power_unavailable_sample_count);
    w.member("avg_max_chip_temp_c", s.avg_max_chip_temp_c).member("avg_error_rate", s.avg_error_rate);
    w.member("avg_error_rate_available", s.avg_error_rate_available);
    w.member("error_rate_sample_count", s.error_rate_sample_count);
    w.member("error_rate_source", s.error_rate_source).member("avg_max_fan_pwm", s.avg_max_fan_pwm);
    w.member("accepted_shares", s.accepted_shares).member("rejected_shares", s.rejected_shares);
    w.end_object();
}

// Takes a fresh sample at `now` into the shared store, then `render(store)`
// under the store's lock, so the answer includes the sample just taken.
template <class Render>
std::string sampled(const AppState& state, std::uint64_t now, Render render) {
    CollectedSample sample = collect_sample(state, now);
    SharedRollingMetrics& store = shared_rolling_metrics();
    const std::lock_guard lock(store.lock);
    push_sample(store, std::move(sample));
    return render(store.metrics);
}

}  // namespace

CollectedSample collect_sample(const AppState& state, std::uint64_t now) {
    CollectedSample out;
    double ghs = 0.0;
    float max_temp = 0.0F;
    {
        const MinerState& miner = *state.runtime_rx.borrow();
        ghs = miner.hashrate_ghs;
        out.accepted = miner.accepted;
        out.rejected = miner.rejected;
        out.row.max_fan_pwm = miner.fans.pwm_percent;
        for (const ChainState& chain : miner.chains) {
            if (chain.temp_c && *chain.temp_c > max_temp) max_temp = *chain.temp_c;
        }
    }
    LivePowerState live;
    if (state.live_power) live = *state.live_power->borrow();
    RollingSample& row = out.row;
    if (std::isfinite(live.watts) && live.watts > 0.0) {
        using P = pb::PowerProvenance;
        const auto provenance = pb::classify_power_source(live.source, live.calibrated);
        row.power_source = !provenance                      ? csv::MetricsPowerSource::Unknown
                           : *provenance == P::PsuReported  ? csv::MetricsPowerSource::Pmbus
                           : *provenance == P::SensorMeasured ? csv::MetricsPowerSource::Adc
                           : *provenance == P::CalibratedEstimate ? csv::MetricsPowerSource::WallCalibratedEstimate
                                                                  : csv::MetricsPowerSource::Estimated;
        row.power_modeled = row.power_source != csv::MetricsPowerSource::Pmbus &&
                            row.power_source != csv::MetricsPowerSource::Adc;
        const double clamped = std::clamp(live.watts, 0.0, static_cast<double>(U32_MAX));
        row.wall_watts = static_cast<std::uint32_t>(brovand_common::num::round_f64(clamped));
        row.power_calibrated = live.calibrated;
    }
    row.timestamp_ms = now;
    row.hashrate_ths = static_cast<float>(ghs / 1000.0);
    row.max_chip_temp_c = max_temp;
    return out;
}

void push_sample(SharedRollingMetrics& store, CollectedSample sample) {
    if (store.previous_known) {
        sample.row.accepted_shares_delta = delta(sample.accepted, store.previous_accepted);
        sample.row.rejected_shares_delta = delta(sample.rejected, store.previous_rejected);
    }
    store.previous_known = true;
    store.previous_accepted = sample.accepted;
    store.previous_rejected = sample.rejected;
    // Samples taken here carry no error rate of their own.
    store.metrics.push(sample.row, 0);
}

RollingWindowSummary summarize_window(const RollingMetrics& metrics, std::uint64_t now, std::uint64_t window_ms) {
    RollingWindowSummary s;
    s.window_s = window_ms / 1000;
    const std::uint64_t cutoff = window_ms > now ? 0 : now - window_ms;
    double hashrate = 0.0, watts = 0.0, temp = 0.0, errors = 0.0, fans = 0.0;
    for (std::size_t i = 0; i < metrics.size(); ++i) {
        const RollingSample& r = metrics.sample(i);
        if (r.timestamp_ms < cutoff || r.timestamp_ms > now) continue;
        ++s.sample_count;
        hashrate += r.hashrate_ths;
        temp += r.max_chip_temp_c;
        fans += r.max_fan_pwm;
        s.accepted_shares = saturating_add(s.accepted_shares, r.accepted_shares_delta);
        s.rejected_shares = saturating_add(s.rejected_shares, r.rejected_shares_delta);
        if (r.wall_watts != 0 && r.power_source != csv::MetricsPowerSource::Unavailable) {
            ++s.wall_power_sample_count;
            watts += r.wall_watts;
            if (r.power_source == csv::MetricsPowerSource::Pmbus || r.power_source == csv::MetricsPowerSource::Adc) {
                ++s.wall_power_measured_sample_count;
            } else if (r.power_modeled) {
                ++s.wall_power_modeled_sample_count;
            }
        } else {
            ++s.wall_power_unavailable_sample_count;
        }
        if (metrics.byte(i) != 0) {
            errors += r.error_rate;
            ++s.error_rate_sample_count;
        }
    }
    s.avg_hashrate_ths = mean(hashrate, s.sample_count);
    s.avg_wall_watts = mean(watts, s.wall_power_sample_count);
    s.avg_max_chip_temp_c = mean(temp, s.sample_count);
    s.avg_error_rate = mean(errors, s.error_rate_sample_count);
    s.avg_error_rate_available = s.error_rate_sample_count > 0;
    s.error_rate_source = s.error_rate_sample_count == 0                ? "unavailable"
                          : s.error_rate_sample_count == s.sample_count ? "daemon_ingest"
                                                                        : "mixed";
    s.avg_max_fan_pwm = mean(fans, s.sample_count);
    return s;
}

std::string render_rolling_csv(const RollingMetrics& metrics) {
    std::string out;
    out.reserve(csv::HEADER.size() + 64);
    out.append(csv::HEADER).append(",error_rate_available,error_rate_source\n");
    for (std::size_t i = 0; i < metrics.size(); ++i) {
        csv::append_row(out, metrics.sample(i));
        out.append(metrics.byte(i) != 0 ? ",true,daemon_ingest\n" : ",false,unavailable\n");
    }
    return out;
}

http::Response get_rolling_metrics(http::Request, std::shared_ptr<AppState> state) {
    const std::uint64_t now = brovand_common::clock::unix_ms_now(state->clock);
    std::string out = sampled(*state, now, [now](const RollingMetrics& metrics) {
        std::string body;
        brovand_common::json::Writer w(body);
        w.begin_object().member("now_ms", now).member("total_samples", metrics.size());
        w.key("w5s");
        write_summary(w, summarize_window(metrics, now, 5'000));
        w.key("w1m");
        write_summary(w, summarize_window(metrics, now, 60'000));
        w.key("w5m");
        write_summary(w, summarize_window(metrics, now, 300'000));
        w.end_object();
        return body;
    });
    return http::Response::json(200, std::move(out));
}

http::Response get_rolling_metrics_csv(http::Request, std::shared_ptr<AppState> state) {
    std::string out = sampled(*state, brovand_common::clock::unix_ms_now(state->clock), render_rolling_csv);
    http::Response r = http::Response::text(200, std::move(out));
    r.headers.set("content-type", "text/csv; charset=utf-8");
    return r;
}

http::RouteList rolling_metrics_routes() {
    using http::Method;
    return {
        http::Binding{.method = Method::Get, .path = "/api/metrics/rolling",
                      .handler = http::at_once(get_rolling_metrics)},
        http::Binding{.method = Method::Get, .path = "/api/metrics/rolling.csv",
                      .handler = http::at_once(get_rolling_metrics_csv)},
    };
}

}  // namespace brovand_api::routes::rolling_metrics
