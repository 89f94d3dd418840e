#include <brovand_api/routes/chips/pvt_table.hpp>

#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>
#include <brovand_silicon_profiles/registry.hpp>

#include <array>

namespace brovand_api::routes::pvt_table {

namespace {

constexpr std::array<PvtPoint, 5> STANDARD{{{545, 1320}, {525, 1330}, {505, 1345}, {485, 1360}, {465, 1380}}};
constexpr std::array<PvtPoint, 6> LOW_FREQ_EXTENDED{
    {{545, 1320}, {525, 1330}, {505, 1345}, {485, 1360}, {465, 1380}, {440, 1340}}};
constexpr std::array<PvtPoint, 4> HIGH_BIN_4{{{675, 1530}, {645, 1545}, {615, 1565}, {585, 1600}}};
constexpr std::array<PvtPoint, 3> HIGH_BIN_3{{{675, 1530}, {645, 1545}, {615, 1600}}};
constexpr std::array<PvtPoint, 4> HIGH_BIN_EXTENDED{{{675, 1530}, {645, 1530}, {615, 1530}, {585, 1540}}};
constexpr std::array<PvtPoint, 4> SINGLE_VOLTAGE{{{675, 1530}, {645, 1530}, {615, 1530}, {585, 1530}}};
constexpr std::array<PvtPoint, 4> MIXABLE{{{670, 1320}, {650, 1340}, {630, 1360}, {610, 1380}}};
constexpr std::array<PvtPoint, 4> EFFICIENCY{{{575, 1240}, {550, 1240}, {525, 1240}, {500, 1220}}};
constexpr std::array<PvtPoint, 4> SALVAGE{{{475, 1360}, {450, 1360}, {430, 1360}, {410, 1360}}};

const PvtRow STANDARD_ROW{"standard", false, false, false, false, 4, 126, STANDARD};
const PvtRow LOW_FREQ_ROW{"low-freq-extended", false, false, false, false, 4, 126, LOW_FREQ_EXTENDED};
const PvtRow HIGH_BIN_4_ROW{"high-bin", false, false, true, false, 4, 88, HIGH_BIN_4};
const PvtRow HIGH_BIN_3_ROW{"high-bin", false, false, true, false, 4, 88, HIGH_BIN_3};
const PvtRow HIGH_BIN_EXTENDED_ROW{"high-bin-extended", false, false, true, false, 4, 88, HIGH_BIN_EXTENDED};
const PvtRow SINGLE_VOLTAGE_ROW{"single-voltage", true, false, true, false, 3, 84, SINGLE_VOLTAGE};
const PvtRow MIXABLE_ROW{"mixable", false, true, false, false, 4, 120, MIXABLE};
const PvtRow EFFICIENCY_ROW{"efficiency", false, false, false, false, 4, 108, EFFICIENCY};
const PvtRow SALVAGE_ROW{"low-power-salvage", false, false, false, true, 4, 126, SALVAGE};
const PvtRow UNRECOGNISED_ROW{};

// In the index order of parse_pvt_sku.
const std::array<const PvtRow*, 15> ROWS{
    &STANDARD_ROW,   &STANDARD_ROW,   &STANDARD_ROW,          &STANDARD_ROW,       &LOW_FREQ_ROW,
    &LOW_FREQ_ROW,   &LOW_FREQ_ROW,   &HIGH_BIN_4_ROW,        &HIGH_BIN_3_ROW,     &HIGH_BIN_3_ROW,
    &HIGH_BIN_EXTENDED_ROW, &SINGLE_VOLTAGE_ROW, &MIXABLE_ROW, &EFFICIENCY_ROW, &SALVAGE_ROW,
};

}  // namespace

const PvtRow& pvt_row_for_sku(std::string_view sku) {
    const std::uint8_t index = brovand_silicon_profiles::registry::parse_pvt_sku(sku);
    return index < ROWS.size() ? *ROWS[index] : UNRECOGNISED_ROW;
}

std::vector<PvtLevel> expand_levels(std::span<const PvtPoint> points, std::uint8_t chain_count) {
    std::vector<PvtLevel> out;
    out.reserve(points.size());
    for (const PvtPoint& p : points) out.push_back({p.freq_mhz, std::vector<std::uint16_t>(chain_count, p.voltage_mv)});
    return out;
}

PvtTableResponse pvt_table_for_sku(std::string_view sku) {
    const PvtRow& row = pvt_row_for_sku(sku);
    PvtTableResponse r;
    if (&row == &UNRECOGNISED_ROW) return r;
    r.sku = std::string(sku);
    r.row = row;
    r.levels = expand_levels(row.points, row.chain_count);
    return r;
}

std::string to_json(const PvtTableResponse& r) {
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.member("sku", r.sku).member("grade", r.row.grade);
    w.member("voltage_fixed", r.row.voltage_fixed).member("mix_levels", r.row.mix_levels);
    w.member("requires_apw12_plus", r.row.requires_apw12_plus).member("inverted_curve", r.row.inverted_curve);
    w.member("chain_count", r.row.chain_count).member("asics_per_chain", r.row.asics_per_chain);
    w.key("levels").begin_array();
    for (const PvtLevel& level : r.levels) {
        w.begin_object().member("freq_mhz", level.freq_mhz).key("voltages_mv").begin_array();
        for (const std::uint16_t mv : level.voltages_mv) w.value(mv);
        w.end_array().end_object();
    }
    w.end_array().end_object();
    return out;
}

http::Response get_pvt_table(http::Request, std::shared_ptr<AppState> state) {
    const auto info = state->hardware_info ? state->hardware_info->get() : std::nullopt;
    const std::string sku = info && info->hb_type ? *info->hb_type : std::string("unknown");
    return http::Response::json(200, to_json(pvt_table_for_sku(sku)));
}

http::RouteList pvt_table_routes() {
    return {http::Binding{.method = http::Method::Get, .path = "/api/miner/pvt-table",
                          .handler = http::at_once(get_pvt_table)}};
}

}  // namespace brovand_api::routes::pvt_table
