#include <brovand_api_types/boot_timeline.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace brovand_api_types {

namespace {

constexpr std::array<std::string_view, 6> CV1835_STEPS = {
    "boot_psu_init",        "boot_pic_dc_dc_enable", "boot_asic_enum", "boot_misc_ctrl_triple_write",
    "boot_first_work_tx", "boot_awaiting_first_nonce"};
constexpr std::array<std::string_view, 3> GENERIC_STATES = {"booting", "starting", "mining"};

std::string tagged(std::string_view kind, std::string_view phase) {
    std::string out = R"({"kind":")";
    out += kind;
    out += R"(","phase":")";
    out += phase;
    out += "\"}";
    return out;
}

}  // namespace

void enter_phase(BootTimeline& timeline, BootPhase phase, std::uint64_t at_unix_ms) {
    {
        std::lock_guard lock(timeline.entries_mutex);
        std::vector<BootTimelineEntry>& entries = timeline.entries;
        if (std::any_of(entries.begin(), entries.end(), [&phase](const auto& e) { return e.phase == phase; })) return;
        if (!entries.empty() && !entries.back().ended_at_unix_ms) entries.back().ended_at_unix_ms = at_unix_ms;
        entries.push_back(BootTimelineEntry{phase, at_unix_ms, std::nullopt});
    }
    {
        std::unique_lock lock(timeline.phase_mutex);
        timeline.current = phase;
    }
    std::lock_guard lock(timeline.started_mutex);
    timeline.current_started_at_unix_ms = at_unix_ms;
}

std::string boot_phase_json(const BootPhase& phase) {
    if (const auto* step = std::get_if<Cv1835BootStep>(&phase)) {
        return tagged("cv1835", CV1835_STEPS.at(static_cast<std::size_t>(*step)));
    }
    if (const auto* state = std::get_if<GenericBootState>(&phase)) {
        return tagged("generic", GENERIC_STATES.at(static_cast<std::size_t>(*state)));
    }
    return R"({"kind":"hybrid_mode_no_api"})";
}

}  // namespace brovand_api_types
