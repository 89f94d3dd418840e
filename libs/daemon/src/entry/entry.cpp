#include <brovand/entry/entry.hpp>

#include <brovand_api/ota_signature.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <array>

namespace brovand::main {

namespace {

// The 17-series boards and two lab boards. Compared whole and case-sensitive:
// "am2-s17p" is a target of its own, not a prefix of the others.
constexpr std::array<std::string_view, 11> CONSTRAINED_BOARD_TARGETS = {
    "am1-s17",     "am2-s17",     "am2-t17",     "am2-s17p",
    "am2-s17pro",  "am2-s17plus", "am2-t17plus", "x17-s17e-dspic-planned",
    "x17-t17e-pic16-planned", "bcb100-s19-lab", "bcb100-s19jpro-lab",
};

}  // namespace

bool is_constrained_board_target(std::string_view target) {
    return std::find(CONSTRAINED_BOARD_TARGETS.begin(), CONSTRAINED_BOARD_TARGETS.end(), target) !=
           CONSTRAINED_BOARD_TARGETS.end();
}

brovand_common::runtime::RuntimeConfig runtime_settings(const brovand_common::fs::Root& root) {
    brovand_common::runtime::RuntimeConfig config;
    // A missing or unreadable marker is an ordinary unit: nothing to report.
    const brovand_common::Result<std::string> target = brovand_common::fs::read_to_string(root, BOARD_TARGET_PATH);
    if (target && is_constrained_board_target(brovand_common::text::trim(*target))) {
        config.worker_threads = CONSTRAINED_WORKER_THREADS;
        config.max_blocking_threads = CONSTRAINED_MAX_BLOCKING_THREADS;
    }
    return config;
}

int exit_status_of(const MainOutcome& outcome, std::string& stderr_text) {
    if (outcome) return *outcome;
    stderr_text += "Error: " + outcome.error().report() + "\n";
    return exit_status::FAILURE;
}

int cmd_verify_bundle(const brovand_common::fs::Root& root, const std::optional<std::string>& bundle_path,
                      std::string& out, std::string& err) {
    if (!bundle_path || bundle_path->empty() || bundle_path->starts_with("--")) {
        err +=
            "usage: brovand --verify-bundle <sysupgrade.tar|extracted-dir>\n"
            "  Verifies the bundle's ed25519 signature + MANIFEST against the compile-time-pinned\n"
            "  OTA key (and /etc/brovaos/release_ed25519.pub if present). Read-only; never flashes.\n";
        return exit_status::USAGE;
    }
    const bool pinned = brovand_common::fs::exists(root, PINNED_RELEASE_KEY_PATH);
    const brovand_api::ota_signature::VerifyContext context{.root = root};
    const auto verdict = brovand_api::ota_signature::verify_bundle(
        context, *bundle_path, pinned ? std::optional<std::string_view>(PINNED_RELEASE_KEY_PATH) : std::nullopt);
    if (!verdict) {
        err += "FAIL: sysupgrade bundle verification failed: " + verdict.error() + "\n";
        return exit_status::FAILURE;
    }
    out += "OK: sysupgrade bundle verified (ed25519 signature + MANIFEST): " + *bundle_path;
    if (pinned) out += " [pinned against /etc/brovaos/release_ed25519.pub]";
    out += "\n";
    return exit_status::SUCCESS;
}

}  // namespace brovand::main
