/*
 * Renders one snapshot of miner state as Prometheus text exposition. render walks the snapshot
 * from top to bottom and writes through Exposition, which appends to a single string: first the
 * HELP and TYPE lines of a family, then its samples. Values the snapshot lacks are mostly left out
 * instead of being shown as zero, so a scrape can tell absent from zero. A last pass over the
 * finished text corrects the spelling of infinities.
 */
#include "brovand_api_types/prometheus.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "brovand_common/text.hpp"

namespace brovand_api_types::prometheus {

namespace {

namespace text = brovand_common::text;

// Only a starting size that saves early reallocations; the string grows past it when needed.
constexpr std::size_t INITIAL_CAPACITY = 2048;

// Holds views only, so the texts behind them must live until the sample has been written.
struct Label {
    std::string_view name;
    std::string_view value;
};

// HELP text runs to the end of its line, so a raw line feed would cut it short and start a bogus
// line. Double quotes need no escape here, unlike in label values.
void append_help_escaped(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            // The format has no escape for a carriage return, so it becomes a space.
            case '\r': out.push_back(' '); break;
            default: out.push_back(c);
        }
    }
}

// A label value sits between double quotes, so a quote has to be escaped as well: a"b is written
// as a\"b. Escaping line feeds also keeps each sample on one line.
void append_label_escaped(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '\\': out.append("\\\\"); break;
            case '"': out.append("\\\""); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.push_back(' '); break;
            default: out.push_back(c);
        }
    }
}

// Texts that a scrape must never see blank: trimmed, "unknown" when empty.
std::string_view or_unknown(std::string_view s) { return s.empty() ? std::string_view("unknown") : s; }

// Thin writer over a string it does not own; the string must outlive it. It does not check that
// family was called before the samples or that names match, so render has to keep that order.
class Exposition {
public:
    explicit Exposition(std::string& out) : m_out(out) {}

    // Called once per metric name, ahead of its samples, because the format allows only one HELP
    // and one TYPE line per name.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        m_out.append("# HELP ");
        m_out.append(name);
        m_out.push_back(' ');
        append_help_escaped(m_out, help);
        m_out.append("\n# TYPE ");
        m_out.append(name);
        m_out.push_back(' ');
        m_out.append(type);
        m_out.push_back('\n');
    }

    // Writes the metric name, its labels and the space before the value; the
    // caller appends the value and ends the line with end().
    std::string& begin(std::string_view name, std::initializer_list<Label> labels = {}) {
        // With no labels the braces are left out altogether. With two, the result looks like
        // name{kind="x",source="y"} followed by the space.
        m_out.append(name);
        if (labels.size() != 0) {
            m_out.push_back('{');
            bool first = true;
            for (const Label& l : labels) {
                if (!first) m_out.push_back(',');
                first = false;
                m_out.append(l.name);
                m_out.append("=\"");
                append_label_escaped(m_out, l.value);
                m_out.push_back('"');
            }
            m_out.push_back('}');
        }
        m_out.push_back(' ');
        return m_out;
    }

    void uint(std::string_view name, std::uint64_t v, std::initializer_list<Label> labels = {}) {
        // begin has already appended the name and labels by the time the iterator is built from
        // the string it returns, so the value lands after them.
        fmt::format_to(std::back_inserter(begin(name, labels)), "{}\n", v);
    }
    void flag(std::string_view name, bool v, std::initializer_list<Label> labels = {}) {
        begin(name, labels).append(v ? "1\n" : "0\n");
    }
    void fixed(std::string_view name, double v, unsigned decimals, std::initializer_list<Label> labels = {}) {
        // begin returns the same string as m_out, so the line feed below follows the value.
        text::append_fixed_f64(begin(name, labels), v, decimals);
        m_out.push_back('\n');
    }
    // Takes a float of its own so that rounding starts from the 32-bit value rather than one
    // widened to double.
    void fixed32(std::string_view name, float v, unsigned decimals, std::initializer_list<Label> labels = {}) {
        text::append_fixed_f32(begin(name, labels), v, decimals);
        m_out.push_back('\n');
    }
    // For values whose scale varies too much for a fixed number of decimals.
    void shortest(std::string_view name, double v) {
        text::append_display_f64(begin(name), v);
        m_out.push_back('\n');
    }

private:
    std::string& m_out;
};

// Our float forms spell infinities "inf"/"-inf"; the exposition format wants
// "+Inf"/"-Inf". Only whole sample values are rewritten: a space before, a
// line feed after.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // Continues after the inserted text, so a replacement is never searched again and the loop
    // ends even if it contained the pattern.
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

std::string chain_label(std::uint8_t id) { return fmt::format("{}", id); }

}  // namespace

std::string render(const PrometheusSnapshot& s) {
    std::string out;
    out.reserve(INITIAL_CAPACITY);
    Exposition e(out);

    // The value is a constant 1; the information is in the labels, which queries can join onto
    // other metrics.
    e.family("brovand_info", "gauge", "Firmware build / hardware identity (always 1)");
    e.uint("brovand_info", 1,
           {{"version", s.version},
            {"model", or_unknown(text::trim(s.model))},
            {"model_source", or_unknown(text::trim(s.model_source))},
            {"mode", s.mode},
            {"firmware", "BROVA_OS"}});

    e.family("brovand_hashrate_ghs", "gauge", "Instantaneous hashrate in GH/s");
    e.fixed("brovand_hashrate_ghs", s.hashrate_ghs, 2);
    e.family("brovand_hashrate_5s_ghs", "gauge", "5-second rolling average hashrate in GH/s");
    e.fixed("brovand_hashrate_5s_ghs", s.hashrate_5s_ghs, 2);
    // Without a value the whole family is dropped, header included. The 24-hour average below
    // works the same way.
    if (s.hashrate_15m_ghs) {
        e.family("brovand_hashrate_15m_ghs", "gauge", "15-minute rolling average hashrate in GH/s");
        e.fixed("brovand_hashrate_15m_ghs", *s.hashrate_15m_ghs, 2);
    }
    if (s.hashrate_24h_ghs) {
        e.family("brovand_hashrate_24h_ghs", "gauge", "24-hour rolling average hashrate in GH/s");
        e.fixed("brovand_hashrate_24h_ghs", *s.hashrate_24h_ghs, 2);
    }

    // Written in both states, so a dashboard can tell missing power telemetry from a missing
    // exporter.
    e.family("brovand_power_live_available", "gauge",
             "Power telemetry availability (1=live/current, 0=unavailable or static fallback)");
    e.flag("brovand_power_live_available", s.power_live_available,
           {{"source", or_unknown(s.power_source)},
            {"source_detail", or_unknown(s.power_source_detail)},
            {"modeled", s.power_modeled ? "true" : "false"}});
    // Without live telemetry these families are absent, which keeps a fallback figure from being
    // read as a current measurement.
    if (s.power_live_available) {
        e.family("brovand_power_watts", "gauge", "Current board power in watts");
        e.fixed("brovand_power_watts", s.power_watts, 0);
        e.family("brovand_wall_watts", "gauge", "Current wall power in watts");
        e.fixed("brovand_wall_watts", s.wall_watts, 0);
        // The header is written even when the sample below is left out, so the family can appear
        // without any value.
        e.family("brovand_efficiency_jth", "gauge", "Current power efficiency in joules per terahash");
        // 0 is "no efficiency" (no hashrate: asleep, work gone), which a
        // graph would show as a perfect figure.
        if (s.efficiency_jth != 0.0) e.fixed("brovand_efficiency_jth", s.efficiency_jth, 1);
        e.family("brovand_heat_output_btu_per_hour", "gauge", "Current heat output in BTU per hour");
        e.fixed("brovand_heat_output_btu_per_hour", s.btu_h, 0);
    }
    // The same wall figure every interface reports, live or not, labelled
    // with how it was obtained.
    e.family("brovand_wall_power_watts", "gauge",
             "Wall power in watts: measured where the unit has a meter, else modelled at the running frequencies");
    e.fixed("brovand_wall_power_watts", s.wall_watts, 0, {{"source", s.power_modeled ? "modelled" : "measured"}});

    // Ids are formatted once and reused by each per-chain family. The vector also owns the text
    // that the label views point to, so it must stay unchanged while samples are written.
    std::vector<std::string> chain_ids;
    chain_ids.reserve(s.chains.size());
    for (const PrometheusChain& c : s.chains) chain_ids.push_back(chain_label(c.id));
    // Loops over the chains once per family rather than over the families once per chain, because
    // the format wants all samples of one metric in a single group.
    const auto per_chain = [&](auto write_one) {
        for (std::size_t i = 0; i < s.chains.size(); ++i) write_one(s.chains[i], chain_ids[i]);
    };

    e.family("brovand_temp_c", "gauge", "Board/chip temperature per chain in Celsius");
    per_chain([&](const PrometheusChain& c, std::string_view id) {
        // A chain without a reading gets no sample; a 0 would look like a real temperature.
        if (c.temp_c) e.fixed32("brovand_temp_c", *c.temp_c, 1, {{"chain", id}});
    });
    e.family("brovand_chain_hashrate_ghs", "gauge", "Per-chain hashrate in GH/s");
    per_chain([&](const PrometheusChain& c, std::string_view id) {
        e.fixed("brovand_chain_hashrate_ghs", c.hashrate_ghs, 2, {{"chain", id}});
    });
    e.family("brovand_chain_chips", "gauge", "Number of responding chips per chain (per-chip health proxy)");
    per_chain([&](const PrometheusChain& c, std::string_view id) {
        e.uint("brovand_chain_chips", c.chips, {{"chain", id}});
    });
    e.family("brovand_chain_frequency_mhz", "gauge", "ASIC frequency per chain in MHz");
    per_chain([&](const PrometheusChain& c, std::string_view id) {
        e.uint("brovand_chain_frequency_mhz", c.frequency_mhz, {{"chain", id}});
    });
    e.family("brovand_chain_voltage_mv", "gauge", "Chip-rail voltage per chain in millivolts");
    per_chain([&](const PrometheusChain& c, std::string_view id) {
        e.uint("brovand_chain_voltage_mv", c.voltage_mv, {{"chain", id}});
    });
    e.family("brovand_chain_errors_total", "counter", "Cumulative CRC / hardware errors per chain");
    per_chain([&](const PrometheusChain& c, std::string_view id) {
        e.uint("brovand_chain_errors_total", c.errors, {{"chain", id}});
    });
    // A chain bring-up left off, with its reason: the other chain families
    // show it as an idle chain with no chips, which an alert cannot tell
    // from a board that is merely starting.
    if (std::any_of(s.chains.begin(), s.chains.end(), [](const PrometheusChain& c) { return c.failure.has_value(); })) {
        e.family("brovand_chain_failed", "gauge", "Chain left off by bring-up (1), with the reason");
        per_chain([&](const PrometheusChain& c, std::string_view id) {
            // Healthy chains get no sample, so an alert can fire on the mere presence of one.
            if (c.failure) e.uint("brovand_chain_failed", 1, {{"chain", id}, {"reason", *c.failure}});
        });
    }

    std::uint64_t hw_errors = 0;
    double work_nonces = 0.0;
    for (const PrometheusChain& c : s.chains) {
        // The sum saturates instead of wrapping, since a counter that falls back to a small number
        // looks like a restart. If 5 are left before the maximum and a chain adds 10, the total
        // stays at the maximum.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - hw_errors;
        hw_errors = c.errors > room ? std::numeric_limits<std::uint64_t>::max() : hw_errors + c.errors;
        // Summed as double because it only feeds the ratio below, where an overflow cannot occur
        // and lost low digits do not matter.
        work_nonces += static_cast<double>(c.nonces);
    }
    e.family("brovand_hw_errors_total", "counter", "Cumulative hardware/CRC errors across all chains");
    e.uint("brovand_hw_errors_total", hw_errors);
    // Errors against everything the chips returned: the pool's shares are
    // far too few to weigh a chip's error rate against.
    const double denominator = work_nonces + static_cast<double>(hw_errors);
    // Before any nonce or error the denominator is 0 and the division would give NaN, so the rate
    // is reported as 0. With 2 errors and 998 nonces it is 2 / 1000, written as 0.002000.
    const double error_rate = denominator == 0.0 ? 0.0 : static_cast<double>(hw_errors) / denominator;
    e.family("brovand_hw_error_rate", "gauge",
             "Hardware-error fraction: hw_errors / (work nonces + hw_errors)");
    e.fixed("brovand_hw_error_rate", error_rate, 6);

    // Label texts for both fan families, matched to s.fans by position and kept alive here for the
    // views.
    std::vector<std::string> fan_ids;
    fan_ids.reserve(s.fans.size());
    for (const PrometheusFan& f : s.fans) fan_ids.push_back(fmt::format("{}", f.index));
    e.family("brovand_fan_rpm", "gauge", "Fan speed in RPM per fan");
    for (std::size_t i = 0; i < s.fans.size(); ++i) e.uint("brovand_fan_rpm", s.fans[i].rpm, {{"fan", fan_ids[i]}});
    e.family("brovand_fan_pwm", "gauge", "Fan PWM duty cycle percent (0-100) per fan");
    for (std::size_t i = 0; i < s.fans.size(); ++i) e.uint("brovand_fan_pwm", s.fans[i].pwm, {{"fan", fan_ids[i]}});

    e.family("brovand_shares_accepted_total", "counter", "Total accepted shares since daemon start");
    e.uint("brovand_shares_accepted_total", s.shares_accepted);
    e.family("brovand_shares_rejected_total", "counter", "Total rejected shares since daemon start");
    e.uint("brovand_shares_rejected_total", s.shares_rejected);

    // A view into the snapshot's own string, so no copy is made; s has to stay alive during the
    // call, which the reference parameter ensures.
    const std::string_view pool = text::trim(s.pool);
    // These repeat the two totals above with labels. A blank pool leaves them out, while a blank
    // worker is still written as an empty label.
    if (!pool.empty()) {
        const std::string_view worker = text::trim(s.worker);
        e.family("brovand_pool_shares_accepted_total", "counter",
                 "Accepted shares since daemon start, labeled by active pool + worker");
        // The value is the same daemon-wide count, not one kept per pool: when the pool changes,
        // the new label set starts at the full total.
        e.uint("brovand_pool_shares_accepted_total", s.shares_accepted, {{"pool", pool}, {"worker", worker}});
        e.family("brovand_pool_shares_rejected_total", "counter",
                 "Rejected shares since daemon start, labeled by active pool + worker");
        e.uint("brovand_pool_shares_rejected_total", s.shares_rejected, {{"pool", pool}, {"worker", worker}});
    }

    e.family("brovand_pool_connected", "gauge", "Pool connection status (1=connected, 0=disconnected)");
    e.flag("brovand_pool_connected", s.pool_connected);
    e.family("brovand_pool_connecting", "gauge", "Pool connection attempt status (1=connecting, 0=not connecting)");
    e.flag("brovand_pool_connecting", s.pool_connecting);
    e.family("brovand_pool_difficulty", "gauge", "Current pool target difficulty");
    e.shortest("brovand_pool_difficulty", s.pool_difficulty);
    e.family("brovand_pool_latency_seconds", "gauge",
             "Last measured pool round-trip latency in seconds (0 = not yet measured)");
    // Converted from milliseconds to the base unit the name promises; three decimals keep each
    // millisecond, so 250 becomes 0.250.
    e.fixed("brovand_pool_latency_seconds", static_cast<double>(s.pool_latency_ms) / 1000.0, 3);
    e.family("brovand_uptime_seconds", "gauge", "Daemon uptime in seconds");
    e.uint("brovand_uptime_seconds", s.uptime_seconds);
    e.family("brovand_donation_active", "gauge", "Transparent donation window currently active (1=donating, 0=not)");
    e.flag("brovand_donation_active", s.donation_active);

    // NotReported is kept apart from down: such an integration gets no sample, and the header
    // appears only if at least one of the two reports.
    const bool mqtt_reported = s.mqtt_up != IntegrationState::NotReported;
    const bool webhook_reported = s.webhook_up != IntegrationState::NotReported;
    if (mqtt_reported || webhook_reported) {
        e.family("brovand_integration_up", "gauge",
                 "Optional integration enabled with a target (1=up, 0=down). Reflects configured+enabled intent, "
                 "not a verified live connection.");
        // Of the reported states only Up gives 1; anything else gives 0.
        if (mqtt_reported) e.flag("brovand_integration_up", s.mqtt_up == IntegrationState::Up, {{"kind", "mqtt"}});
        if (webhook_reported) {
            e.flag("brovand_integration_up", s.webhook_up == IntegrationState::Up, {{"kind", "webhook"}});
        }
    }

    e.family("brovand_autotuner_enabled", "gauge", "Autotuner enabled (1=enabled, 0=disabled)");
    e.flag("brovand_autotuner_enabled", s.autotuner_enabled);
    // Each autotuner figure is tested by itself, so they can appear independently of one another
    // and of the enabled flag.
    if (s.autotuner_percent_complete) {
        e.family("brovand_autotuner_percent_complete", "gauge", "Autotuner convergence progress (0-100)");
        e.fixed("brovand_autotuner_percent_complete", *s.autotuner_percent_complete, 1);
    }
    if (s.autotuner_active_chips) {
        e.family("brovand_autotuner_active_chips", "gauge", "Chips currently being tuned");
        e.uint("brovand_autotuner_active_chips", *s.autotuner_active_chips);
    }
    if (s.autotuner_total_chips) {
        e.family("brovand_autotuner_total_chips", "gauge", "Total chips the autotuner is managing");
        e.uint("brovand_autotuner_total_chips", *s.autotuner_total_chips);
    }
    // The four grades come as a set: either all of them are written, zero counts included, or
    // none.
    if (s.silicon_grades) {
        const SiliconGrades& g = *s.silicon_grades;
        e.family("brovand_silicon_grade_chips", "gauge",
                 "Effective silicon-grade chip counts (autotuner-measured). PURE TELEMETRY: absent until "
                 "characterized.");
        e.uint("brovand_silicon_grade_chips", g.a, {{"grade", "a"}});
        e.uint("brovand_silicon_grade_chips", g.b, {{"grade", "b"}});
        e.uint("brovand_silicon_grade_chips", g.c, {{"grade", "c"}});
        e.uint("brovand_silicon_grade_chips", g.d, {{"grade", "d"}});
    }

    e.family("brovand_thermal_supervisor_enabled", "gauge", "Thermal supervisor enabled (1=enabled, 0=disabled)");
    e.flag("brovand_thermal_supervisor_enabled", s.thermal_supervisor_enabled);
    if (s.chip_imbalance_worst_celsius) {
        e.family("brovand_chip_imbalance_worst_celsius", "gauge",
                 "Worst inter-chip temperature spread across boards in Celsius (DIAGNOSTIC \u2014 never a control "
                 "input)");
        e.fixed("brovand_chip_imbalance_worst_celsius", *s.chip_imbalance_worst_celsius, 1);
    }
    if (s.chip_imbalance_threshold_celsius) {
        e.family("brovand_chip_imbalance_threshold_celsius", "gauge", "Inter-chip imbalance flag threshold in Celsius");
        e.fixed("brovand_chip_imbalance_threshold_celsius", *s.chip_imbalance_threshold_celsius, 1);
    }
    // The flag depends on the supervisor being enabled, not on the two optional readings above.
    // With it off, a 0 would claim that the boards had been checked.
    if (s.thermal_supervisor_enabled) {
        e.family("brovand_chip_imbalance_flagged", "gauge",
                 "Any board's inter-chip spread exceeded the diagnostic threshold (1=flagged, 0=ok)");
        e.flag("brovand_chip_imbalance_flagged", s.chip_imbalance_flagged);
    }

    // Done once over the whole text, after the last sample, so no write method needs its own case
    // for infinities. The leading space in the pattern keeps this call from touching "-inf", which
    // the next one handles. Label values cannot match, because their line feeds are already
    // escaped.
    replace_all(out, " inf\n", " +Inf\n");
    replace_all(out, " -inf\n", " -Inf\n");
    return out;
}

}  // namespace brovand_api_types::prometheus
