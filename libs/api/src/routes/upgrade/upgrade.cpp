#include <brovand_api/routes/upgrade/upgrade.hpp>

#include "ascii_case.hpp"
#include "routes/setup/answers.hpp"

#include <brovand_api/capability.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/http/multipart_stream.hpp>
#include <brovand_api/identity.hpp>
#include <brovand_api/ota_signature.hpp>
#include <brovand_api/router/host_utils.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_types/version.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/uuid.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

namespace blog = brovand_common::log;
namespace process = brovand_common::process;
namespace version = brovand_api_types::version;
using brovand_common::runtime::run_blocking;
using brovand_common::runtime::Task;

constexpr std::string_view TARGET = "brovand_api::rest::late";
constexpr std::string_view GATE_OPERATION = "/api/system/upgrade";
constexpr std::string_view DEFAULT_NAME = "brovaos-sysupgrade.tar";
constexpr std::size_t FIELD_LIMIT = 64 * 1024;
constexpr std::chrono::seconds FLASH_DELAY{2};

constexpr std::string_view NOT_PRIVATE = "staging root is not a private directory";
constexpr std::string_view BOTH_GIVEN = "Choose either a new upload or a previously staged package, not both";

std::string os_text(const std::error_code& ec) { return brovand_common::os_error_text(ec.value()); }

Task<void> record(std::shared_ptr<AppState> state, std::string actor, std::string message) {
    brovand_api_types::audit_log::AuditEvent event =
        brovand_api_types::audit_log::Free{.category = "firmware_update", .message = std::move(message)};
    Task<void> write = routes::audit_log::record_audit_event(std::move(state), std::move(actor), std::move(event));
    co_await std::move(write);
}

// The staging root exists as a directory that only the daemon's user can
// write: whoever else could write it could swap the package between its
// verification and the flash. A missing root is created 0700; an existing
// one must be a real directory (not a link) owned by us without group or
// other write.
std::expected<void, std::string> ensure_private_staging_root(const brovand_common::fs::Root& root) {
    const std::filesystem::path real = root.resolve(UPGRADE_STAGING_ROOT);
    std::error_code ec;
    std::filesystem::create_directories(real.parent_path(), ec);
    if (ec) return std::unexpected(os_text(ec));
    if (::mkdir(real.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(brovand_common::os_error_text(errno));
    struct stat st {};
    if (::lstat(real.c_str(), &st) != 0) return std::unexpected(brovand_common::os_error_text(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        return std::unexpected(std::string(NOT_PRIVATE));
    }
    return {};
}

std::string rollback_debug(const version::VersionGateDecision& verdict) {
    struct {
        std::string operator()(const version::AllowForward&) const { return "AllowForward"; }
        std::string operator()(const version::AllowReinstall&) const { return "AllowReinstall"; }
        std::string operator()(const version::AllowDowngrade& v) const {
            return fmt::format("AllowDowngrade {{ reason: \"{}\" }}", v.reason);
        }
        std::string operator()(const version::DenyOlderVersion& v) const {
            return fmt::format("DenyOlderVersion {{ candidate: \"{}\", current: \"{}\" }}", v.candidate, v.current);
        }
        std::string operator()(const version::DenyMalformedVersion& v) const {
            return fmt::format("DenyMalformedVersion {{ problem: \"{}\" }}", v.problem);
        }
    } visitor;
    return std::visit(visitor, verdict);
}

// A stock firmware archive: gzip content, or a ".bmu" name.
bool is_stock_archive(const brovand_common::fs::Root& root, std::string_view path) {
    if (ascii_case::to_lower(path).ends_with(".bmu")) return true;
    const std::string real = root.resolve(path).string();
    brovand_common::fs::Fd fd(brovand_common::fs::open_fd(real.c_str(), O_RDONLY));
    if (!fd.ok()) return false;
    unsigned char magic[2] = {0, 0};
    std::size_t got = 0;
    while (got < 2) {
        const ssize_t n = ::read(fd.get(), magic + got, 2 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}

// "sysupgrade" with `args` and the package, awaited on the blocking pool.
Task<process::RunResult> run_sysupgrade(std::shared_ptr<AppState> state, std::string flag, std::string path) {
    process::Command command;
    command.program = "sysupgrade";
    command.args = {std::move(flag), state->root.resolve(path).string()};
    std::shared_ptr<process::CommandRunner> runner = state->runner;
    if (!runner) {
        co_return std::unexpected(process::CommandError{process::CommandErrorKind::SpawnFailed, ENOENT,
                                                        "no command runner on this target"});
    }
    auto job = [runner, command] { return runner->run(command); };
    auto joined = co_await run_blocking(std::move(job));
    if (!joined) {
        co_return std::unexpected(
            process::CommandError{process::CommandErrorKind::Io, 0, joined.error().to_error().display_chain()});
    }
    co_return std::move(*joined);
}

// ---- the upload half ----------------------------------------------------------

// The fresh upload's file and its own directory; the staging root stays.
void remove_staged_upload(const brovand_common::fs::Root& root, const std::string& path) {
    const std::string real = root.resolve(path).string();
    (void)::unlink(real.c_str());
    (void)::rmdir(std::filesystem::path(real).parent_path().c_str());
}

// Removes the upload it names, if any, unless kept. A request ended by its
// connection's deadline or by the daemon's stop is cancelled: its next await
// throws, so no cleanup written after an await runs, and the staging area is
// RAM on a unit.
class UploadRemoval {
public:
    UploadRemoval(brovand_common::fs::Root root, std::shared_ptr<std::optional<std::string>> path)
        : m_root(std::move(root)), m_path(std::move(path)) {}
    UploadRemoval(const UploadRemoval&) = delete;
    UploadRemoval& operator=(const UploadRemoval&) = delete;
    ~UploadRemoval() {
        if (m_path && *m_path) remove_staged_upload(m_root, **m_path);
    }
    void keep() { m_path.reset(); }

private:
    brovand_common::fs::Root m_root;
    std::shared_ptr<std::optional<std::string>> m_path;
};

struct Received {
    std::string path;
    std::string name;
    std::uint64_t bytes = 0;
};

// Writes the part to a fresh UUID directory, piece by piece, cutting it off
// at the first piece that crosses the limit.
Task<std::expected<Received, http::Response>> stage_upload(http::MultipartStream* form, std::string name,
                                                           std::shared_ptr<AppState> state) {
    const std::string dir = fmt::format("{}/{}", UPGRADE_STAGING_ROOT, brovand_common::Uuid::new_v4().hyphenated());
    const std::string path = dir + "/" + name;
    const std::string real_dir = state->root.resolve(dir).string();
    const std::string real = state->root.resolve(path).string();
    auto create = [real_dir, real]() -> std::expected<int, std::pair<bool, int>> {
        if (::mkdir(real_dir.c_str(), 0700) != 0) return std::unexpected(std::pair(true, errno));
        const int fd = brovand_common::fs::open_fd(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd < 0) return std::unexpected(std::pair(false, errno));
        return fd;
    };
    UploadRemoval removal(state->root, std::make_shared<std::optional<std::string>>(path));
    auto created = co_await run_blocking(std::move(create));
    if (!created) co_return std::unexpected(answers::join_failure(created.error()));
    if (!*created) {
        const auto [in_dir, err] = created->error();
        co_return std::unexpected(upgrade_error_json(
            500, fmt::format("{}: {}", in_dir ? "Failed to create upload staging directory" : "Failed to create staged package",
                             brovand_common::os_error_text(err))));
    }
    auto fd = std::make_shared<brovand_common::fs::Fd>(**created);
    auto discard = [fd, root = state->root, path]() {
        (void)fd->close_now();
        remove_staged_upload(root, path);
    };
    std::uint64_t count = 0;
    for (;;) {
        brovand_common::Result<std::string> piece = co_await form->next_chunk();
        if (!piece) {
            (void)co_await run_blocking(discard);
            co_return std::unexpected(upgrade_bad_request("Failed while reading upload stream: " + piece.error().display_chain()));
        }
        if (piece->empty()) break;
        const std::uint64_t len = piece->size();
        count = count > UINT64_MAX - len ? UINT64_MAX : count + len;
        if (count > UPGRADE_UPLOAD_LIMIT) {
            (void)co_await run_blocking(discard);
            co_return std::unexpected(upgrade_error_json(
                413, fmt::format("Package exceeds {} MiB upload limit", UPGRADE_UPLOAD_LIMIT / (1024 * 1024))));
        }
        auto data = std::make_shared<std::string>(std::move(*piece));
        auto write = [fd, data] { return brovand_common::fs::write_all(fd->get(), *data); };
        auto written = co_await run_blocking(std::move(write));
        const int err = written ? *written : EIO;
        if (err != 0) {
            (void)co_await run_blocking(discard);
            co_return std::unexpected(
                upgrade_error_json(500, "Failed to stage uploaded package: " + brovand_common::os_error_text(err)));
        }
    }
    auto flush = [fd]() -> int {
        if (::fsync(fd->get()) != 0) return errno;
        return fd->close_now();
    };
    auto flushed = co_await run_blocking(std::move(flush));
    const int err = flushed ? *flushed : EIO;
    if (err != 0) {
        co_return std::unexpected(
            upgrade_error_json(500, "Failed to flush staged package to disk: " + brovand_common::os_error_text(err)));
    }
    removal.keep();
    co_return Received{path, std::move(name), count};
}

// A previously staged package: it must resolve inside the staging area to a
// package file.
std::expected<UpgradePackage, http::Response> reuse_staged(const brovand_common::fs::Root& root,
                                                           const std::string& staged_path, bool apply) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::canonical(root.base(), ec);
    if (ec) return std::unexpected(upgrade_bad_request("Upgrade staging directory is unavailable on this target"));
    const std::filesystem::path staging = std::filesystem::canonical(root.resolve(UPGRADE_STAGING_ROOT), ec);
    if (ec) return std::unexpected(upgrade_bad_request("Upgrade staging directory is unavailable on this target"));
    const std::filesystem::path package = std::filesystem::canonical(root.resolve(staged_path), ec);
    if (ec) return std::unexpected(upgrade_bad_request("Previously staged package is missing or inaccessible"));
    auto within = [](const std::filesystem::path& inner, const std::filesystem::path& outer) {
        auto i = inner.begin();
        for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
            if (i == inner.end() || *i != *o) return false;
        }
        return true;
    };
    if (!within(package, staging) || !within(package, base)) {
        return std::unexpected(upgrade_bad_request("Refusing to use a package outside the browser update staging area"));
    }
    if (!std::filesystem::is_regular_file(package, ec) || ec) {
        return std::unexpected(upgrade_bad_request("Previously staged package is not a regular file"));
    }
    const std::string name = package.filename().string();
    if (name.empty() || !brovand_common::text::is_valid_utf8(name) || !is_accepted_package_name(name)) {
        return std::unexpected(upgrade_bad_request(
            "Only sysupgrade .tar packages or stock Bitmain firmware archives (.tar.gz, .tgz, .bmu) can be reused"));
    }
    // Back to the logical path the rest of the daemon uses.
    std::string logical = "/" + package.lexically_relative(base).generic_string();
    if (logical == "/.") logical = "/";
    return UpgradePackage{.path = std::move(logical), .file_name = name, .bytes_written = std::nullopt, .reused = true,
                          .apply = apply};
}

}  // namespace

http::Response upgrade_error_json(std::uint16_t status, std::string_view text) {
    return answers::status_error(status, text);
}

http::Response upgrade_bad_request(std::string_view text) { return upgrade_error_json(400, text); }

std::string sanitize_upload_name(std::string_view file_name) {
    std::string_view last;
    bool found = false;
    std::size_t start = 0;
    while (start <= file_name.size()) {
        const std::size_t slash = file_name.find('/', start);
        const std::string_view part =
            file_name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!part.empty() && part != ".") {
            last = part;
            found = true;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (!found || last == ".." || !brovand_common::text::is_valid_utf8(last)) return std::string(DEFAULT_NAME);
    std::string out;
    for (std::size_t i = 0; i < last.size();) {
        const auto c = static_cast<unsigned char>(last[i]);
        if (c < 0x80) {
            const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                              c == '.' || c == '_';
            out.push_back(keep ? static_cast<char>(c) : '_');
            ++i;
            continue;
        }
        // One "_" for the whole multi-byte character.
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        out.push_back('_');
        i += len;
    }
    return out;
}

bool is_accepted_package_name(std::string_view name) {
    const std::string l = ascii_case::to_lower(name);
    return l.ends_with(".tar") || l.ends_with(".tar.gz") || l.ends_with(".tgz") || l.ends_with(".bmu");
}

bool parse_apply_flag(std::string_view text) {
    const std::string l = ascii_case::to_lower(brovand_common::text::trim(text));
    return l == "1" || l == "on" || l == "yes" || l == "true";
}

namespace {

Task<http::Response> upgrade_from_form(http::Request request, std::shared_ptr<AppState> state,
                                       std::shared_ptr<std::optional<std::string>> fresh_upload);

}  // namespace

// A package uploaded by this request and then refused is deleted at once:
// the staging area is RAM on a unit, and nothing refers to it again. A
// package that passed (or a stock archive staged for restore) stays.
Task<http::Response> system_upgrade(http::Request request, std::shared_ptr<AppState> state) {
    auto fresh_upload = std::make_shared<std::optional<std::string>>();
    UploadRemoval removal(state->root, fresh_upload);
    Task<http::Response> answered = upgrade_from_form(std::move(request), state, fresh_upload);
    http::Response response = co_await std::move(answered);
    if (*fresh_upload && response.status != 200) {
        auto remove = [root = state->root, path = **fresh_upload] { remove_staged_upload(root, path); };
        (void)co_await run_blocking(std::move(remove));
    }
    removal.keep();
    co_return response;
}

namespace {

Task<http::Response> upgrade_from_form(http::Request request, std::shared_ptr<AppState> state,
                                       std::shared_ptr<std::optional<std::string>> fresh_upload) {
    std::expected<http::MultipartStream, http::Response> opened = http::MultipartStream::open(request);
    if (!opened) co_return std::move(opened.error());
    http::MultipartStream form = std::move(*opened);

    if (auto refusal = check_capability(resolve_hardware_identity(*state), Capability::FlashOta, GATE_OPERATION)) {
        auto [status, body] = capability_error_response(*refusal);
        co_return http::Response::json(status, body.dump());
    }

    brovand_common::fs::Root root = state->root;
    auto prepare = [root] { return ensure_private_staging_root(root); };
    auto prepared = co_await run_blocking(std::move(prepare));
    if (!prepared) co_return answers::join_failure(prepared.error());
    if (!*prepared) co_return upgrade_error_json(500, "Failed to create staging directory: " + prepared->error());

    std::optional<Received> received;
    std::optional<std::string> staged_path;
    bool apply = false;
    for (;;) {
        brovand_common::Result<std::optional<http::FormPartHead>> part = co_await form.next_part();
        if (!part) co_return upgrade_bad_request("Failed to read multipart upload: " + part.error().display_chain());
        if (!*part) break;
        const http::FormPartHead& head = **part;
        if (head.filename) {
            if (staged_path) co_return upgrade_bad_request(BOTH_GIVEN);
            if (received) co_return upgrade_bad_request("Upload exactly one signed sysupgrade package per request");
            std::string name = sanitize_upload_name(*head.filename);
            if (!is_accepted_package_name(name)) {
                co_return upgrade_bad_request(
                    "Only sysupgrade packages (.tar) or stock Bitmain firmware archives (.tar.gz, .tgz, .bmu) are "
                    "accepted by the browser updater");
            }
            auto staged = co_await stage_upload(&form, std::move(name), state);
            if (!staged) co_return std::move(staged.error());
            *fresh_upload = staged->path;
            received = std::move(*staged);
        } else if (head.name == "staged_path") {
            brovand_common::Result<std::string> text = co_await form.read_text(FIELD_LIMIT);
            if (!text) co_return upgrade_bad_request("Failed to read staged package path: " + text.error().display_chain());
            const std::string_view trimmed = brovand_common::text::trim(*text);
            if (trimmed.empty()) continue;
            if (received) co_return upgrade_bad_request(BOTH_GIVEN);
            staged_path = std::string(trimmed);
        } else if (head.name == "apply") {
            brovand_common::Result<std::string> text = co_await form.read_text(FIELD_LIMIT);
            if (!text) co_return upgrade_bad_request("Failed to read apply flag: " + text.error().display_chain());
            apply = parse_apply_flag(*text);
        }
    }

    UpgradePackage package;
    if (received) {
        if (received->bytes == 0) co_return upgrade_bad_request("Uploaded package is empty");
        package = UpgradePackage{.path = received->path, .file_name = received->name,
                                 .bytes_written = received->bytes, .reused = false, .apply = apply};
    } else if (staged_path) {
        auto check = [root, path = *staged_path, apply] { return reuse_staged(root, path, apply); };
        auto checked = co_await run_blocking(std::move(check));
        if (!checked) co_return answers::join_failure(checked.error());
        if (!*checked) co_return std::move(checked->error());
        package = std::move(**checked);
    } else {
        co_return upgrade_bad_request("Upload a firmware package or provide a previously staged package path");
    }
    Task<http::Response> validation = validate_and_schedule_upgrade(std::move(package), state);
    co_return co_await std::move(validation);
}

}  // namespace

Task<http::Response> validate_and_schedule_upgrade(UpgradePackage package, std::shared_ptr<AppState> state) {
    const std::string path = package.path;
    brovand_common::fs::Root root = state->root;
    const std::string reused_text = package.reused ? "true" : "false";

    auto sniff = [root, path] { return is_stock_archive(root, path); };
    auto stock = co_await run_blocking(std::move(sniff));
    if (!stock) co_return answers::join_failure(stock.error());
    if (*stock) {
        BROVAND_INFO(TARGET,
                     "Browser upload staged stock Bitmain firmware shape — skipping BROVA_OS Ed25519 verification + "
                     "sysupgrade --test (caller should hand staged_path to /api/system/restore-to-stock)",
                     blog::text("staged_path", path));
        {
            Task<void> audited = record(state, "operator", "stock Bitmain firmware staged for restore-to-stock: path=" + path);
            co_await std::move(audited);
        }
        nlohmann::json body;
        body["next_step"] = "POST /api/system/restore-to-stock with stock_firmware_staged_path = staged_path";
        body["shape"] = "stock_bitmain";
        body["staged_path"] = path;
        body["status"] = "staged";
        body["uploaded_name"] = package.file_name ? nlohmann::json(*package.file_name) : nlohmann::json(nullptr);
        body["warning"] =
            "This is a stock Bitmain firmware archive, NOT a signed BROVA_OS sysupgrade. It cannot be installed via the "
            "legacy sysupgrade flow. Use Restore-to-Stock instead.";
        co_return answers::json(200, body);
    }

    std::shared_ptr<brovand_common::clock::Clock> clock = state->clock;
    auto verify = [root, path, clock] {
        const ota_signature::VerifyContext context{.root = root, .clock = clock.get()};
        return ota_signature::verify_bundle(context, path, ota_signature::PINNED_RELEASE_KEY_PATH);
    };
    auto verified = co_await run_blocking(std::move(verify));
    if (!verified) co_return answers::join_failure(verified.error());
    if (!*verified) {
        BROVAND_WARN(TARGET, "Browser sysupgrade built-in signature validation failed before sysupgrade --test",
                     blog::text("staged_path", path), blog::text("verifier_error", verified->error()));
        co_return upgrade_bad_request("Package signature verification failed: " + verified->error());
    }
    BROVAND_INFO(TARGET, "Browser sysupgrade built-in signature validation succeeded before sysupgrade --test",
                 blog::text("staged_path", path));

    auto read_version = [root, path] { return ota_signature::read_bundle_manifest_version(root, path); };
    auto declared = co_await run_blocking(std::move(read_version));
    if (!declared) co_return answers::join_failure(declared.error());
    if (!*declared) {
        BROVAND_WARN(TARGET, "OTA rollback protection could not read the manifest version",
                     blog::text("staged_path", path), blog::text("error", declared->error()));
        co_return upgrade_bad_request("Rollback protection check failed: " + declared->error());
    }
    if (!**declared) {
        BROVAND_WARN(TARGET, "OTA bundle MANIFEST.json has no version field — refusing (rollback floor cannot be evaluated)",
                     blog::text("staged_path", path));
        {
            Task<void> audited = record(state, "operator", "OTA rollback protection refused a signed bundle with no MANIFEST version field");
            co_await std::move(audited);
        }
        co_return upgrade_bad_request(
            "Refusing sysupgrade: the signed package MANIFEST.json has no `version` field, so BROVA_OS cannot verify it "
            "is not a downgrade (rollback protection is fail-closed). Repackage with a version via "
            "package_sysupgrade.sh.");
    }
    const std::string candidate = ***declared;
    const version::VersionGateDecision verdict = version::check_candidate_version(candidate);
    const std::string verdict_text = rollback_debug(verdict);
    const bool allowed = std::holds_alternative<version::AllowForward>(verdict) ||
                         std::holds_alternative<version::AllowReinstall>(verdict) ||
                         std::holds_alternative<version::AllowDowngrade>(verdict);
    if (!allowed) {
        BROVAND_WARN(TARGET, "OTA rollback protection DENIED the sysupgrade on the write path",
                     blog::text("staged_path", path), blog::text("candidate_version", candidate),
                     blog::text("current_version", version::CURRENT_VERSION), blog::text("verdict", verdict_text));
        std::string refusal;
        if (const auto* older = std::get_if<version::DenyOlderVersion>(&verdict)) {
            refusal = fmt::format(
                "Downgrade refused: package version {} is older than the running firmware version {}. BROVA_OS denies "
                "firmware downgrades by default.",
                older->candidate, older->current);
        } else {
            refusal = fmt::format("Refusing sysupgrade: unparseable firmware version ({}).",
                                  std::get<version::DenyMalformedVersion>(verdict).problem);
        }
        {
            Task<void> audited = record(state, "operator",
                        fmt::format("OTA rollback protection denied sysupgrade: candidate={} current={}", candidate,
                                    version::CURRENT_VERSION));
            co_await std::move(audited);
        }
        co_return upgrade_bad_request(refusal);
    }
    BROVAND_INFO(TARGET, "OTA rollback protection ALLOWED the sysupgrade", blog::text("staged_path", path),
                 blog::text("candidate_version", candidate), blog::text("current_version", version::CURRENT_VERSION),
                 blog::text("verdict", verdict_text));

    Task<process::RunResult> test_run = run_sysupgrade(state, "--test", path);
    process::RunResult tested = co_await std::move(test_run);
    if (!tested) co_return upgrade_error_json(503, "sysupgrade verifier is unavailable on this target: " + tested.error().message);
    const std::string tool_text = sysupgrade_output_text(tested->out, tested->err);
    if (!tested->status.success()) {
        BROVAND_WARN(TARGET, "Browser sysupgrade validation failed", blog::text("staged_path", path),
                     blog::text("verifier_output", tool_text));
        // The tool quotes the package's own bytes: the answer takes a
        // printable excerpt, the log keeps the whole text.
        co_return upgrade_bad_request("Package verification failed: " +
                                      brovand_common::text::printable_excerpt(tool_text, 512));
    }
    BROVAND_INFO(TARGET, "Browser sysupgrade validation succeeded", blog::text("staged_path", path),
                 blog::text("reused_staged_path", reused_text), blog::text("verifier_output", tool_text));
    {
            Task<void> audited = record(state, "operator",
                    fmt::format("BROVA_OS sysupgrade staged and validated: path={}; reused_staged_path={}", path,
                                reused_text));
            co_await std::move(audited);
        }

    if (package.apply) {
        // A stopping daemon starts no flash: the system's reboot or power-off
        // that stops it would race the write of the inactive slot.
        if (state->shutdown.is_cancelled()) {
            BROVAND_WARN(TARGET, "Validated sysupgrade not scheduled: the daemon is stopping",
                         blog::text("staged_path", path));
            co_return upgrade_error_json(409, std::string(FLASH_REFUSED_STOPPING));
        }
        // One writer of the inactive slot at a time: a second apply while a
        // flash waits or runs is refused before anything is recorded.
        std::optional<FlashHold> hold = process_flash_guard().try_hold();
        if (!hold) {
            switch (process_flash_guard().holder()) {
                case FlashHolder::Restart: co_return upgrade_error_json(409, std::string(FLASH_REFUSED_RESTARTING));
                case FlashHolder::Restore: co_return upgrade_error_json(409, std::string(FLASH_REFUSED_RESTORING));
                case FlashHolder::None:
                case FlashHolder::Flash: break;
            }
            co_return upgrade_error_json(
                409, "A validated sysupgrade is already scheduled or running; wait for it to finish.");
        }
        if (!state->background_tasks) {
            co_return upgrade_error_json(503, "sysupgrade cannot be scheduled: no background task scope on this target");
        }
        {
            Task<void> audited = record(state, "operator", "BROVA_OS sysupgrade scheduled: path=" + path);
            co_await std::move(audited);
        }
        state->background_tasks->spawn(browser_sysupgrade_task(path, state, std::move(*hold)));
    }

    std::string message;
    if (!package.apply) {
        message = package.reused ? "Previously staged package signature and target preflight passed. Schedule flashing "
                                   "explicitly to write the inactive slot."
                                 : "Package signature and target preflight passed; package is staged under /tmp. "
                                   "Schedule flashing explicitly to write the inactive slot.";
    } else {
        message = package.reused
                      ? "Previously staged package signature and target preflight passed; inactive-slot sysupgrade has "
                        "been scheduled. The miner may reboot after flashing completes."
                      : "Package signature and target preflight passed; inactive-slot sysupgrade has been scheduled. "
                        "The miner may reboot after flashing completes.";
    }
    nlohmann::json body;
    body["bytes_written"] = package.bytes_written ? nlohmann::json(*package.bytes_written) : nlohmann::json(nullptr);
    body["filename"] = package.file_name ? nlohmann::json(*package.file_name) : nlohmann::json(nullptr);
    body["message"] = message;
    body["reused_staged_path"] = package.reused;
    body["staged_path"] = path;
    body["status"] = "ok";
    body["update_started"] = package.apply;
    body["validation_only"] = !package.apply;
    co_return answers::json(200, body);
}

Task<void> browser_sysupgrade_task(std::string path, std::shared_ptr<AppState> state, FlashHold hold) {
    FlashHold held = std::move(hold);
    std::shared_ptr<brovand_common::clock::Clock> clock =
        state->clock ? state->clock : std::make_shared<brovand_common::clock::RealClock>();
    auto waited = co_await brovand_common::runtime::select(state->shutdown.cancelled(), clock->sleep(FLASH_DELAY));
    if (waited.index() == 0 || state->shutdown.is_cancelled()) {
        BROVAND_WARN(TARGET, "Validated sysupgrade not started: the daemon began to stop before the flash",
                     blog::text("upgrade_path", path));
        Task<void> audited = record(state, "system",
                                    "BROVA_OS sysupgrade NOT started (daemon stopping; no flash performed): path=" + path);
        co_await std::move(audited);
        co_return;
    }
    BROVAND_INFO(TARGET, "Launching validated sysupgrade from browser upload", blog::text("upgrade_path", path));
    Task<process::RunResult> run = run_sysupgrade(state, "-f", path);
    process::RunResult flashed = co_await std::move(run);
    if (!flashed) {
        BROVAND_ERROR(TARGET, "Failed to launch browser sysupgrade command", blog::text("upgrade_path", path),
                      blog::text("error", flashed.error().message));
        {
            Task<void> audited = record(state, "system",
                        fmt::format("BROVA_OS sysupgrade FAILED to launch (no flash performed): path={}: {}", path,
                                    flashed.error().message));
            co_await std::move(audited);
        }
        co_return;
    }
    const std::string output = sysupgrade_output_text(flashed->out, flashed->err);
    if (flashed->status.success()) {
        BROVAND_INFO(TARGET, "Browser sysupgrade command completed", blog::text("upgrade_path", path),
                     blog::text("sysupgrade_output", output));
        {
            Task<void> audited = record(state, "system",
                        fmt::format("BROVA_OS sysupgrade command completed (inactive slot written; reboot/boot-commit "
                                    "pending — not yet version/rollback proof): path={}",
                                    path));
            co_await std::move(audited);
        }
    } else {
        BROVAND_ERROR(TARGET, "Browser sysupgrade command failed after validation", blog::text("upgrade_path", path),
                      blog::text("sysupgrade_output", output));
        {
            Task<void> audited = record(state, "system",
                        fmt::format("BROVA_OS sysupgrade command FAILED after validation (inactive slot NOT confirmed "
                                    "written): path={}: {}",
                                    path, output));
            co_await std::move(audited);
        }
    }
}

http::RouteList upgrade_routes() {
    using http::Method;
    auto bind = [](std::string path) {
        return http::Binding{.method = Method::Post, .path = std::move(path), .handler = system_upgrade,
                             .body = http::BodyMode::streamed(UPGRADE_BODY_CAP)};
    };
    return {bind("/api/system/upgrade"), bind("/api/v1/firmware/update"), bind("/api/v1/system/upgrade")};
}

}  // namespace brovand_api::rest
