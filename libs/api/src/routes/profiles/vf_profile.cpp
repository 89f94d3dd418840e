#include <brovand_api/routes/profiles/vf_profile.hpp>

#include <brovand_api/capability_gate.hpp>
#include <brovand_api/fs_util.hpp>
#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/json_reader.hpp>

#include <nlohmann/json.hpp>

#include <optional>

namespace brovand_api::routes::vf_profile {

namespace {

using brovand_common::runtime::Task;
constexpr std::string_view UPLOAD_ROUTE = "/api/profile/upload";

http::Response answer(std::uint16_t status, std::string_view error, std::string_view message) {
    const nlohmann::json body = {{"error", error}, {"message", message}};
    return http::Response::json(status, brovand_common::json::to_string(body));
}

const std::string& data_dir(const AppState& state) { return state.api_data_dir; }

std::string profile_path(const AppState& state) {
    std::string path = data_dir(state);
    if (!path.ends_with('/')) path += '/';
    return path + std::string(VF_PROFILE_FILE);
}

}  // namespace

Task<http::Response> upload_profile(http::Request request, std::shared_ptr<AppState> state) {
    if (auto refused = rest::require_capability(*state, Capability::ConfigRw, UPLOAD_ROUTE)) co_return *refused;
    const auto mode = state->operating_mode ? state->operating_mode->get() : brovand_api_types::OperatingMode{};
    if (auto refused = mode_middleware::check_mode_allowed(UPLOAD_ROUTE, mode)) co_return *refused;
    if (request.body.empty()) co_return answer(400, "invalid_profile", "empty body");
    auto doc = brovand_common::json::parse_tree(request.body);
    if (!doc) co_return answer(400, "invalid_profile", "invalid JSON: " + doc.error().text());
    if (doc->kind != brovand_common::decode::Kind::Table) {
        co_return answer(400, "invalid_profile", "profile must be a JSON object");
    }
    const std::size_t bytes = request.body.size();
    auto written_job = [root = state->root, dir = data_dir(*state), path = profile_path(*state),
         body = std::move(request.body)]() -> std::expected<void, std::string> {
            if (auto made = brovand_common::fs::create_dir_all(root, dir); !made) {
                return std::unexpected(made.error().message());
            }
            auto stored = fs_util::atomic_write_bytes(root, path, body);
            if (!stored) return std::unexpected(stored.error().message);
            return {};
        };
    auto written = co_await brovand_common::runtime::run_blocking(std::move(written_job));
    if (!written) co_return answer(500, "write_failed", written.error().panic_message());
    if (!*written) co_return answer(500, "write_failed", written->error());
    const nlohmann::json saved = {{"bytes", bytes}, {"status", "saved"}};
    co_return http::Response::json(200, brovand_common::json::to_string(saved));
}

Task<http::Response> download_profile(http::Request, std::shared_ptr<AppState> state) {
    // None: there is no file to read.
    using Read = std::optional<brovand_common::Result<std::string>>;
    auto read_job = [root = state->root, path = profile_path(*state)] {
        if (!brovand_common::fs::exists(root, path)) return Read{};
        return Read{brovand_common::fs::read_to_string(root, path)};
    };
    auto read = co_await brovand_common::runtime::run_blocking(std::move(read_job));
    if (!read) co_return answer(500, "read_failed", read.error().panic_message());
    if (!*read) co_return answer(404, "no_profile", "No V/F profile saved yet — upload one first");
    if (!**read) co_return answer(500, "read_failed", (*read)->error().message());
    co_return http::Response::json(200, std::move(***read));
}

http::RouteList vf_profile_routes() {
    using http::Method;
    return {
        http::Binding{.method = Method::Get, .path = "/api/profile/download", .handler = download_profile},
        http::Binding{.method = Method::Post, .path = "/api/profile/upload", .handler = upload_profile},
    };
}

}  // namespace brovand_api::routes::vf_profile
