#include <brovand_api/routes/home/home.hpp>

#include <brovand_api/nullable_json.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/lossy_utf8.hpp>
#include <brovand_common/text.hpp>

#include "ascii_case.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>

namespace brovand_api::rest {

namespace {

using nullable_json::optional_or_null;

using brovand_common::text::lossy_utf8;

constexpr unsigned MAX_LEVEL = 3;
constexpr std::size_t MAX_FILES = 32;

bool is_tar(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    return ascii_case::equals_ignoring_case(name.substr(dot + 1), "tar");
}

}  // namespace

void collect_staging_files(const brovand_common::fs::Root& root, const std::string& dir, unsigned level,
                           std::vector<StagingFile>& out) {
    if (level >= MAX_LEVEL || out.size() >= MAX_FILES) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(root.resolve(dir), ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (out.size() >= MAX_FILES) return;
        const std::string name = it->path().filename().string();
        const std::string logical = dir + "/" + name;
        struct stat st {};
        // The entry itself: a link to a package is not a staged package.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            collect_staging_files(root, logical, level + 1, out);
        } else if (S_ISREG(st.st_mode)) {
            StagingFile f;
            if (st.st_mtim.tv_sec >= 0) {
                f.modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
            }
            f.size = static_cast<std::uint64_t>(st.st_size);
            f.path = lossy_utf8(logical);
            f.file_name = brovand_common::text::is_valid_utf8(name) ? name : std::string{};
            f.is_package = is_tar(f.file_name);
            out.push_back(std::move(f));
        }
    }
}

std::optional<std::string> read_boot_env(brovand_common::process::CommandRunner& runner, std::string_view name) {
    brovand_common::process::Command cmd;
    cmd.program = "fw_printenv";
    cmd.args = {"-n", std::string(name)};
    auto r = runner.run(cmd);
    if (!r || !r->status.success()) return std::nullopt;
    const std::string value(brovand_common::text::trim(lossy_utf8(r->out)));
    if (value.empty()) return std::nullopt;
    return value;
}

std::string upgrade_status_answer(const brovand_common::fs::Root& root, brovand_common::process::CommandRunner* runner) {
    std::vector<StagingFile> files;
    collect_staging_files(root, std::string(UPGRADE_STAGE_ROOT), 0, files);
    // Newest first; files without a time after all others, walk order kept.
    std::stable_sort(files.begin(), files.end(), [](const StagingFile& a, const StagingFile& b) {
        if (!a.modified_ms) return false;
        if (!b.modified_ms) return true;
        return *a.modified_ms > *b.modified_ms;
    });
    constexpr std::array<std::string_view, 6> VARS{"upgrade_stage", "bootcount",       "bootlimit",
                                                   "boot_slot",     "brova_boot_slot", "active_slot"};
    std::array<std::optional<std::string>, 6> env;
    for (std::size_t i = 0; i < VARS.size(); ++i) {
        if (runner != nullptr) env[i] = read_boot_env(*runner, VARS[i]);
    }
    const auto& [upgrade_stage, bootcount, bootlimit, boot_slot, brova_boot_slot, active_slot] = env;
    const bool present = brovand_common::fs::exists(root, UPGRADE_STAGE_ROOT);

    nlohmann::ordered_json packages = nlohmann::ordered_json::array();
    for (const StagingFile& f : files) {
        if (!f.is_package) continue;
        nlohmann::ordered_json p;
        p["filename"] = f.file_name;
        p["modified_ms"] = f.modified_ms ? nlohmann::ordered_json(*f.modified_ms) : nlohmann::ordered_json(nullptr);
        p["path"] = f.path;
        p["size_bytes"] = f.size;
        p["source"] = "browser_staging_dir";
        packages.push_back(std::move(p));
    }
    std::string_view state = "idle";
    if (upgrade_stage) {
        state = "pending_boot_commit";
    } else if (!packages.empty()) {
        state = "validated_or_staged";
    }
    nlohmann::ordered_json doc;
    const auto& shown_slot = boot_slot ? boot_slot : (brova_boot_slot ? brova_boot_slot : active_slot);
    doc["boot_slot"] = optional_or_null<nlohmann::ordered_json>(shown_slot);
    doc["bootcount"] = optional_or_null<nlohmann::ordered_json>(bootcount);
    doc["bootlimit"] = optional_or_null<nlohmann::ordered_json>(bootlimit);
    doc["limitations"] = {
        "This endpoint is read-only and does not validate, flash, reboot, or clear rollback state.",
        "If fw_printenv is unavailable, U-Boot environment fields are null rather than guessed.",
        "Validated package details are best-effort from the browser staging directory only."};
    doc["read_only"] = true;
    nlohmann::ordered_json sources;
    sources["boot_slot"] = "fw_printenv boot_slot|brova_boot_slot|active_slot";
    sources["bootcount"] = "fw_printenv bootcount";
    sources["bootlimit"] = "fw_printenv bootlimit";
    sources["staged_packages"] = std::string(UPGRADE_STAGE_ROOT);
    sources["upgrade_stage"] = "fw_printenv upgrade_stage";
    doc["sources"] = std::move(sources);
    doc["stage_root"] = std::string(UPGRADE_STAGE_ROOT);
    doc["stage_root_present"] = present;
    doc["staged_package_count"] = packages.size();
    doc["staged_packages"] = std::move(packages);
    doc["state"] = std::string(state);
    doc["status"] = "ok";
    doc["upgrade_stage"] = optional_or_null<nlohmann::ordered_json>(upgrade_stage);
    return brovand_common::json::to_string(doc);
}

}  // namespace brovand_api::rest
