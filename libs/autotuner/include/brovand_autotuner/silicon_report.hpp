#pragma once
// The silicon characterization report: grades and frequency figures of the
// machine's chips from the saved tuning profiles, without touching the
// hardware or the running autotuner.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <brovand_autotuner/profile.hpp>

namespace brovand_autotuner::silicon_report {

struct ChipSiliconEntry {
    std::uint8_t chain_id = 0;
    std::uint8_t chip_index = 0;
    std::uint16_t max_stable_mhz = 0;
    profile::ChipGrade grade = profile::ChipGrade::A;
    // The stored grade after the error-rate rule (characterized chips only).
    profile::ChipGrade effective_grade = profile::ChipGrade::A;
    double error_rate = 0.0;
    std::uint64_t nonces_counted = 0;
    // nonces_counted > 0.
    bool characterized = false;
    friend bool operator==(const ChipSiliconEntry&, const ChipSiliconEntry&) = default;
};

struct ChainSiliconReport {
    std::uint8_t chain_id = 0;
    std::uint8_t chip_count = 0;
    double quality_score = 0.0;
    // Over every chip entry of the chain, characterized or not.
    double avg_max_stable_mhz = 0.0;
    // Characterized chips by effective grade A, B, C, D.
    std::array<std::uint16_t, 4> grade_distribution{};
    friend bool operator==(const ChainSiliconReport&, const ChainSiliconReport&) = default;
};

struct SiliconReport {
    bool characterized = false;
    std::uint32_t not_characterized_chips = 0;
    double quality_score = 0.0;
    // "Excellent", "Good", "Average", "Below Average", "Poor",
    // "Not Characterized".
    std::string quality_tier;
    std::uint32_t total_chips = 0;
    std::uint16_t grade_a_count = 0;
    std::uint16_t grade_b_count = 0;
    std::uint16_t grade_c_count = 0;
    std::uint16_t grade_d_count = 0;
    double grade_a_pct = 0.0;
    double grade_b_pct = 0.0;
    double grade_c_pct = 0.0;
    double grade_d_pct = 0.0;
    // Over characterized chips only.
    double avg_max_stable_mhz = 0.0;
    std::uint16_t best_chip_mhz = 0;
    std::uint16_t worst_chip_mhz = 0;
    double frequency_std_dev_mhz = 0.0;
    std::vector<ChainSiliconReport> chain_reports;
    std::vector<ChipSiliconEntry> top_5_chips;
    std::vector<ChipSiliconEntry> bottom_5_chips;
    friend bool operator==(const SiliconReport&, const SiliconReport&) = default;
};

// The report over the saved profiles (chains ascending).
[[nodiscard]] SiliconReport build_silicon_report(const std::map<std::uint8_t, profile::TuningProfile>& profiles);

// Compact JSON in the report's field order.
[[nodiscard]] std::string report_to_json(const SiliconReport& report);

// An HTTP answer, before the router turns it into a response.
struct ReportAnswer {
    std::uint16_t status = 200;
    std::string content_type;
    std::string body;
    friend bool operator==(const ReportAnswer&, const ReportAnswer&) = default;
};

// The answer of the silicon-report route for the profiles the route loaded:
// 404 with {"error":"no_profiles",...} when there are none, else 200 with
// the report (500 with the error text should writing it fail).
[[nodiscard]] ReportAnswer silicon_report_answer(const std::map<std::uint8_t, profile::TuningProfile>& profiles);

}  // namespace brovand_autotuner::silicon_report
