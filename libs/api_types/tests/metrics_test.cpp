/*
 * Checks the two text exports of miner metrics: a CSV of buffered samples and a Prometheus page
 * rendered from one snapshot. The CSV tests fix the header, the number of decimals and the
 * rounding. The Prometheus tests compare one fully filled snapshot with its complete expected
 * page, then start from that same snapshot, change a few fields and look only at the lines
 * affected. A change to full_snapshot therefore reaches nearly every Prometheus test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "brovand_api_types/metrics_csv.hpp"
#include "brovand_api_types/prometheus.hpp"

namespace {

namespace csv = brovand_api_types::metrics_csv;
namespace prom = brovand_api_types::prometheus;

// Kept as float, the type of the CSV sample's fields and of the chain temperature they are
// assigned to.
constexpr float F_INF = std::numeric_limits<float>::infinity();
constexpr float F_NAN = std::numeric_limits<float>::quiet_NaN();

// ---- CSV --------------------------------------------------------------------

TEST(MetricsCsv, EmptyBufferIsTheHeaderLineAlone) {
    // With no samples the output is still a valid CSV: 178 characters of header and a newline.
    const std::string text = csv::render({});
    EXPECT_EQ(text.size(), 179U);
    EXPECT_EQ(text, std::string(csv::HEADER) + "\n");
    // The header is compared with a literal as well as with the constant, so that editing the
    // constant alone cannot pass unnoticed. Readers of the CSV depend on the column names and
    // their order.
    EXPECT_EQ(text,
              "timestamp_ms,hashrate_ths,wall_watts,max_chip_temp_c,max_pcb_temp_c,max_fan_pwm,error_rate,"
              "accepted_shares_delta,rejected_shares_delta,power_source,power_modeled,power_calibrated\n");
}

// Decimals are fixed per column: two for the hashrate, one for temperatures, four for the error
// rate. So 95.5 prints as 95.50, 55.04 as 55.0 and 0.00006 as 0.0001.
TEST(MetricsCsv, RowsOldestFirstWithFixedDecimalsOfTheExact32BitValue) {
    std::deque<csv::MetricsCsvSample> samples;
    samples.push_back({1700000000000, 95.5f, 3250, 72.3f, 55.04f, 100, 0.00006f, 12, 1,
                       csv::MetricsPowerSource::WallCalibratedEstimate, false, true});
    // A reading that is not a number keeps its column and prints as NaN or inf, so the row still
    // has all twelve fields. The lower-case inf belongs to the CSV; the Prometheus page spells it
    // +Inf.
    samples.push_back({1700000005000, 0.0f, 0, F_NAN, F_INF, 0, 0.0f, 0, 0, csv::MetricsPowerSource::Pmbus, true,
                       false});
    const std::string text = csv::render(samples);
    EXPECT_EQ(text, std::string(csv::HEADER) +
                        "\n"
                        "1700000000000,95.50,3250,72.3,55.0,100,0.0001,12,1,wall_calibrated_estimate,false,true\n"
                        "1700000005000,0.00,0,NaN,inf,0,0.0000,0,0,pmbus,true,false\n");
}

TEST(MetricsCsv, ErrorRateRoundsTheStoredFloat) {
    struct Case {
        float error_rate;
        const char* text;
    };
    // 0.00005 is stored just below itself, so it rounds down; 0.12345 is
    // stored just above.
    const std::vector<Case> cases = {
        {0.00006f, "0.0001"}, {0.12345f, "0.1235"}, {0.00005f, "0.0000"}, {0.0f, "0.0000"},
        {1.0f, "1.0000"},     {-F_INF, "-inf"},     {F_NAN, "NaN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Apart from the error rate, the sample keeps its defaults, which the expected row spells
        // out: zeros, source "unavailable" and both flags false.
        csv::MetricsCsvSample s;
        s.error_rate = c.error_rate;
        const std::string text = csv::render({s});
        // Skips the header and its newline, leaving the single data row.
        EXPECT_EQ(text.substr(csv::HEADER.size() + 1),
                  std::string("0,0.00,0,0.0,0.0,0,") + c.text + ",0,0,unavailable,false,false\n");
    }
}

TEST(MetricsCsv, PowerSourceNames) {
    // Listed by enumerator value from 0 to 5. Reordering the enumeration breaks this test even if
    // each name still belongs to its enumerator.
    const std::vector<std::string> names = {"unavailable", "pmbus", "adc", "wall_calibrated_estimate", "estimated",
                                            "unknown"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(csv::power_source_name(static_cast<csv::MetricsPowerSource>(i)), names[i]);
    }
}

// ---- Prometheus --------------------------------------------------------------

prom::PrometheusSnapshot full_snapshot() {
    prom::PrometheusSnapshot s;
    s.version = "0.9.0";
    s.mode = "standard";
    // The surrounding spaces must not reach the label; the expected page has the name trimmed.
    s.model = " Antminer S19 Pro ";
    s.model_source = "eeprom";
    s.hashrate_ghs = 104857.6;
    // Rounds up across all its digits: 103999.999 prints as 104000.00 with two decimals.
    s.hashrate_5s_ghs = 103999.999;
    s.hashrate_15m_ghs = 105000.0;
    s.hashrate_24h_ghs = 99999.5;
    s.power_live_available = true;
    s.power_modeled = false;
    s.power_source = "pmbus";
    s.power_source_detail = "apw12";
    // Watts and BTU print without decimals, rounded to nearest and not cut off: 3249.6 gives 3250,
    // 3400.2 gives 3400 and 11601.3 gives 11601.
    s.power_watts = 3249.6;
    s.wall_watts = 3400.2;
    s.efficiency_jth = 31.04;
    s.btu_h = 11601.3;
    // The ids are 0 and 2, so a label taken from the position in the list would read 1 and fail.
    // Errors are 10 + 5 = 15 and the work nonces, the last field, 990 + 495 = 1485, which makes
    // the error rate 15 / (1485 + 15) = 0.010000. 70.05f is stored slightly above 70.05 and so
    // prints as 70.1.
    s.chains = {{0, 34952.5, 10, 126, 525, 13600, 65.3f, 990}, {2, 35000.13, 5, 125, 500, 13500, 70.05f, 495}};
    s.fans = {{0, 4200, 60}, {1, 4320, 61}};
    s.shares_accepted = 985;
    s.shares_rejected = 0;
    s.pool = "stratum+tcp://pool.example";
    // Split into two literals because a hex escape takes as many hex digits as follow it: joined,
    // \xA6 would swallow the 0 that begins the next part.
    s.worker = "bc1qxy\xE2\x80\xA6" "0wlh.rig1";
    s.pool_connected = true;
    s.pool_connecting = false;
    s.donation_active = false;
    s.pool_difficulty = 65536.0;
    // Given in milliseconds but exported in seconds, so 42 becomes 0.042.
    s.pool_latency_ms = 42;
    s.uptime_seconds = 3600;
    s.mqtt_up = prom::IntegrationState::Up;
    s.webhook_up = prom::IntegrationState::Down;
    s.autotuner_enabled = true;
    // Stored slightly below 87.55, so one decimal gives 87.5 and not 87.6.
    s.autotuner_percent_complete = 87.55;
    s.autotuner_active_chips = 12;
    s.autotuner_total_chips = 378;
    // In the order a, b, c, d, as the grade labels on the page show.
    s.silicon_grades = prom::SiliconGrades{100, 200, 50, 28};
    s.thermal_supervisor_enabled = true;
    // With one decimal 4.26 becomes 4.3, while the threshold keeps its zero as 8.0.
    s.chip_imbalance_worst_celsius = 4.26;
    s.chip_imbalance_threshold_celsius = 8.0;
    s.chip_imbalance_flagged = false;
    return s;
}

// Pins the whole page, including the order of families and the HELP and TYPE lines ahead of each
// one's samples. Dashboards and alerts refer to these names and labels, so a difference here can
// break them even when the numbers are right.
TEST(Prometheus, FullSnapshotGolden) {
    const std::string expected =
        "# HELP brovand_info Firmware build / hardware identity (always 1)\n"
        "# TYPE brovand_info gauge\n"
        "brovand_info{version=\"0.9.0\",model=\"Antminer S19 Pro\",model_source=\"eeprom\",mode=\"standard\","
        "firmware=\"BROVA_OS\"} 1\n"
        "# HELP brovand_hashrate_ghs Instantaneous hashrate in GH/s\n"
        "# TYPE brovand_hashrate_ghs gauge\n"
        "brovand_hashrate_ghs 104857.60\n"
        "# HELP brovand_hashrate_5s_ghs 5-second rolling average hashrate in GH/s\n"
        "# TYPE brovand_hashrate_5s_ghs gauge\n"
        "brovand_hashrate_5s_ghs 104000.00\n"
        "# HELP brovand_hashrate_15m_ghs 15-minute rolling average hashrate in GH/s\n"
        "# TYPE brovand_hashrate_15m_ghs gauge\n"
        "brovand_hashrate_15m_ghs 105000.00\n"
        "# HELP brovand_hashrate_24h_ghs 24-hour rolling average hashrate in GH/s\n"
        "# TYPE brovand_hashrate_24h_ghs gauge\n"
        "brovand_hashrate_24h_ghs 99999.50\n"
        "# HELP brovand_power_live_available Power telemetry availability (1=live/current, 0=unavailable or "
        "static fallback)\n"
        "# TYPE brovand_power_live_available gauge\n"
        "brovand_power_live_available{source=\"pmbus\",source_detail=\"apw12\",modeled=\"false\"} 1\n"
        "# HELP brovand_power_watts Current board power in watts\n"
        "# TYPE brovand_power_watts gauge\n"
        "brovand_power_watts 3250\n"
        "# HELP brovand_wall_watts Current wall power in watts\n"
        "# TYPE brovand_wall_watts gauge\n"
        "brovand_wall_watts 3400\n"
        "# HELP brovand_efficiency_jth Current power efficiency in joules per terahash\n"
        "# TYPE brovand_efficiency_jth gauge\n"
        "brovand_efficiency_jth 31.0\n"
        "# HELP brovand_heat_output_btu_per_hour Current heat output in BTU per hour\n"
        "# TYPE brovand_heat_output_btu_per_hour gauge\n"
        "brovand_heat_output_btu_per_hour 11601\n"
        "# HELP brovand_wall_power_watts Wall power in watts: measured where the unit has a meter, else modelled at "
        "the running frequencies\n"
        "# TYPE brovand_wall_power_watts gauge\n"
        "brovand_wall_power_watts{source=\"measured\"} 3400\n"
        "# HELP brovand_temp_c Board/chip temperature per chain in Celsius\n"
        "# TYPE brovand_temp_c gauge\n"
        "brovand_temp_c{chain=\"0\"} 65.3\n"
        "brovand_temp_c{chain=\"2\"} 70.1\n"
        "# HELP brovand_chain_hashrate_ghs Per-chain hashrate in GH/s\n"
        "# TYPE brovand_chain_hashrate_ghs gauge\n"
        "brovand_chain_hashrate_ghs{chain=\"0\"} 34952.50\n"
        "brovand_chain_hashrate_ghs{chain=\"2\"} 35000.13\n"
        "# HELP brovand_chain_chips Number of responding chips per chain (per-chip health proxy)\n"
        "# TYPE brovand_chain_chips gauge\n"
        "brovand_chain_chips{chain=\"0\"} 126\n"
        "brovand_chain_chips{chain=\"2\"} 125\n"
        "# HELP brovand_chain_frequency_mhz ASIC frequency per chain in MHz\n"
        "# TYPE brovand_chain_frequency_mhz gauge\n"
        "brovand_chain_frequency_mhz{chain=\"0\"} 525\n"
        "brovand_chain_frequency_mhz{chain=\"2\"} 500\n"
        "# HELP brovand_chain_voltage_mv Chip-rail voltage per chain in millivolts\n"
        "# TYPE brovand_chain_voltage_mv gauge\n"
        "brovand_chain_voltage_mv{chain=\"0\"} 13600\n"
        "brovand_chain_voltage_mv{chain=\"2\"} 13500\n"
        "# HELP brovand_chain_errors_total Cumulative CRC / hardware errors per chain\n"
        "# TYPE brovand_chain_errors_total counter\n"
        "brovand_chain_errors_total{chain=\"0\"} 10\n"
        "brovand_chain_errors_total{chain=\"2\"} 5\n"
        "# HELP brovand_hw_errors_total Cumulative hardware/CRC errors across all chains\n"
        "# TYPE brovand_hw_errors_total counter\n"
        "brovand_hw_errors_total 15\n"
        "# HELP brovand_hw_error_rate Hardware-error fraction: hw_errors / (work nonces + hw_errors)\n"
        "# TYPE brovand_hw_error_rate gauge\n"
        "brovand_hw_error_rate 0.010000\n"
        "# HELP brovand_fan_rpm Fan speed in RPM per fan\n"
        "# TYPE brovand_fan_rpm gauge\n"
        "brovand_fan_rpm{fan=\"0\"} 4200\n"
        "brovand_fan_rpm{fan=\"1\"} 4320\n"
        "# HELP brovand_fan_pwm Fan PWM duty cycle percent (0-100) per fan\n"
        "# TYPE brovand_fan_pwm gauge\n"
        "brovand_fan_pwm{fan=\"0\"} 60\n"
        "brovand_fan_pwm{fan=\"1\"} 61\n"
        "# HELP brovand_shares_accepted_total Total accepted shares since daemon start\n"
        "# TYPE brovand_shares_accepted_total counter\n"
        "brovand_shares_accepted_total 985\n"
        "# HELP brovand_shares_rejected_total Total rejected shares since daemon start\n"
        "# TYPE brovand_shares_rejected_total counter\n"
        "brovand_shares_rejected_total 0\n"
        "# HELP brovand_pool_shares_accepted_total Accepted shares since daemon start, labeled by active pool + "
        "worker\n"
        "# TYPE brovand_pool_shares_accepted_total counter\n"
        "brovand_pool_shares_accepted_total{pool=\"stratum+tcp://pool.example\",worker=\"bc1qxy\xE2\x80\xA6"
        "0wlh.rig1\"} 985\n"
        "# HELP brovand_pool_shares_rejected_total Rejected shares since daemon start, labeled by active pool + "
        "worker\n"
        "# TYPE brovand_pool_shares_rejected_total counter\n"
        "brovand_pool_shares_rejected_total{pool=\"stratum+tcp://pool.example\",worker=\"bc1qxy\xE2\x80\xA6"
        "0wlh.rig1\"} 0\n"
        "# HELP brovand_pool_connected Pool connection status (1=connected, 0=disconnected)\n"
        "# TYPE brovand_pool_connected gauge\n"
        "brovand_pool_connected 1\n"
        "# HELP brovand_pool_connecting Pool connection attempt status (1=connecting, 0=not connecting)\n"
        "# TYPE brovand_pool_connecting gauge\n"
        "brovand_pool_connecting 0\n"
        "# HELP brovand_pool_difficulty Current pool target difficulty\n"
        "# TYPE brovand_pool_difficulty gauge\n"
        "brovand_pool_difficulty 65536\n"
        "# HELP brovand_pool_latency_seconds Last measured pool round-trip latency in seconds (0 = not yet "
        "measured)\n"
        "# TYPE brovand_pool_latency_seconds gauge\n"
        "brovand_pool_latency_seconds 0.042\n"
        "# HELP brovand_uptime_seconds Daemon uptime in seconds\n"
        "# TYPE brovand_uptime_seconds gauge\n"
        "brovand_uptime_seconds 3600\n"
        "# HELP brovand_donation_active Transparent donation window currently active (1=donating, 0=not)\n"
        "# TYPE brovand_donation_active gauge\n"
        "brovand_donation_active 0\n"
        "# HELP brovand_integration_up Optional integration enabled with a target (1=up, 0=down). Reflects "
        "configured+enabled intent, not a verified live connection.\n"
        "# TYPE brovand_integration_up gauge\n"
        "brovand_integration_up{kind=\"mqtt\"} 1\n"
        "brovand_integration_up{kind=\"webhook\"} 0\n"
        "# HELP brovand_autotuner_enabled Autotuner enabled (1=enabled, 0=disabled)\n"
        "# TYPE brovand_autotuner_enabled gauge\n"
        "brovand_autotuner_enabled 1\n"
        "# HELP brovand_autotuner_percent_complete Autotuner convergence progress (0-100)\n"
        "# TYPE brovand_autotuner_percent_complete gauge\n"
        "brovand_autotuner_percent_complete 87.5\n"
        "# HELP brovand_autotuner_active_chips Chips currently being tuned\n"
        "# TYPE brovand_autotuner_active_chips gauge\n"
        "brovand_autotuner_active_chips 12\n"
        "# HELP brovand_autotuner_total_chips Total chips the autotuner is managing\n"
        "# TYPE brovand_autotuner_total_chips gauge\n"
        "brovand_autotuner_total_chips 378\n"
        "# HELP brovand_silicon_grade_chips Effective silicon-grade chip counts (autotuner-measured). PURE "
        "TELEMETRY: absent until characterized.\n"
        "# TYPE brovand_silicon_grade_chips gauge\n"
        "brovand_silicon_grade_chips{grade=\"a\"} 100\n"
        "brovand_silicon_grade_chips{grade=\"b\"} 200\n"
        "brovand_silicon_grade_chips{grade=\"c\"} 50\n"
        "brovand_silicon_grade_chips{grade=\"d\"} 28\n"
        "# HELP brovand_thermal_supervisor_enabled Thermal supervisor enabled (1=enabled, 0=disabled)\n"
        "# TYPE brovand_thermal_supervisor_enabled gauge\n"
        "brovand_thermal_supervisor_enabled 1\n"
        "# HELP brovand_chip_imbalance_worst_celsius Worst inter-chip temperature spread across boards in Celsius "
        "(DIAGNOSTIC \xE2\x80\x94 never a control input)\n"
        "# TYPE brovand_chip_imbalance_worst_celsius gauge\n"
        "brovand_chip_imbalance_worst_celsius 4.3\n"
        "# HELP brovand_chip_imbalance_threshold_celsius Inter-chip imbalance flag threshold in Celsius\n"
        "# TYPE brovand_chip_imbalance_threshold_celsius gauge\n"
        "brovand_chip_imbalance_threshold_celsius 8.0\n"
        "# HELP brovand_chip_imbalance_flagged Any board's inter-chip spread exceeded the diagnostic threshold "
        "(1=flagged, 0=ok)\n"
        "# TYPE brovand_chip_imbalance_flagged gauge\n"
        "brovand_chip_imbalance_flagged 0\n";
    EXPECT_EQ(prom::render(full_snapshot()), expected);
}

// The lines of `text` that start with `prefix` (HELP/TYPE lines included
// when the prefix is "# ...").
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end - pos);
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a starts-with test. Callers end the prefix with "{" or a space, which keeps out families
        // whose names merely begin the same way.
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
        pos = end + 1;
    }
    return out;
}

bool has_family(const std::string& text, const std::string& name) {
    // The space after the name ends it, so a longer family name that starts with this one does not
    // count.
    return text.find("# HELP " + name + " ") != std::string::npos;
}

// Per-chain and per-fan families keep their HELP and TYPE lines when there is nothing to list, so
// a scraper still learns that they exist.
TEST(Prometheus, NoChainsKeepsPerChainFamiliesWithoutLines) {
    prom::PrometheusSnapshot s = full_snapshot();
    s.chains.clear();
    s.fans.clear();
    const std::string text = prom::render(s);
    for (const char* name : {"brovand_temp_c", "brovand_chain_hashrate_ghs", "brovand_chain_chips",
                             "brovand_chain_frequency_mhz", "brovand_chain_voltage_mv", "brovand_chain_errors_total",
                             "brovand_fan_rpm", "brovand_fan_pwm"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(has_family(text, name));
        EXPECT_TRUE(lines_starting(text, std::string(name) + "{").empty());
    }
    // The totals are not per chain and keep their sample. With no errors and no nonces the rate
    // would be 0 / 0; it has to come out as zero, not NaN.
    EXPECT_EQ(lines_starting(text, "brovand_hw_errors_total "), std::vector<std::string>{"brovand_hw_errors_total 0"});
    EXPECT_EQ(lines_starting(text, "brovand_hw_error_rate "),
              std::vector<std::string>{"brovand_hw_error_rate 0.000000"});
}

// A chain bring-up left off gets one line with its reason (escaped like
// every label); the family is absent while every chain runs.
TEST(Prometheus, ChainLeftOffIsListedWithItsReason) {
    prom::PrometheusSnapshot s = full_snapshot();
    // Guards the index used below in case full_snapshot is cut down to one chain.
    ASSERT_GE(s.chains.size(), 2u);
    EXPECT_FALSE(has_family(prom::render(s), "brovand_chain_failed"));
    // Carries quotes so that the escaping shows: they must reach the label as \" or they would end
    // it early.
    s.chains[1].failure = "chip enumeration failed: \"J2\" answered 0 chips";
    const std::string text = prom::render(s);
    EXPECT_TRUE(has_family(text, "brovand_chain_failed"));
    // The trailing "{" leaves out the HELP and TYPE lines, so the list proves that only the failed
    // chain has a sample. The healthy chain gets none, not even one with the value 0.
    EXPECT_EQ(lines_starting(text, "brovand_chain_failed{"),
              std::vector<std::string>{"brovand_chain_failed{chain=\"" + std::to_string(s.chains[1].id) +
                                       "\",reason=\"chip enumeration failed: \\\"J2\\\" answered 0 chips\"} 1"});
}

// Without live power the live families go; the one wall figure stays, as
// the model it then is.
TEST(Prometheus, PowerUnavailableDropsThePowerFamiliesWhole) {
    prom::PrometheusSnapshot s = full_snapshot();
    s.power_live_available = false;
    s.power_modeled = true;
    // Empty source names have to show up as "unknown" in the labels, not as empty strings.
    s.power_source = "";
    s.power_source_detail = "";
    // Differs from the snapshot's usual 3400.2, so the surviving figure is seen to come from this
    // field; it rounds to 1488.
    s.wall_watts = 1488.4;
    const std::string text = prom::render(s);
    for (const char* name : {"brovand_power_watts", "brovand_wall_watts", "brovand_efficiency_jth",
                             "brovand_heat_output_btu_per_hour"}) {
        SCOPED_TRACE(name);
        // Searches for the bare name, so HELP, TYPE and samples must all be gone.
        // brovand_wall_power_watts, which remains, contains none of these four names and cannot
        // trip the check.
        EXPECT_EQ(text.find(name), std::string::npos);
    }
    // The availability family itself stays, with the value 0, so that a missing reading can be
    // told from a missing miner.
    EXPECT_EQ(lines_starting(text, "brovand_power_live_available{"),
              std::vector<std::string>{
                  "brovand_power_live_available{source=\"unknown\",source_detail=\"unknown\",modeled=\"true\"} 0"});
    EXPECT_EQ(lines_starting(text, "brovand_wall_power_watts{"),
              std::vector<std::string>{"brovand_wall_power_watts{source=\"modelled\"} 1488"});
}

// Live power without hashrate (asleep, work gone) has no efficiency: the
// family stays, with no 0 J/TH sample that a graph would show as perfect.
TEST(Prometheus, NoEfficiencyLeavesItsFamilyWithoutASample) {
    prom::PrometheusSnapshot s = full_snapshot();
    // Zero stands for "no efficiency" here, not for a measurement.
    s.efficiency_jth = 0.0;
    const std::string text = prom::render(s);
    EXPECT_TRUE(has_family(text, "brovand_efficiency_jth"));
    EXPECT_TRUE(lines_starting(text, "brovand_efficiency_jth ").empty());
    // The other power figures do not depend on hashrate and must be unaffected.
    EXPECT_EQ(lines_starting(text, "brovand_wall_watts "), std::vector<std::string>{"brovand_wall_watts 3400"});
}

TEST(Prometheus, InfinitiesTakeTheExpositionFormAndNaNStays) {
    // The text format spells infinity as +Inf or -Inf and not-a-number as NaN. Float and double
    // fields, with and without labels, are covered.
    prom::PrometheusSnapshot s = full_snapshot();
    s.chains[0].temp_c = F_INF;
    s.chains[1].temp_c = F_NAN;
    s.chains[0].hashrate_ghs = -std::numeric_limits<double>::infinity();
    s.pool_difficulty = std::numeric_limits<double>::infinity();
    const std::string text = prom::render(s);
    EXPECT_EQ(lines_starting(text, "brovand_temp_c{"),
              (std::vector<std::string>{"brovand_temp_c{chain=\"0\"} +Inf", "brovand_temp_c{chain=\"2\"} NaN"}));
    EXPECT_EQ(lines_starting(text, "brovand_chain_hashrate_ghs{chain=\"0\"}"),
              std::vector<std::string>{"brovand_chain_hashrate_ghs{chain=\"0\"} -Inf"});
    EXPECT_EQ(lines_starting(text, "brovand_pool_difficulty "),
              std::vector<std::string>{"brovand_pool_difficulty +Inf"});
    // Catches the lower-case form in any sample on the page, not just in the lines compared above.
    EXPECT_EQ(text.find(" inf\n"), std::string::npos);
}

TEST(Prometheus, BlankPoolModelAndEscapedLabels) {
    prom::PrometheusSnapshot s = full_snapshot();
    // A pool of nothing but spaces counts as no pool, which removes both families labelled by
    // pool, not just their samples.
    s.pool = "   ";
    s.model = "  \t";
    s.model_source = "";
    s.version = "0.9\"x\\y\nz\r";
    std::string text = prom::render(s);
    EXPECT_FALSE(has_family(text, "brovand_pool_shares_accepted_total"));
    EXPECT_FALSE(has_family(text, "brovand_pool_shares_rejected_total"));
    EXPECT_EQ(lines_starting(text, "brovand_info{"),
              std::vector<std::string>{"brovand_info{version=\"0.9\\\"x\\\\y\\nz \",model=\"unknown\","
                                       "model_source=\"unknown\",mode=\"standard\",firmware=\"BROVA_OS\"} 1"});

    s.pool = " stratum+tcp://p ";
    // Unlike the model, a blank worker becomes an empty label and not "unknown", and the samples
    // stay as long as there is a pool.
    s.worker = "  ";
    text = prom::render(s);
    EXPECT_EQ(lines_starting(text, "brovand_pool_shares_rejected_total{"),
              std::vector<std::string>{"brovand_pool_shares_rejected_total{pool=\"stratum+tcp://p\",worker=\"\"} 0"});
}

TEST(Prometheus, OptionalFamiliesFollowTheirInputs) {
    struct Case {
        const char* name;
        prom::IntegrationState mqtt;
        prom::IntegrationState webhook;
        std::vector<std::string> lines;
    };
    using I = prom::IntegrationState;
    // Down and NotReported differ: the first gives a sample with the value 0, the second no sample
    // at all. When neither integration is reported, the family disappears too.
    const std::vector<Case> cases = {
        {"webhook only", I::NotReported, I::Up, {"brovand_integration_up{kind=\"webhook\"} 1"}},
        {"mqtt only", I::Down, I::NotReported, {"brovand_integration_up{kind=\"mqtt\"} 0"}},
        {"neither", I::NotReported, I::NotReported, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prom::PrometheusSnapshot s = full_snapshot();
        s.mqtt_up = c.mqtt;
        s.webhook_up = c.webhook;
        const std::string text = prom::render(s);
        EXPECT_EQ(lines_starting(text, "brovand_integration_up{"), c.lines);
        // Ties the HELP line to the samples: it must be present exactly when a line is expected.
        EXPECT_EQ(has_family(text, "brovand_integration_up"), !c.lines.empty());
    }

    prom::PrometheusSnapshot s = full_snapshot();
    s.hashrate_15m_ghs.reset();
    s.hashrate_24h_ghs.reset();
    s.autotuner_percent_complete.reset();
    s.autotuner_active_chips.reset();
    s.autotuner_total_chips.reset();
    s.silicon_grades.reset();
    s.chip_imbalance_worst_celsius.reset();
    s.chip_imbalance_threshold_celsius.reset();
    s.thermal_supervisor_enabled = false;
    // Set to true on purpose: with the spread and threshold absent, the flag has nothing to refer
    // to and must vanish with them even though it is raised.
    s.chip_imbalance_flagged = true;
    const std::string text = prom::render(s);
    for (const char* name : {"brovand_hashrate_15m_ghs", "brovand_hashrate_24h_ghs",
                             "brovand_autotuner_percent_complete", "brovand_autotuner_active_chips",
                             "brovand_autotuner_total_chips", "brovand_silicon_grade_chips",
                             "brovand_chip_imbalance_worst_celsius", "brovand_chip_imbalance_threshold_celsius",
                             "brovand_chip_imbalance_flagged"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(text.find(name), std::string::npos);
    }
    // Disabled is a state worth reporting, so this family stays and shows 0, unlike the optional
    // ones above.
    EXPECT_EQ(lines_starting(text, "brovand_thermal_supervisor_enabled "),
              std::vector<std::string>{"brovand_thermal_supervisor_enabled 0"});
}

TEST(Prometheus, ErrorSumSaturatesAndDifficultyIsShortest) {
    prom::PrometheusSnapshot s = full_snapshot();
    // The true sum, 2^64 - 2 + 5, does not fit in 64 bits and would wrap around to 3. The total
    // has to stop at 2^64 - 1, since a counter that falls looks like a restart to Prometheus.
    s.chains[0].errors = std::numeric_limits<std::uint64_t>::max() - 1;
    s.chains[1].errors = 5;
    s.pool_difficulty = 0.5;
    const std::string text = prom::render(s);
    EXPECT_EQ(lines_starting(text, "brovand_hw_errors_total "),
              std::vector<std::string>{"brovand_hw_errors_total 18446744073709551615"});
    // The error count dwarfs the 1485 nonces, so the fraction rounds to 1. The denominator must
    // not wrap around either, or the result would be far off.
    EXPECT_EQ(lines_starting(text, "brovand_hw_error_rate "),
              std::vector<std::string>{"brovand_hw_error_rate 1.000000"});
    // Difficulty prints with as many digits as it needs: 0.5 here, and 65536 without a decimal
    // point in the full page.
    EXPECT_EQ(lines_starting(text, "brovand_pool_difficulty "),
              std::vector<std::string>{"brovand_pool_difficulty 0.5"});
}

}  // namespace
