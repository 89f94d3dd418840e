#include <brovand_api/routes/home/home.hpp>

#include "routes/setup/answers.hpp"
#include "handlers.hpp"

#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/routes/history/stats.hpp>
#include <brovand_api/state.hpp>

#include "routes/posture/observation.hpp"

namespace brovand_api::rest {

http::Response get_stats_route(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    if (auto refused = mode_middleware::check_mode_allowed("/api/stats", observation::current_mode(*state))) {
        return std::move(*refused);
    }
    return http::Response::json(200, get_stats(*state));
}

Task<http::Response> get_system_stats(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    auto read = [root = state->root] { return system_stats_json(read_system_stats(root, host_statvfs(root))); };
    auto answer = co_await brovand_common::runtime::run_blocking(std::move(read));
    if (!answer) co_return answers::join_failure(answer.error());
    co_return http::Response::json(200, std::move(*answer));
}

Task<http::Response> system_update_status(http::Request request, std::shared_ptr<AppState> state) {
    (void)request;
    auto read = [root = state->root, runner = state->runner] { return upgrade_status_answer(root, runner.get()); };
    auto answer = co_await brovand_common::runtime::run_blocking(std::move(read));
    if (!answer) co_return answers::join_failure(answer.error());
    co_return http::Response::json(200, std::move(*answer));
}

}  // namespace brovand_api::rest
