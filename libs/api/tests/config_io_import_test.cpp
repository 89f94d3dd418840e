#include <brovand_api/routes/config/io.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/config_table.hpp>

#include "config_io_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
namespace audit = brovand_api_types::audit_log;
using brovand_api::test::body_of;

constexpr const char* ALLOWED =
    "general, logging, pool, mining, power, thermal, api, network_block, donation, mqtt, watchdog, "
    "hash_on_disconnect, mode, heater, autotuner, autotune, led, sv2, job_declaration, webhook, psu, hashboard, "
    "stratum_proxy, bridge, home";

class ConfigImport : public brovand_api::test::ConfigIoFixture {
protected:
    ConfigImport() { grant_config_writes(); }

    brovand_api::http::Response import(std::string_view toml) {
        return post(rest::import_config, "/api/config/import", nlohmann::json{{"config_toml", toml}}.dump());
    }

    rest::TomlValue stored() const {
        auto doc = rest::parse_config_text(config_text());
        EXPECT_TRUE(doc) << config_text();
        return doc ? std::move(*doc) : rest::toml_table();
    }
};

const rest::TomlValue* at(const rest::TomlValue& table, const std::vector<std::string_view>& path) {
    const rest::TomlValue* v = &table;
    for (std::string_view key : path) {
        if (v == nullptr) return nullptr;
        v = rest::table_get(*v, key);
    }
    return v;
}

TEST_F(ConfigImport, RefusedUploadsWriteNothing) {
    const std::string original = "[pool]\nurl = \"stratum+tcp://pool.example:3333\"\nworker = \"w\"\n";
    write_config(original);
    struct Case {
        std::string toml;
        std::string error;  // prefix of the error text
    };
    const std::vector<Case> cases{
        {"[pool\n", "Invalid config TOML: TOML parse error at line 1"},
        {"schema_version = 1\n", std::string("Disallowed config sections: schema_version. Allowed: ") + ALLOWED},
        {"[Pool]\nx = 1\n[extra]\ny = 2\n[pool]\nurl = \"a\"\n",
         std::string("Disallowed config sections: Pool, extra. Allowed: ") + ALLOWED},
        {"[donation]\npercent = 9.5\n", "donation.percent (9.5) must be between 0.0 and 5.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        const auto response = import(c.toml);
        EXPECT_EQ(response.status, 400);
        const nlohmann::json body = body_of(response);
        EXPECT_TRUE(body["error"].get<std::string>().starts_with(c.error)) << body["error"];
        EXPECT_EQ(body["code"], "config_validation");
        EXPECT_EQ(body["suggestion"], "Check the submitted config fields and retry with supported values.");
        EXPECT_FALSE(body.contains("detail"));
    }
    EXPECT_EQ(config_text(), original);
    EXPECT_TRUE(audit_records().empty());

    // The version belongs in [general].
    EXPECT_EQ(import("[general]\nschema_version = 1\n").status, 200);
}

TEST_F(ConfigImport, MergesSectionsWholeAndAnswersTheLists) {
    write_config(R"(
[general]
hostname = "rig-1"

[mining]
enabled = true

[pool]
url = "stratum+tcp://pool.example:3333"
worker = "bc1qstored.rig"
)");
    const auto response = import("[pool]\nurl = \"stratum+tcp://other.example:4444\"\n\n[led]\nbrightness = 3\n");
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.body,
              R"({"applied_sections":["led","pool"],"message":"Configuration imported, value-validated, and merged )"
              R"(onto the current config (omitted sections preserved). Restart brovand to apply. NOTE: unknown/typo'd )"
              R"(NESTED keys are only fully checked at the next daemon start — if one is present the daemon parks in )"
              R"(management-only mode (mining disabled, config NOT lost) until corrected.","preserved_sections":)"
              R"(["general","mining"],"restart_required":true,"sections":["led","pool"],"status":"ok"})");

    const rest::TomlValue doc = stored();
    EXPECT_EQ(at(doc, {"pool", "url"})->text, "stratum+tcp://other.example:4444");
    EXPECT_EQ(at(doc, {"pool", "worker"}), nullptr) << "an uploaded section replaces the stored one whole";
    EXPECT_EQ(at(doc, {"general", "hostname"})->text, "rig-1");
    EXPECT_EQ(at(doc, {"general", "schema_version"})->integer, 1);
    EXPECT_TRUE(at(doc, {"mining", "enabled"})->boolean);

    const auto records = audit_records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].actor, "rest_dashboard");
    EXPECT_EQ(records[0].event,
              audit::AuditEvent(audit::Free{
                  "config_import", "Config imported and validated (2 sections applied, 2 preserved, restart required)"}));
}

TEST_F(ConfigImport, EmptyUploadAndUnreadableCurrentFile) {
    struct Case {
        const char* name;
        std::string current;
        std::string upload;
        std::vector<std::string> applied;
        std::vector<std::string> preserved;
    };
    const std::vector<Case> cases{
        {"empty upload rewrites with the stamp", "[mining]\nenabled = false\n", "", {}, {"general", "mining"}},
        {"unparsable current file counts as empty", "[mining\n", "[pool]\nurl = \"u\"\n", {"pool"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_config(c.current);
        const auto response = import(c.upload);
        ASSERT_EQ(response.status, 200) << response.body;
        const nlohmann::json body = body_of(response);
        // An unversioned current document is stamped when it is loaded, so
        // [general] shows up as preserved; a fresh one gains it from the merge.
        EXPECT_EQ(body["applied_sections"].get<std::vector<std::string>>(), c.applied);
        EXPECT_EQ(body["preserved_sections"].get<std::vector<std::string>>(), c.preserved);
        EXPECT_EQ(at(stored(), {"general", "schema_version"})->integer, 1);
    }
}

TEST_F(ConfigImport, PlaceholdersTakeTheStoredValueAtTheirOwnPathOnly) {
    write_config(R"(
[mqtt]
password = "mqtt-secret"
port = 1883

[pool]
password = "pool-secret"
api_key = 7
tags = ["a", "b"]

[[hashboard.slots]]
token = "slot-1"

[[hashboard.slots]]
token = "slot-2"

[[psu.units]]
secret = "psu-1"
)");
    const auto response = import(R"(
[mqtt]
password = "<redacted>"
port = 1884

[pool]
password = "<redacted>"
api_key = "<redacted>"
worker = "<redacted>"
tags = ["<redacted>", "b"]

[pool.failover1]
password = "<redacted>"
url = "stratum+tcp://f.example:3333"

[[hashboard.slots]]
token = "<redacted>"

[[hashboard.slots]]
token = "<redacted>"

[[psu.units]]
secret = "<redacted>"

[[psu.units]]
secret = "<redacted>"
label = "second"
)");
    ASSERT_EQ(response.status, 200) << response.body;
    const rest::TomlValue doc = stored();
    struct Case {
        std::vector<std::string_view> path;
        std::optional<std::string_view> text;  // none: the key is gone
    };
    const std::vector<Case> cases{
        {{"mqtt", "password"}, "mqtt-secret"},
        {{"pool", "password"}, "pool-secret"},
        // Nothing stored behind the mask: the key is dropped.
        {{"pool", "worker"}, std::nullopt},
        {{"pool", "failover1", "password"}, std::nullopt},
        {{"pool", "failover1", "url"}, "stratum+tcp://f.example:3333"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.path, ".")));
        const rest::TomlValue* v = at(doc, c.path);
        if (!c.text) {
            EXPECT_EQ(v, nullptr);
            continue;
        }
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->text, *c.text);
    }
    EXPECT_EQ(at(doc, {"mqtt", "port"})->integer, 1884);
    // A stored value of any kind comes back from behind the mask.
    EXPECT_EQ(at(doc, {"pool", "api_key"})->integer, 7);
    // A bare array element is no keyed value: it stays the placeholder text.
    EXPECT_EQ(at(doc, {"pool", "tags"})->items.at(0).text, "<redacted>");
    // Arrays of tables pair by position; a table with no stored partner is
    // stripped of its placeholders.
    const auto& slots = at(doc, {"hashboard", "slots"})->items;
    ASSERT_EQ(slots.size(), 2U);
    EXPECT_EQ(at(slots[0], {"token"})->text, "slot-1");
    EXPECT_EQ(at(slots[1], {"token"})->text, "slot-2");
    const auto& units = at(doc, {"psu", "units"})->items;
    ASSERT_EQ(units.size(), 2U);
    EXPECT_EQ(at(units[0], {"secret"})->text, "psu-1");
    EXPECT_EQ(at(units[1], {"secret"}), nullptr);
    EXPECT_EQ(at(units[1], {"label"})->text, "second");
}

// A backup restores the unit it came from exactly: the [home] table the
// home routes write, secrets of every kind, and the credentials inside URLs.
TEST_F(ConfigImport, ExportReimportedOnTheSameUnitRestoresItExactly) {
    const std::string original = R"(
[general]
schema_version = 1
hostname = "rig-7"

[pool]
url = "stratum+tcp://alice:pw@pool.example:3333/path"
worker = "bc1qoperator.rig"
password = "pool-secret"

[[pool.failover]]
url = "stratum+tcp://bob:pw2@backup.example:3333"
password = "failover-secret"

[mqtt]
broker = "mqtt://ha:mqtt-pw@10.0.0.2:1883"
password = "mqtt-secret"

[autotuner]
api_token = 424242
secret_flags = [1, 2, 3]

[home]
target_watts = 900
session_token = 77
night_mode = { enabled = true, stream_url = "https://cam:pw@cam.local/feed" }
)";
    write_config(original);
    const auto exported = get(rest::export_config, "/api/config/export");
    ASSERT_EQ(exported.status, 200);
    const std::string text = body_of(exported)["config_toml"];
    for (const char* secret : {"alice", "bob:", "mqtt-pw", "424242", "cam:pw", "failover-secret"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " leaked:\n" << text;
    }
    const auto imported = import(text);
    ASSERT_EQ(imported.status, 200) << imported.body;
    auto before = rest::parse_config_text(original);
    ASSERT_TRUE(before);
    EXPECT_EQ(rest::config_to_toml(stored()), rest::config_to_toml(*before));

    // On a unit without those values the masked parts do not travel: URLs
    // arrive without credentials, masked secrets are left out.
    write_config("");
    rest::forget_primary_config_held(tmp.root());
    ASSERT_EQ(import(text).status, 200);
    const rest::TomlValue fresh = stored();
    EXPECT_EQ(at(fresh, {"pool", "url"})->text, "stratum+tcp://pool.example:3333/path");
    EXPECT_EQ(at(fresh, {"home", "night_mode", "stream_url"})->text, "https://cam.local/feed");
    EXPECT_EQ(at(fresh, {"autotuner", "api_token"}), nullptr);
    EXPECT_EQ(at(fresh, {"home", "target_watts"})->integer, 900);
}

TEST_F(ConfigImport, WrittenFileIsOwnerOnlyUnderAPermissiveUmask) {
    write_config("[pool]\nurl = \"a\"\npassword = \"s\"\n");
    ASSERT_EQ(::chmod(tmp.path("/data/brovand.toml").c_str(), 0644), 0);
    brovand_api::test::ScopedUmask umask(022);
    ASSERT_EQ(import("[pool]\nurl = \"b\"\npassword = \"<redacted>\"\n").status, 200);
    EXPECT_EQ(config_mode(), 0600U);
}

TEST_F(ConfigImport, StorageFailuresKeepTheOldFile) {
    const std::string original = "[pool]\nurl = \"stratum+tcp://pool.example:3333\"\n";
    struct Case {
        int errnum;
        std::string code;
        std::string error;
        std::string detail;
    };
    const std::vector<Case> cases{
        {EROFS, "storage_read_only", "Persistent storage is read-only; configuration was not saved.",
         "Failed to write config: Read-only file system (os error 30)"},
        {ENOSPC, "storage_full", "Persistent storage is full; configuration was not saved.",
         "Failed to write config: No space left on device (os error 28)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        write_config(original);
        state->root = tmp.root().with_hooks(std::make_shared<brovand_api::test::FailingSync>(c.errnum));
        const auto response = import("[pool]\nurl = \"stratum+tcp://new.example:3333\"\n");
        EXPECT_EQ(response.status, 503);
        const nlohmann::json body = body_of(response);
        EXPECT_EQ(body["code"], c.code);
        EXPECT_EQ(body["error"], c.error);
        EXPECT_EQ(body["detail"], c.detail);
        EXPECT_EQ(config_text(), original);
    }
    EXPECT_TRUE(audit_records().empty());
}

TEST_F(ConfigImport, GateAndBodyReaderComeFirst) {
    write_config("[pool]\nurl = \"a\"\n");
    // An experimental S19 XP identity does not grant configuration writes.
    brovand_api_types::hardware_info::HardwareInfo info;
    info.chip_type = "BM1366";
    info.identification_confidence = "low";
    info.control_board = "Zynq am2";
    state->hardware_info->set(info);
    const auto refused = import("[pool]\nurl = \"b\"\n");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(body_of(refused)["capability"], "config-rw");
    EXPECT_NE(body_of(refused)["message"].get<std::string>().find("/api/config/import requires runtime capability"),
              std::string::npos);

    struct Case {
        std::string body;
        int status;
    };
    for (const Case& c : std::vector<Case>{{"{}", 422}, {R"({"config_toml":1})", 422}, {"{", 400},
                                           {R"({"config_toml":"","config_toml":""})", 422}}) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(post(rest::import_config, "/api/config/import", c.body).status, c.status);
    }
    EXPECT_EQ(config_text(), "[pool]\nurl = \"a\"\n");
}

}  // namespace
