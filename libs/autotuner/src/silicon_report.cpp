#include <brovand_autotuner/silicon_report.hpp>

#include <algorithm>
#include <cmath>
#include <span>

#include <brovand_common/json.hpp>

namespace brovand_autotuner::silicon_report {
namespace {

using profile::ChipGrade;

// Above this error rate a chip is graded D; above the lower one it loses a grade.
constexpr double D_ERROR_RATE = 0.1;
constexpr double DEMOTE_ERROR_RATE = 0.02;
constexpr std::size_t LISTED_CHIPS = 5;

ChipGrade effective_grade(const profile::ChipProfile& chip) {
    if (chip.nonces_counted == 0) return chip.grade;
    if (chip.error_rate > D_ERROR_RATE) return ChipGrade::D;
    if (chip.error_rate > DEMOTE_ERROR_RATE) {
        return chip.grade == ChipGrade::D ? ChipGrade::D
                                          : static_cast<ChipGrade>(static_cast<std::uint8_t>(chip.grade) + 1);
    }
    return chip.grade;
}

struct Moments {
    double mean = 0.0;
    double std_dev = 0.0;
};

Moments moments(std::span<const std::uint16_t> mhz) {
    if (mhz.empty()) return {};
    double sum = 0.0;
    for (const std::uint16_t f : mhz) sum += f;
    const double mean = sum / static_cast<double>(mhz.size());
    double sq = 0.0;
    for (const std::uint16_t f : mhz) sq += (f - mean) * (f - mean);
    return {mean, std::sqrt(sq / static_cast<double>(mhz.size()))};
}

// Grade points over the characterized chips, nudged by how evenly they clock.
double quality_score(const std::array<std::uint16_t, 4>& grades, std::span<const std::uint16_t> characterized_mhz) {
    const double n = static_cast<double>(grades[0]) + grades[1] + grades[2] + grades[3];
    if (n == 0.0) return 0.0;
    double score = (100.0 * grades[0] + 75.0 * grades[1] + 50.0 * grades[2] + 25.0 * grades[3]) / n;
    const double sigma = moments(characterized_mhz).std_dev;
    if (sigma < 20.0) {
        score += 5.0;
    } else if (sigma > 50.0) {
        score -= 5.0;
    }
    return std::clamp(score, 0.0, 100.0);
}

std::string_view tier(std::size_t characterized, double score) {
    if (characterized == 0) return "Not Characterized";
    if (score >= 85.0) return "Excellent";
    if (score >= 70.0) return "Good";
    if (score >= 55.0) return "Average";
    if (score >= 40.0) return "Below Average";
    return "Poor";
}

void count(std::array<std::uint16_t, 4>& grades, ChipGrade grade) {
    auto& slot = grades[static_cast<std::uint8_t>(grade)];
    slot = static_cast<std::uint16_t>(slot + 1);
}

void write_entry(brovand_common::json::Writer& w, const ChipSiliconEntry& e) {
    w.begin_object();
    w.member("chain_id", e.chain_id);
    w.member("chip_index", e.chip_index);
    w.member("max_stable_mhz", e.max_stable_mhz);
    w.member("grade", profile::grade_letter(e.grade));
    w.member("effective_grade", profile::grade_letter(e.effective_grade));
    w.member("error_rate", e.error_rate);
    w.member("nonces_counted", e.nonces_counted);
    w.member("characterized", e.characterized);
    w.end_object();
}

}  // namespace

SiliconReport build_silicon_report(const std::map<std::uint8_t, profile::TuningProfile>& profiles) {
    SiliconReport report;
    std::array<std::uint16_t, 4> machine{};
    std::vector<ChipSiliconEntry> characterized;
    std::vector<std::uint16_t> characterized_mhz;

    for (const auto& [chain_id, p] : profiles) {
        ChainSiliconReport chain;
        chain.chain_id = chain_id;
        chain.chip_count = static_cast<std::uint8_t>(p.chips.size());
        std::vector<std::uint16_t> chain_mhz;
        double chain_sum = 0.0;
        for (const profile::ChipProfile& chip : p.chips) {
            ChipSiliconEntry e;
            e.chain_id = chain_id;
            e.chip_index = chip.chip_index;
            e.max_stable_mhz = chip.max_stable_mhz;
            e.grade = chip.grade;
            e.effective_grade = effective_grade(chip);
            e.error_rate = chip.error_rate;
            e.nonces_counted = chip.nonces_counted;
            e.characterized = chip.nonces_counted > 0;
            chain_sum += chip.max_stable_mhz;
            report.total_chips += 1;
            if (e.characterized) {
                count(chain.grade_distribution, e.effective_grade);
                count(machine, e.effective_grade);
                chain_mhz.push_back(e.max_stable_mhz);
                characterized_mhz.push_back(e.max_stable_mhz);
                characterized.push_back(e);
            } else {
                report.not_characterized_chips += 1;
            }
        }
        chain.avg_max_stable_mhz = p.chips.empty() ? 0.0 : chain_sum / static_cast<double>(p.chips.size());
        chain.quality_score = quality_score(chain.grade_distribution, chain_mhz);
        report.chain_reports.push_back(chain);
    }

    const std::size_t n = characterized.size();
    report.characterized = n > 0;
    report.quality_score = quality_score(machine, characterized_mhz);
    report.quality_tier = std::string(tier(n, report.quality_score));
    report.grade_a_count = machine[0];
    report.grade_b_count = machine[1];
    report.grade_c_count = machine[2];
    report.grade_d_count = machine[3];
    const double divisor = n == 0 ? 1.0 : static_cast<double>(n);
    report.grade_a_pct = 100.0 * machine[0] / divisor;
    report.grade_b_pct = 100.0 * machine[1] / divisor;
    report.grade_c_pct = 100.0 * machine[2] / divisor;
    report.grade_d_pct = 100.0 * machine[3] / divisor;

    const Moments m = moments(characterized_mhz);
    report.avg_max_stable_mhz = m.mean;
    report.frequency_std_dev_mhz = m.std_dev;
    if (n > 0) {
        const auto [lo, hi] = std::minmax_element(characterized_mhz.begin(), characterized_mhz.end());
        report.best_chip_mhz = *hi;
        report.worst_chip_mhz = *lo;
    }

    const std::size_t listed = std::min(LISTED_CHIPS, n);
    const auto position = [](const ChipSiliconEntry& a, const ChipSiliconEntry& b) {
        return std::pair{a.chain_id, a.chip_index} < std::pair{b.chain_id, b.chip_index};
    };
    std::sort(characterized.begin(), characterized.end(), [&](const auto& a, const auto& b) {
        if (a.max_stable_mhz != b.max_stable_mhz) return a.max_stable_mhz > b.max_stable_mhz;
        return position(a, b);
    });
    report.top_5_chips.assign(characterized.begin(), characterized.begin() + static_cast<std::ptrdiff_t>(listed));
    std::sort(characterized.begin(), characterized.end(), [&](const auto& a, const auto& b) {
        if (a.max_stable_mhz != b.max_stable_mhz) return a.max_stable_mhz < b.max_stable_mhz;
        return position(a, b);
    });
    report.bottom_5_chips.assign(characterized.begin(), characterized.begin() + static_cast<std::ptrdiff_t>(listed));
    return report;
}

std::string report_to_json(const SiliconReport& r) {
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.member("characterized", r.characterized);
    w.member("not_characterized_chips", r.not_characterized_chips);
    w.member("quality_score", r.quality_score);
    w.member("quality_tier", r.quality_tier);
    w.member("total_chips", r.total_chips);
    w.member("grade_a_count", r.grade_a_count);
    w.member("grade_b_count", r.grade_b_count);
    w.member("grade_c_count", r.grade_c_count);
    w.member("grade_d_count", r.grade_d_count);
    w.member("grade_a_pct", r.grade_a_pct);
    w.member("grade_b_pct", r.grade_b_pct);
    w.member("grade_c_pct", r.grade_c_pct);
    w.member("grade_d_pct", r.grade_d_pct);
    w.member("avg_max_stable_mhz", r.avg_max_stable_mhz);
    w.member("best_chip_mhz", r.best_chip_mhz);
    w.member("worst_chip_mhz", r.worst_chip_mhz);
    w.member("frequency_std_dev_mhz", r.frequency_std_dev_mhz);
    w.key("chain_reports").begin_array();
    for (const ChainSiliconReport& c : r.chain_reports) {
        w.begin_object();
        w.member("chain_id", c.chain_id);
        w.member("chip_count", c.chip_count);
        w.member("quality_score", c.quality_score);
        w.member("avg_max_stable_mhz", c.avg_max_stable_mhz);
        w.key("grade_distribution").begin_array();
        for (const std::uint16_t g : c.grade_distribution) w.value(g);
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.key("top_5_chips").begin_array();
    for (const ChipSiliconEntry& e : r.top_5_chips) write_entry(w, e);
    w.end_array();
    w.key("bottom_5_chips").begin_array();
    for (const ChipSiliconEntry& e : r.bottom_5_chips) write_entry(w, e);
    w.end_array();
    w.end_object();
    return out;
}

ReportAnswer silicon_report_answer(const std::map<std::uint8_t, profile::TuningProfile>& profiles) {
    if (profiles.empty()) {
        std::string body;
        brovand_common::json::Writer w(body);
        // Keys in byte order, as the JSON answer builder sorts them.
        w.begin_object();
        w.member("error", "no_profiles");
        w.member("message", "No autotuner profiles found \u2014 run tuning first");
        w.end_object();
        return {404, "application/json", std::move(body)};
    }
    // The writer has no failure path on these records (numbers and fixed
    // ASCII texts only), so the report always goes out.
    return {200, "application/json", report_to_json(build_silicon_report(profiles))};
}

}  // namespace brovand_autotuner::silicon_report
