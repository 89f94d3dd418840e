// The dashboard's liveness probe and version self-check, and the update
// metadata that installers read before pushing a firmware image.

#include <brovand_api/routes/system/system_views.hpp>

#include <brovand_api/identity.hpp>
#include <brovand_api/routes/fleet/swarm.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/sha256.hpp>
#include <brovand_stratum/hex.hpp>

#include <sys/stat.h>

#include <array>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace bfs = brovand_common::fs;

// The packaged dashboard first, then the copy a developer deployed by hand.
constexpr std::array<std::string_view, 2> DASHBOARD_ENTRY_PATHS = {
    "/usr/share/brovaos-dashboard/index.html",
    "/root/web/static/index.html",
};
constexpr std::string_view INSTALL_INTENT_PATH = "/data/brova/install_intent.json";
constexpr std::string_view RELEASE_KEY_PATH = "/etc/brovaos/release_ed25519.pub";
constexpr std::string_view UPLOAD_ENDPOINT = "/api/system/upgrade";
constexpr std::string_view TOOLBOX_COMMAND = "brova install <ip> -f brovaos-sysupgrade.tar";

// Whole seconds since the epoch; none when unreadable or before 1970.
std::optional<std::uint64_t> modified_unix_s(const bfs::Root& root, std::string_view path) {
    struct stat st {};
    if (::stat(root.resolve(path).c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// A string member, or the default when missing or of another type.
ordered_json text_or(const json& doc, const char* key, ordered_json fallback) {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// The file's schema version: a non-negative integer modulo 256, else 1.
std::uint64_t schema_version_of(const json& doc) {
    const auto it = doc.find("schema_version");
    if (it == doc.end() || !it->is_number_integer()) return 1;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() % 256;
    const std::int64_t value = it->get<std::int64_t>();
    return value < 0 ? 1 : static_cast<std::uint64_t>(value) % 256;
}

}  // namespace

json dashboard_health_json(std::uint64_t pid, std::uint64_t api_started_ms, std::uint64_t now_ms) {
    const std::uint64_t uptime_s =
        api_started_ms == 0 || now_ms <= api_started_ms ? 0 : (now_ms - api_started_ms) / 1000;
    json o = json::object();
    o["alive"] = true;
    o["api_bound"] = true;
    o["brovand_status"] = "alive";
    o["pid"] = pid;
    o["source"] = "brovand";
    o["uptime_s"] = uptime_s;
    o["version"] = DASHBOARD_DAEMON_VERSION;
    return o;
}

json dashboard_version_json(const bfs::Root& root) {
    for (const std::string_view path : DASHBOARD_ENTRY_PATHS) {
        const brovand_common::Result<std::vector<std::uint8_t>> bytes = bfs::read_bytes(root, path);
        if (!bytes) continue;
        const brovand_common::Sha256Digest digest = brovand_common::sha256(std::span<const std::uint8_t>(*bytes));
        const std::optional<std::uint64_t> built_at = modified_unix_s(root, path);
        json o = json::object();
        o["built_at"] = built_at ? json(*built_at) : json(nullptr);
        o["path"] = path;
        o["sha256"] = brovand_stratum::hex::encode(digest);
        o["size_bytes"] = bytes->size();
        o["version"] = DASHBOARD_DAEMON_VERSION;
        return o;
    }
    json o = json::object();
    o["built_at"] = nullptr;
    o["path"] = nullptr;
    o["sha256"] = nullptr;
    o["size_bytes"] = 0;
    o["version"] = "missing";
    return o;
}

ordered_json install_intent_json(const bfs::Root& root) {
    const brovand_common::Result<std::string> text = bfs::read_to_string(root, INSTALL_INTENT_PATH);
    if (!text) return nullptr;
    auto parsed = brovand_common::json::parse_value(*text);
    if (!parsed) return nullptr;
    // A document that is not an object reads as one with no members.
    const json doc = parsed->is_object() ? std::move(*parsed) : json::object();

    ordered_json o = ordered_json::object();
    o["schemaVersion"] = schema_version_of(doc);
    o["installer"] = text_or(doc, "installer", "brova-toolbox");
    o["installOrigin"] = text_or(doc, "install_origin", "unknown");
    o["bootstrapTransport"] = text_or(doc, "bootstrap_transport", "unknown");
    o["installMethod"] = text_or(doc, "install_method", "unknown");
    o["hardeningProfile"] = text_or(doc, "hardening_profile", "standard");
    o["targetIp"] = text_or(doc, "target_ip", nullptr);
    o["model"] = text_or(doc, "model", nullptr);
    o["hostname"] = text_or(doc, "hostname", nullptr);
    o["mac"] = text_or(doc, "mac", nullptr);
    o["hwid"] = text_or(doc, "hwid", nullptr);
    o["packageVersion"] = text_or(doc, "package_version", nullptr);
    o["packageModel"] = text_or(doc, "package_model", nullptr);
    o["boardTarget"] = text_or(doc, "board_target", nullptr);
    o["packageType"] = text_or(doc, "package_type", nullptr);
    o["createdAt"] = text_or(doc, "created_at", "");
    return o;
}

ordered_json update_metadata_json(std::string_view current_version,
                                  const brovand_api_types::hardware_info::HardwareInfo& hardware,
                                  const bfs::Root& root) {
    const std::string board_target = platform_family_id(hardware.control_board);
    const bool zynq = board_target.starts_with("antminer-zynq-");
    const ordered_json upload = zynq ? ordered_json(UPLOAD_ENDPOINT) : ordered_json(nullptr);
    const brovand_common::Result<bfs::Metadata> key = bfs::metadata(root, RELEASE_KEY_PATH);
    const bool signature = key && key->type == bfs::FileType::File;

    ordered_json toolbox = ordered_json::object();
    toolbox["installCommand"] = TOOLBOX_COMMAND;
    toolbox["updateCommand"] = TOOLBOX_COMMAND;
    toolbox["uploadEndpoint"] = upload;
    toolbox["boardTargetHeader"] = nullptr;
    toolbox["deviceModelHeader"] = nullptr;
    toolbox["requiresInactiveSlot"] = zynq;

    ordered_json o = ordered_json::object();
    o["schema"] = 1;
    o["product"] = "BROVA_OS";
    o["family"] = "antminer";
    o["deviceModel"] = swarm_model_text(hardware.chip_type);
    o["boardTarget"] = board_target;
    o["currentVersion"] = current_version;
    o["packageType"] = zynq ? "sysupgrade" : "unsupported";
    o["uploadEndpoint"] = upload;
    o["boardTargetHeader"] = nullptr;
    o["deviceModelHeader"] = nullptr;
    o["inactiveSlotSupported"] = zynq;
    o["signatureCapable"] = signature;
    o["signatureRequired"] = signature;
    o["allowUnsigned"] = false;
    o["keyId"] = nullptr;
    o["installIntent"] = install_intent_json(root);
    o["toolbox"] = std::move(toolbox);
    return o;
}

}  // namespace brovand_api::rest
