#include <brovand_api/routes/profiles/silicon_profiles.hpp>

#include <brovand_api/capability.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/mode_middleware.hpp>
#include <brovand_api/routes/autotuner/live_tuner.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>
#include <brovand_silicon_profiles/registry_decode.hpp>

#include "ascii_case.hpp"
#include "routes/posture/observation.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iconv.h>
#include <unistd.h>
#include <vector>

namespace brovand_api::routes::profiles {

namespace decode = brovand_common::decode;
namespace reg = brovand_silicon_profiles::registry;
using brovand_common::runtime::Task;

// Request bodies.
struct ImportJsonBody {
    reg::ProfileBundle bundle;
};

struct SetActiveBody {
    std::string profile_id;
    reg::MinerModel model{};
    std::string hashboard;
};

const decode::RecordSpec<ImportJsonBody>& decode_spec(std::type_identity<ImportJsonBody>) {
    static const decode::RecordSpec<ImportJsonBody> spec = decode::record<ImportJsonBody>(
        "ImportJsonBody", decode::UnknownKeys::Skip,
        {decode::field<&ImportJsonBody::bundle>("bundle", decode::Need::Required)});
    return spec;
}

const decode::RecordSpec<SetActiveBody>& decode_spec(std::type_identity<SetActiveBody>) {
    static const decode::RecordSpec<SetActiveBody> spec = decode::record<SetActiveBody>(
        "SetActiveBody", decode::UnknownKeys::Skip,
        {decode::field<&SetActiveBody::profile_id>("profile_id", decode::Need::Required),
         decode::field<&SetActiveBody::model>("model", decode::Need::Required),
         decode::field<&SetActiveBody::hashboard>("hashboard", decode::Need::Required)});
    return spec;
}

namespace {

constexpr std::string_view ID_SEPARATOR = "__";

std::optional<http::Response> gates(const AppState& state, Capability capability, std::string_view path) {
    if (auto refused = rest::require_capability(state, capability, path)) return refused;
    return mode_middleware::check_mode_allowed(path, rest::observation::current_mode(state));
}

// A piece read as the contents of a JSON string: escapes decoded; a piece
// that is no such contents (a bare quote, a control byte) gives none.
std::optional<std::string> json_string_contents(std::string_view piece) {
    const std::string quoted = "\"" + std::string(piece) + "\"";
    const nlohmann::json v = nlohmann::json::parse(quoted, nullptr, false);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

http::Response json_answer(std::uint16_t status, const nlohmann::ordered_json& body) {
    return http::Response::json(status, brovand_common::json::to_string(body));
}

http::Response import_answer(const reg::ImportResponse& r) {
    return http::Response::json(static_cast<std::uint16_t>(r.status), r.body);
}

// The loaded bundle an id names (model, hash board, chip), or the 404.
struct Lookup {
    ProfileIdParts parts;
    std::optional<reg::ProfileBundle> bundle;
};

Lookup look_up(const AppState& state, const ProfileIdParts& parts) {
    Lookup out{parts, std::nullopt};
    state.profiles->read([&out](const reg::ProfileRegistry& registry) {
        if (const reg::ProfileBundle* b = registry.get(out.parts.miner_model, out.parts.hashboard, out.parts.chip)) {
            out.bundle = *b;
        }
    });
    return out;
}

Task<http::Response> import_text(std::shared_ptr<AppState> state, std::string text) {
    auto job = [state, text = std::move(text)] { return reg::import_bundle(state->root, *state->profiles, text); };
    auto imported = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!imported) co_return error_response(500, "import did not finish");
    co_return import_answer(*imported);
}

std::string charset_of(const std::optional<std::string>& content_type) {
    if (!content_type) return "utf-8";
    std::string_view rest = *content_type;
    while (!rest.empty()) {
        const std::size_t semi = rest.find(';');
        std::string_view param = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string name = ascii_case::to_lower(param.substr(0, eq));
        if (name != "charset") continue;
        std::string_view value = param.substr(eq + 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return ascii_case::to_lower(value);
    }
    return "utf-8";
}

}  // namespace

std::optional<ProfileIdParts> parse_profile_id(std::string_view id) {
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = id.find(ID_SEPARATOR, from);
        if (at == std::string_view::npos) {
            pieces.push_back(id.substr(from));
            break;
        }
        pieces.push_back(id.substr(from, at - from));
        from = at + ID_SEPARATOR.size();
    }
    if (pieces.size() != 4) return std::nullopt;
    const auto model_text = json_string_contents(pieces[0]);
    const auto chip_text = json_string_contents(pieces[2]);
    const auto source_text = json_string_contents(pieces[3]);
    if (!model_text || !chip_text || !source_text) return std::nullopt;
    const auto model = reg::miner_model_from_key(*model_text);
    const auto chip = reg::chip_from_key(*chip_text);
    const auto source = reg::source_class_from_key(*source_text);
    if (!model || !chip || !source) return std::nullopt;
    return ProfileIdParts{std::string(pieces[1]), *model, *chip, *source};
}

std::string profile_dir() { return reg::profile_dir(); }

http::Response error_response(std::uint16_t status, std::string_view message) {
    return http::Response::json(status, reg::error_body(message));
}

std::expected<std::string, std::string> decode_part_text(const http::FormPart& part) {
    const std::string charset = charset_of(part.content_type);
    if (charset == "utf-8" || charset == "utf8") {
        if (!brovand_common::text::is_valid_utf8(part.data)) {
            return std::unexpected(std::string("stream did not contain valid UTF-8"));
        }
        return part.data;
    }
    iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::unexpected("unsupported charset " + charset);
    std::string out;
    std::vector<char> in(part.data.begin(), part.data.end());
    char* in_ptr = in.data();
    std::size_t in_left = in.size();
    std::array<char, 4096> buf{};
    bool failed = false;
    while (in_left > 0) {
        char* out_ptr = buf.data();
        std::size_t out_left = buf.size();
        const std::size_t done = ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
        out.append(buf.data(), buf.size() - out_left);
        if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {
            failed = true;
            break;
        }
    }
    ::iconv_close(cd);
    if (failed) return std::unexpected("text is not valid " + charset);
    return out;
}

Task<http::Response> list_silicon_profiles(http::Request /*request*/, std::shared_ptr<AppState> state) {
    struct Summary {
        std::string id;
        nlohmann::ordered_json body;
    };
    std::vector<Summary> summaries;
    state->profiles->read([&summaries](const reg::ProfileRegistry& registry) {
        for (const auto& [key, bundle] : registry.bundles()) {
            (void)key;
            nlohmann::ordered_json s;
            std::string id = reg::bundle_profile_id(bundle);
            s["id"] = id;
            s["miner_model"] = reg::miner_model_key(bundle.miner_model);
            s["hashboard"] = bundle.hashboard;
            s["chip"] = reg::chip_key(bundle.chip);
            s["source_class"] = reg::source_class_key(bundle.source_class);
            s["preset_count"] = bundle.presets.size();
            summaries.push_back({std::move(id), std::move(s)});
        }
    });
    std::sort(summaries.begin(), summaries.end(), [](const Summary& a, const Summary& b) { return a.id < b.id; });
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (Summary& s : summaries) out.push_back(std::move(s.body));
    co_return json_answer(200, out);
}

namespace {

// The loaded bundle profile `id` names, of the source class the id gives;
// else the 404 that says the id is malformed or names no such bundle.
std::expected<reg::ProfileBundle, http::Response> bundle_for_id(const AppState& state, const std::string& id) {
    const auto parts = parse_profile_id(id);
    if (!parts) return std::unexpected(error_response(404, "profile id " + id + " is malformed"));
    Lookup found = look_up(state, *parts);
    if (!found.bundle || found.bundle->source_class != parts->source_class) {
        return std::unexpected(error_response(404, "profile " + id + " not found"));
    }
    return std::move(*found.bundle);
}

}  // namespace

Task<http::Response> get_silicon_profile(http::Request request, std::shared_ptr<AppState> state) {
    const std::string id(request.param("id").value_or(""));
    auto found = bundle_for_id(*state, id);
    if (!found) co_return std::move(found.error());
    co_return http::Response::json(200, reg::to_compact_json(*found));
}

Task<http::Response> reload_silicon_profiles(http::Request /*request*/, std::shared_ptr<AppState> state) {
    if (auto refused = gates(*state, Capability::ConfigRw, "/api/profiles/silicon/reload")) {
        co_return std::move(*refused);
    }
    auto job = [state] { return reg::reload_registry(state->root, *state->profiles, profile_dir()); };
    auto reloaded = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!reloaded) co_return error_response(500, "reload failed: the reload did not finish");
    if (!*reloaded) co_return error_response(500, "reload failed: " + reloaded->error());
    nlohmann::ordered_json body;
    body["loaded"] = (*reloaded)->loaded;
    body["skipped"] = (*reloaded)->skipped;
    body["errors"] = (*reloaded)->errors;
    co_return json_answer(200, body);
}

Task<http::Response> delete_silicon_profile(http::Request request, std::shared_ptr<AppState> state) {
    if (auto refused = gates(*state, Capability::ConfigRw, "/api/profiles/silicon/:id")) co_return std::move(*refused);
    const std::string id(request.param("id").value_or(""));
    auto found = bundle_for_id(*state, id);
    if (!found) co_return std::move(found.error());
    if (found->source_class == reg::SourceClass::LiveConfirmed) {
        co_return error_response(403, "live_confirmed_immutable");
    }
    // Only a file inside the operator directory is ever removed: the
    // bundle's own operator name, or a scanned regular file there that holds
    // the same bundle.
    auto job = [state, bundle = std::move(*found)]() -> std::expected<std::optional<std::string>, std::string> {
        const std::string dir = profile_dir();
        const std::optional<std::string> path = reg::find_operator_file(state->root, dir, bundle);
        if (!path) return std::optional<std::string>{};
        const std::string real = state->root.resolve(*path).string();
        if (::unlink(real.c_str()) != 0) {
            return std::unexpected(fmt::format("failed to remove {}: {}", *path, brovand_common::os_error_text(errno)));
        }
        // The answer does not depend on the reload; a failed one leaves the
        // bundle listed until the next successful reload.
        (void)reg::reload_registry(state->root, *state->profiles, dir);
        return path;
    };
    auto removed = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!removed) co_return error_response(500, "failed to remove: the deletion did not finish");
    if (!*removed) co_return error_response(500, removed->error());
    if (!**removed) {
        co_return error_response(403,
                                 "profile is not in the operator subdirectory; refuse to delete baked or vendor files");
    }
    nlohmann::ordered_json body;
    body["deleted"] = id;
    body["path"] = ***removed;
    co_return json_answer(200, body);
}

Task<http::Response> import_silicon_profile_json(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<ImportJsonBody>(request);
    if (!body) co_return std::move(body.error());
    if (auto refused = gates(*state, Capability::ConfigRw, "/api/profiles/silicon/import-json")) {
        co_return std::move(*refused);
    }
    auto importing = import_text(state, reg::to_compact_json(body->bundle));
    co_return co_await std::move(importing);
}

Task<http::Response> import_silicon_profile_multipart(http::Request request, std::shared_ptr<AppState> state) {
    auto form = http::read_multipart(request);
    if (!form) co_return std::move(form.error());
    if (auto refused = gates(*state, Capability::ConfigRw, "/api/profiles/silicon/import")) {
        co_return std::move(*refused);
    }
    std::optional<std::string> text;
    for (const http::FormPart& part : *form) {
        if (part.name != "profile") continue;
        auto decoded = decode_part_text(part);
        if (!decoded) co_return error_response(400, "failed to read 'profile' field: " + decoded.error());
        text = std::move(*decoded);
    }
    if (!text) co_return error_response(400, "expected multipart field named 'profile' containing JSON bundle");
    auto importing = import_text(state, std::move(*text));
    co_return co_await std::move(importing);
}

Task<http::Response> set_active_silicon_profile(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<SetActiveBody>(request);
    if (!body) co_return std::move(body.error());
    if (auto refused = gates(*state, Capability::AsicOptions, "/api/profiles/silicon/active")) {
        co_return std::move(*refused);
    }
    const SetActiveBody& b = *body;
    const auto parts = parse_profile_id(b.profile_id);
    if (!parts) co_return error_response(400, "malformed profile_id " + b.profile_id);
    if (parts->miner_model != b.model || parts->hashboard != b.hashboard) {
        co_return error_response(400, fmt::format("profile_id {} does not match requested (model={}, hashboard={})",
                                                  b.profile_id, reg::miner_model_name(b.model), b.hashboard));
    }
    if (!look_up(*state, *parts).bundle) co_return error_response(404, "profile " + b.profile_id + " not loaded");
    auto selected = state->profiles->write([&b](reg::ProfileRegistry& registry) {
        return registry.select_active(b.model, b.hashboard, b.profile_id);
    });
    if (!selected) co_return error_response(500, "failed to register active selection: " + selected.error());
    std::vector<brovand_autotuner::tuner::SiliconPresetRow> rows;
    state->profiles->read([&b, &rows](const reg::ProfileRegistry& registry) {
        if (const reg::ProfileBundle* active = registry.active_bundle(b.model, b.hashboard)) {
            for (const reg::Profile& p : active->presets) rows.push_back({p.step, p.freq_mhz, p.voltage_v});
        }
    });
    const std::string model_key(reg::miner_model_key(b.model));
    brovand_api_types::audit_log::AuditEvent event = brovand_api_types::audit_log::AutotunerProfileSelect{
        "silicon:" + model_key + "/" + b.hashboard + "/" + b.profile_id};
    auto audit = audit_log::record_audit_event(state, "rest_dashboard", std::move(event));
    co_await std::move(audit);
    auto sending = rest::send_live_silicon_selection(state, model_key, b.hashboard, b.profile_id, std::move(rows));
    const rest::LiveSelectionAnswer runtime = co_await std::move(sending);
    nlohmann::json out;
    out["hashboard"] = b.hashboard;
    out["model"] = model_key;
    out["note"] = "selection persisted; autotuner runtime wiring landed in W13-A";
    out["profile_id"] = b.profile_id;
    out["registry"] = "registered";
    out["runtime"] = nlohmann::json::parse(runtime.to_json());
    out["status"] = "ok";
    co_return http::Response::json(200, brovand_common::json::to_string(out));
}

http::RouteList profile_routes() {
    using http::Method;
    auto bind = [](Method method, std::string path, http::Handler handler) {
        return http::Binding{.method = method, .path = std::move(path), .handler = std::move(handler)};
    };
    return {
        bind(Method::Get, "/api/profiles/silicon", list_silicon_profiles),
        bind(Method::Get, "/api/profiles/silicon/:id", get_silicon_profile),
        bind(Method::Post, "/api/profiles/silicon/reload", reload_silicon_profiles),
        bind(Method::Delete, "/api/profiles/silicon/:id", delete_silicon_profile),
        bind(Method::Post, "/api/profiles/silicon/import-json", import_silicon_profile_json),
        bind(Method::Post, "/api/profiles/silicon/import", import_silicon_profile_multipart),
        bind(Method::Put, "/api/profiles/silicon/active", set_active_silicon_profile),
    };
}

}  // namespace brovand_api::routes::profiles
