#include <brovand_api/routes/autotuner/silicon_report_route.hpp>

#include <brovand_api/state.hpp>
#include <brovand_autotuner/profile.hpp>
#include <brovand_autotuner/silicon_report.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <utility>

namespace brovand_api::rest {
namespace {

namespace profile = brovand_autotuner::profile;

// The chains whose saved profiles the report covers, in lookup order.
constexpr std::array<std::uint8_t, 3> REPORT_CHAINS{6, 7, 8};

http::Response to_response(brovand_autotuner::silicon_report::ReportAnswer answer) {
    http::Response r;
    r.status = answer.status;
    r.headers.add("content-type", std::move(answer.content_type));
    r.body = std::move(answer.body);
    return r;
}

brovand_common::runtime::Task<http::Response> silicon_report(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    brovand_common::fs::Root root = state->root;
    // Profile files are read off the reactor.
    auto load = [root] {
        std::map<std::uint8_t, profile::TuningProfile> profiles;
        for (const std::uint8_t chain : REPORT_CHAINS) {
            if (auto p = profile::load_profile(root, DEFAULT_TUNING_PROFILE_DIR, chain)) {
                profiles.insert_or_assign(chain, std::move(*p));
            }
        }
        return brovand_autotuner::silicon_report::silicon_report_answer(profiles);
    };
    auto answer = co_await brovand_common::runtime::run_blocking(std::move(load));
    if (!answer) {
        co_return http::Response::text(500, answer.error().to_error().display_chain());
    }
    co_return to_response(std::move(*answer));
}

}  // namespace

http::RouteList silicon_report_routes() {
    return {http::Binding{.method = http::Method::Get, .path = "/api/autotuner/silicon-report", .handler = silicon_report}};
}

}  // namespace brovand_api::rest
