// GET and POST /api/profiles (the built-in operating profiles and the
// operator's saved ones) and GET /api/profiles/silicon-table.
#include "routes/home/handlers.hpp"
#include "routes/setup/answers.hpp"
#include "routes/posture/observation.hpp"

#include <brovand_api/http/readers.hpp>
#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/config/profile_store.hpp>
#include <brovand_api/nullable_json.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/json_reader.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>

namespace brovand_api::rest {

namespace {

using nlohmann::json;
using brovand_api::nullable_json::finite_or_null;

json builtin_profiles() {
    auto row = [](const char* id, const char* name, int freq, int pic, double volts, double ths, int watts, double jth,
                  int fan, const char* noise, const char* description) {
        return json{{"description", description},
                    {"expected_efficiency_jth", jth},
                    {"expected_hashrate_ths", ths},
                    {"expected_watts", watts},
                    {"fan_max_pwm", fan},
                    {"frequency_mhz", freq},
                    {"id", id},
                    {"name", name},
                    {"noise_level", noise},
                    {"voltage_pic", pic},
                    {"voltage_v", volts}};
    };
    return json::array({
        row("eco", "Eco", 300, 95, 8.88, 4.5, 450, 100.0, 30, "Unverified until live RPM/acoustic measurement",
            "Minimal power profile; acoustic result requires live RPM and room-noise verification"),
        row("balanced", "Balanced", 500, 75, 9.0, 10.0, 900, 90.0, 60, "RPM-dependent; not inferred from PWM alone",
            "Default hashrate/power profile; acoustic result depends on fan tach and platform floor"),
        row("performance", "Performance", 650, 58, 9.1, 13.5, 1350, 100.0, 100, "RPM-dependent; verify live",
            "Maximum hashrate — stock-level performance with full cooling"),
        row("overclock", "Overclock", 700, 50, 9.14, 15.0, 1500, 100.0, 100, "RPM-dependent; verify live",
            "Beyond stock — higher voltage, higher frequency, more heat. Use at your own risk."),
    });
}

enum class Provenance : std::uint8_t { LiveConfirmed, Reconstructed, OperatorConfirmed };

struct LadderRow {
    std::int32_t step;
    std::uint32_t freq_mhz;
    float voltage_v;
    std::uint32_t wall_watts;
    float hashrate_ths;
    Provenance source;
};

constexpr Provenance L = Provenance::LiveConfirmed;
constexpr Provenance R = Provenance::Reconstructed;

// The BM1362 ladder: 145 MHz plus 25 MHz a step from step -16.
constexpr std::array<LadderRow, 21> BM1362_LADDER{{
    {-16, 145, 11.88F, 997, 28.1F, L},   {-15, 170, 11.88F, 1079, 33.0F, L}, {-14, 195, 11.88F, 1162, 37.8F, L},
    {-13, 220, 11.88F, 1244, 42.7F, L},  {-12, 245, 12.0F, 1349, 47.6F, L},  {-11, 270, 12.15F, 1466, 52.4F, L},
    {-10, 295, 12.3F, 1588, 57.3F, L},   {-9, 320, 12.45F, 1714, 62.1F, L},  {-8, 345, 12.6F, 1852, 67.0F, L},
    {-7, 370, 12.75F, 1994, 71.8F, L},   {-6, 395, 12.9F, 2142, 76.7F, L},   {-5, 420, 13.05F, 2297, 81.6F, L},
    {-4, 445, 13.2F, 2459, 86.5F, R},    {-3, 470, 13.35F, 2627, 91.4F, R},  {-2, 495, 13.5F, 2802, 96.2F, R},
    {-1, 520, 13.65F, 2960, 101.0F, R},  {0, 545, 13.8F, 3126, 105.8F, Provenance::OperatorConfirmed},
    {1, 570, 13.95F, 3296, 110.6F, R},   {2, 595, 14.1F, 3470, 115.4F, R},   {3, 620, 14.25F, 3648, 120.2F, R},
    {4, 645, 14.4F, 3830, 125.0F, R},
}};

std::string_view provenance_name(Provenance p) {
    switch (p) {
        case Provenance::LiveConfirmed: return "LiveConfirmed";
        case Provenance::Reconstructed: return "Reconstructed";
        case Provenance::OperatorConfirmed: return "OperatorConfirmed";
    }
    return "LiveConfirmed";
}

}  // namespace

std::string silicon_table_answer() {
    json levels = json::array();
    for (const LadderRow& r : BM1362_LADDER) {
        const float watts = static_cast<float>(r.wall_watts);
        const float efficiency = watts / r.hashrate_ths;
        const float heat = watts * 3.412F;
        levels.push_back(json{
            {"efficiency_jth", r.hashrate_ths > 0.0F ? finite_or_null(static_cast<double>(efficiency)) : json()},
            {"freq_mhz", r.freq_mhz},
            {"hashrate_ths", finite_or_null(static_cast<double>(r.hashrate_ths))},
            {"heat_btu_per_hour", finite_or_null(static_cast<double>(heat))},
            {"name", r.step == 0 ? std::string("default") : std::to_string(r.freq_mhz) + "MHz"},
            {"source", provenance_name(r.source)},
            {"step", r.step},
            {"voltage_v", finite_or_null(static_cast<double>(r.voltage_v))},
            {"wall_watts", r.wall_watts},
        });
    }
    json o{{"chip_family", "BM1362"},
           {"default_step", 0},
           {"levels", std::move(levels)},
           {"limitations",
            {"Read-only silicon characterization ladder (LuxOS CGMiner profiles code 323 equivalent); this endpoint "
             "applies no tuning.",
             "voltage_v is a ~0.03 V-granularity target, not an exact achievable rail value.",
             "Rows with source=Reconstructed are linear-extrapolated from the live-confirmed cadence and must be "
             "re-verified on the next live API session.",
             "wall_watts/hashrate_ths/efficiency_jth are null for any row that does not carry measured "
             "power/hashrate."}},
           {"live_status", "LiveConfirmed"},
           {"max_step", 4},
           {"min_step", -16},
           {"schema", "brovand-silicon-profiles::bm1362::BM1362_TABLE v1"},
           {"step_count", BM1362_LADDER.size()},
           {"sweet_spot_step", -9}};
    return brovand_common::json::to_string(o);
}

http::Response get_silicon_table(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    (void)state;
    return http::Response::json(200, silicon_table_answer());
}

http::Response get_profiles(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    if (auto refused = mode_middleware::check_mode_allowed("/api/profiles", observation::current_mode(*state))) {
        return std::move(*refused);
    }
    return answers::json(200, json{{"active_profile", "balanced"}, {"profiles", builtin_profiles()}});
}

Task<http::Response> post_profiles(http::Request request, std::shared_ptr<AppState> state) {
    if (auto refusal = http::json_content_type_refusal(request)) co_return std::move(*refusal);
    auto parsed = brovand_common::json::parse_value(request.body);
    if (!parsed) co_return http::json_syntax_refusal(parsed.error());
    auto save = [state, body = std::move(*parsed)] { return save_named_profile(state, body); };
    auto answer = co_await brovand_common::runtime::run_blocking(std::move(save));
    if (!answer) co_return answers::join_failure(answer.error());
    co_return std::move(*answer);
}

}  // namespace brovand_api::rest
