#include <brovand_api/routes/system/boot_phase.hpp>

#include <brovand_api/state.hpp>
#include <brovand_api_types/boot_timeline.hpp>

#include <mutex>
#include <shared_mutex>
#include <vector>

namespace brovand_api::routes::boot_phase {

namespace bt = brovand_api_types;

namespace {

// A state built without one reads as a timeline nothing was recorded in.
const bt::BootTimeline& running_timeline(const AppState& state) {
    static const bt::BootTimeline empty;
    return state.boot_timeline ? *state.boot_timeline : empty;
}

}  // namespace

http::Response boot_timeline_response(const bt::BootTimeline& timeline, bool exposed) {
    if (!exposed) return http::Response::text(404, "boot timeline not exposed");
    std::vector<bt::BootTimelineEntry> entries;
    {
        const std::lock_guard lock(timeline.entries_mutex);
        entries = timeline.entries;
    }
    std::string out = R"({"entries":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) out += ',';
        out += R"({"phase":)";
        out += bt::boot_phase_json(entries[i].phase);
        out += R"(,"started_at_unix_ms":)" + std::to_string(entries[i].started_at_unix_ms);
        out += R"(,"ended_at_unix_ms":)";
        out += entries[i].ended_at_unix_ms ? std::to_string(*entries[i].ended_at_unix_ms) : "null";
        out += '}';
    }
    out += "]}";
    return http::Response::json(200, std::move(out));
}

http::Response boot_phase_response(const bt::BootTimeline& timeline) {
    bt::BootPhase phase;
    {
        const std::shared_lock lock(timeline.phase_mutex);
        phase = timeline.current;
    }
    std::optional<std::uint64_t> started;
    {
        const std::lock_guard lock(timeline.started_mutex);
        started = timeline.current_started_at_unix_ms;
    }
    if (!started) return http::Response::empty(404);
    std::string out = R"({"phase":)" + bt::boot_phase_json(phase);
    out += R"(,"started_at_unix_ms":)" + std::to_string(*started) + R"(,"is_live":true})";
    return http::Response::json(200, std::move(out));
}

http::Response get_boot_timeline(http::Request, std::shared_ptr<AppState> state) {
    return boot_timeline_response(running_timeline(*state), state->settings.expose_boot_timeline);
}

http::Response get_boot_phase(http::Request, std::shared_ptr<AppState> state) {
    return boot_phase_response(running_timeline(*state));
}

http::RouteList boot_phase_routes() {
    return {
        http::Binding{.method = http::Method::Get, .path = "/api/boot/phase", .handler = http::at_once(get_boot_phase)},
        http::Binding{.method = http::Method::Get, .path = "/api/boot/timeline",
                      .handler = http::at_once(get_boot_timeline)},
    };
}

}  // namespace brovand_api::routes::boot_phase
