// The built daemon started under a temporary root: which configuration it
// reports on standard error, the recipe guard's refusal, and a clean stop on
// SIGTERM from the management-only state.
#include "daemon_process.hpp"

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_data.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using brovand_common::sim::TempRoot;
using brovand_e2e::Daemon;

// Each run that is expected to stay up waits for this text before terminate(), so SIGTERM arrives
// only once the daemon has reached its waiting state.
constexpr const char* WAITING = "Waiting for SIGTERM.";
constexpr const char* VALID = "[mining]\nenabled = false\n";
// The key is misspelt on purpose: the file exists and is readable, yet must be rejected. With the
// spelling corrected it would equal VALID and the invalid-primary case would test nothing.
constexpr const char* INVALID = "[mining]\nenabeld = false\n";

// The newline is kept, so "\nabc" gives "\n". Without any newline, npos + 1 wraps to 0 and the
// result is empty, which lets callers tell a blank first line from missing or unfinished output.
std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n') + 1);
}

TEST(E2eStartup, ConfigurationSourceLines) {
    // The form of first_stderr_line picks the check: empty expects a blank first line, text ending
    // in a newline must match the whole line, and other text only has to be its beginning.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;
        std::string first_stderr_line;  // empty: the banner comes first
        const char* config_path;        // the start event's field
    };
    // The invalid primary is paired with a valid fallback, so that case also proves the fallback
    // is not taken when the primary exists but cannot be parsed.
    const std::vector<Case> cases = {
        {"primary loads", {{"/data/unit.toml", VALID}}, "", "config_path=\"/data/unit.toml\""},
        {"primary present but invalid",
         {{"/data/unit.toml", INVALID}, {"/etc/brovand.toml", VALID}},
         "brovand: config at /data/unit.toml is PRESENT but INVALID (failed to parse config file: /data/unit.toml: ",
         "config_path=\"<management-only-default:invalid-primary>\""},
        {"primary absent, fallback used",
         {{"/etc/brovand.toml", VALID}},
         "brovand: config /data/unit.toml absent — using fallback /etc/brovand.toml\n",
         "config_path=\"/etc/brovand.toml\""},
        {"neither usable",
         {},
         "brovand: no usable config — /data/unit.toml absent and /etc/brovand.toml failed (failed to read config "
         "file: /etc/brovand.toml: No such file or directory (os error 2)) — entering MANAGEMENT-ONLY with safe "
         "defaults (mining disabled) instead of crashing\n",
         "config_path=\"<management-only-default:no-config>\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case keeps one case's files from serving as another's primary or
        // fallback.
        TempRoot root;
        for (const auto& [path, content] : c.files) root.write(path, content);
        Daemon daemon(root, {"--config", "/data/unit.toml"});
        ASSERT_TRUE(daemon.wait_for(WAITING)) << daemon.err() << daemon.out();
        daemon.terminate();
        EXPECT_EQ(daemon.finish(), 0) << daemon.err();
        if (c.first_stderr_line.empty()) {
            // Silent standard error would fail here, because first_line then returns an empty
            // string and not "\n".
            EXPECT_EQ(first_line(daemon.err()), "\n");
        } else if (c.first_stderr_line.ends_with("\n")) {
            EXPECT_EQ(first_line(daemon.err()), c.first_stderr_line);
        } else {
            EXPECT_TRUE(first_line(daemon.err()).starts_with(c.first_stderr_line)) << first_line(daemon.err());
            // The parser's report spans several lines; the sentence ends after it.
            EXPECT_NE(daemon.err().find(") — NOT reverting to the baked default; entering MANAGEMENT-ONLY with safe "
                                        "defaults (mining disabled)\n"),
                      std::string::npos);
        }
        EXPECT_NE(daemon.out().find(c.config_path), std::string::npos) << daemon.out();
        // The log keeps what standard error said of a configuration it could not use.
        const bool management_only = std::string_view(c.config_path).find("management-only") != std::string_view::npos;
        // Both sides are booleans, so the message must appear in the two management-only cases and
        // must be absent when the primary or the fallback loaded.
        EXPECT_EQ(daemon.out().find("configuration not usable — running management-only on safe defaults") !=
                      std::string::npos,
                  management_only)
            << daemon.out();
        // The built-in defaults came from no file: nothing to reload, and no
        // warning about a file named by a label.
        EXPECT_EQ(daemon.out().find("Failed to reload MQTT config"), std::string::npos) << daemon.out();
        EXPECT_NE(daemon.out().find("Received SIGTERM, initiating graceful shutdown"), std::string::npos);
        // Idle-first or management-only: either way the stop is clean.
        EXPECT_NE(daemon.out().find("stopped cleanly"), std::string::npos);
    }
}

TEST(E2eStartup, RecipeGuardRefusesWithStatus78) {
    TempRoot root;
    root.write("/data/brovand.toml", VALID);
    root.write("/etc/brovaos/platform", "zynq-bm3-am2\n");
    // Not an S19j Pro target, so the default mode runs and no API is started.
    root.write("/etc/brovaos/board_target", "am2-s19j-xil-25\n");
    Daemon refused(root, {}, {"BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE=1"});
    // No terminate() comes before this, so status 78 has to come from the daemon ending by itself.
    EXPECT_EQ(refused.finish(), 78);
    EXPECT_NE(refused.out().find("Wave-55a guard REFUSING to start: 1 forbidden env var(s)"), std::string::npos)
        << refused.out();

    // Same root and same forbidden variable as the refused run; only the bypass variable is added,
    // so it alone accounts for the different outcome.
    Daemon bypassed(root, {}, {"BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE=1", "BROVA_BYPASS_WAVE54_GUARD=1"});
    ASSERT_TRUE(bypassed.wait_for(WAITING)) << bypassed.err() << bypassed.out();
    bypassed.terminate();
    EXPECT_EQ(bypassed.finish(), 0);
    EXPECT_NE(bypassed.out().find("Wave-55a guard BYPASSED via BROVA_BYPASS_WAVE54_GUARD"), std::string::npos);
}

TEST(E2eStartup, SiliconProfilesLoadedAtStartup) {
    const std::string bundle =
        R"({"schema_version":1,"miner_model":"antminer_s19j_pro_a","hashboard":"BHB42601","chip":"bm1362",)"
        R"("source":{"vendor":"v","firmware_version":"1","extracted_from_sha256":"s","extraction_date":"d"},)"
        R"("source_class":"datasheet","presets":[{"step":1,"freq_mhz":500,"voltage_v":1.2,"source":"datasheet"}]})";
    // Returns the log line from the message onwards, so the counts and path must follow it on the
    // same line. A last line without a newline is still returned whole, since substr clamps the
    // length; a missing message gives an empty string, which fails the checks below.
    auto loaded_line = [](const std::string& out) {
        const std::size_t at = out.find("silicon-profile registry loaded from disk (REST /api/profiles/silicon/*)");
        if (at == std::string::npos) return std::string();
        return out.substr(at, out.find('\n', at) - at);
    };
    struct Case {
        const char* name;
        bool with_dir;
        const char* counts;
    };
    for (const Case& c : {Case{"one valid, one broken", true, "loaded=1 skipped=1"},
                          Case{"no profile directory", false, "loaded=0 skipped=0"}}) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        root.write("/data/brovand.toml", VALID);
        if (c.with_dir) {
            root.write("/etc/brovand/profiles.d/good.json", bundle);
            // A lone brace is not complete JSON. Placed in a subfolder, it is counted as skipped
            // only if the search descends below profiles.d.
            root.write("/etc/brovand/profiles.d/vendor/broken.json", "{");
        }
        Daemon daemon(root, {});
        ASSERT_TRUE(daemon.wait_for(WAITING)) << daemon.err() << daemon.out();
        daemon.terminate();
        EXPECT_EQ(daemon.finish(), 0) << daemon.err();
        const std::string line = loaded_line(daemon.out());
        EXPECT_NE(line.find(c.counts), std::string::npos) << daemon.out();
        // The folder must be named even in the case where it was not created.
        EXPECT_NE(line.find("/etc/brovand/profiles.d"), std::string::npos) << line;
    }
}

}  // namespace
