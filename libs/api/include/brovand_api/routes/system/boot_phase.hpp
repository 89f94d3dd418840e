#pragma once
// GET /api/boot/timeline and /api/boot/phase: how far the unit's bring-up has
// got, read from the state's boot timeline.

#include <brovand_api/http/types.hpp>
#include <brovand_common/runtime.hpp>

#include <memory>

namespace brovand_api_types {
struct BootTimeline;
}

namespace brovand_api::routes::boot_phase {

// The answers from one timeline, each member copied under its own lock.
[[nodiscard]] http::Response boot_timeline_response(const brovand_api_types::BootTimeline& timeline, bool exposed);
[[nodiscard]] http::Response boot_phase_response(const brovand_api_types::BootTimeline& timeline);

// 404 "boot timeline not exposed" unless the API settings expose it.
[[nodiscard]] http::Response get_boot_timeline(http::Request request, std::shared_ptr<AppState> state);
// 404 with an empty body while the current phase has no start time.
[[nodiscard]] http::Response get_boot_phase(http::Request request, std::shared_ptr<AppState> state);

[[nodiscard]] http::RouteList boot_phase_routes();

}  // namespace brovand_api::routes::boot_phase
