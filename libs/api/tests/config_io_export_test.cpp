#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/routes/config/io.hpp>
#include <brovand_api/config/config_table.hpp>

#include "config_io_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
namespace audit = brovand_api_types::audit_log;
using brovand_api::test::body_of;

class ConfigExport : public brovand_api::test::ConfigIoFixture {};

const rest::TomlValue& at(const rest::TomlValue& table, const std::vector<std::string_view>& path) {
    const rest::TomlValue* v = &table;
    for (std::string_view key : path) {
        v = rest::table_get(*v, key);
        if (v == nullptr) {
            static const rest::TomlValue missing = rest::toml_string("<absent>");
            return missing;
        }
    }
    return *v;
}

TEST_F(ConfigExport, MasksSecretsPayoutAddressesAndUrlCredentials) {
    write_config(R"(
[pool]
url = "stratum+tcp://alice:hunter2@pool.example:3333/path"
worker = "bc1qoperator.rig"
password = "pool-secret"
fallback_worker = ""

[pool.failover1]
url = "stratum+tcp://pool2.example:3333"
password = ""

[mqtt]
broker = "mqtt://bob:pw@broker.example:1883"
password = "mqtt-secret"
api_token = 12345
use_token = true

[webhook]
url = "https://hooks.example/T0KEN/abc"
telegram_bot_token = "123:abc"

[[hashboard.slots]]
private_key = "k1"
serial = "HB1"

[[hashboard.slots]]
private_key = "k2"
serial = "HB2"
)");
    const auto response = get(rest::export_config, "/api/config/export");
    ASSERT_EQ(response.status, 200) << response.body;
    const nlohmann::json body = body_of(response);

    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"config_toml", "exported_at_ms", "notes", "redacted", "reimportable",
                                              "schema_version", "secret_key_patterns", "secret_placeholder",
                                              "status"}));
    EXPECT_EQ(body["schema_version"], 1) << "the load stamps an unversioned file";
    EXPECT_EQ(body["secret_placeholder"], "<redacted>");
    EXPECT_EQ(body["secret_key_patterns"].size(), 13U);
    EXPECT_EQ(body["notes"].size(), 3U);
    EXPECT_EQ(body["exported_at_ms"], brovand_common::clock::unix_ms(clock->wall_now()));

    const std::string text = body["config_toml"];
    for (const char* secret : {"hunter2", "pool-secret", "bc1qoperator", "mqtt-secret", "T0KEN", "123:abc", "k1",
                               "k2", "12345", "alice", "bob:pw"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " leaked:\n" << text;
    }
    auto parsed = rest::parse_config_text(text);
    ASSERT_TRUE(parsed) << parsed.error() << "\n" << text;
    const rest::TomlValue& doc = *parsed;

    struct Case {
        std::vector<std::string_view> path;
        std::string_view expected;
    };
    const std::vector<Case> strings{
        // User information hides behind the placeholder; the rest stays.
        {{"pool", "url"}, "stratum+tcp://<redacted>@pool.example:3333/path"},
        {{"pool", "worker"}, "<redacted>"},
        {{"pool", "password"}, "<redacted>"},
        {{"pool", "fallback_worker"}, ""},
        {{"pool", "failover1", "url"}, "stratum+tcp://pool2.example:3333"},
        {{"pool", "failover1", "password"}, ""},
        {{"mqtt", "broker"}, "mqtt://<redacted>@broker.example:1883"},
        {{"mqtt", "password"}, "<redacted>"},
        {{"webhook", "url"}, "<redacted>"},
        {{"webhook", "telegram_bot_token"}, "<redacted>"},
        // Secret keys whose value is no text are masked all the same.
        {{"mqtt", "api_token"}, "<redacted>"},
        {{"mqtt", "use_token"}, "<redacted>"},
    };
    for (const Case& c : strings) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.path, ".")));
        const rest::TomlValue& v = at(doc, c.path);
        ASSERT_TRUE(rest::is_string(v));
        EXPECT_EQ(v.text, c.expected);
    }
    const rest::TomlValue& slots = at(doc, {"hashboard", "slots"});
    ASSERT_EQ(slots.items.size(), 2U);
    EXPECT_EQ(at(slots.items[1], {"private_key"}).text, "<redacted>");
    EXPECT_EQ(at(slots.items[1], {"serial"}).text, "HB2");

    // The export leaves the file alone and records what it did.
    EXPECT_NE(config_text().find("pool-secret"), std::string::npos);
    const auto records = audit_records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].actor, "rest_dashboard");
    EXPECT_EQ(records[0].event,
              audit::AuditEvent(audit::Free{"config_export",
                                            "Config exported (secrets, wallet workers, and credential URLs redacted)"}));
}

TEST_F(ConfigExport, UnparsableFileIsA500WithoutAudit) {
    write_config("[pool\nurl = 1\n");
    const auto response = get(rest::export_config, "/api/config/export");
    EXPECT_EQ(response.status, 500);
    const nlohmann::json body = body_of(response);
    EXPECT_EQ(body["status"], "error");
    EXPECT_TRUE(body["message"].get<std::string>().starts_with("Failed to parse config: TOML parse error at line 1"))
        << response.body;
    EXPECT_TRUE(audit_records().empty());
}

class ConfigBackupManifest : public brovand_api::test::ConfigIoFixture {};

TEST_F(ConfigBackupManifest, NoFilesGivesTheWholeFixedDocument) {
    const auto response = get(rest::config_backup_manifest, "/api/config/backup/manifest");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type(), "application/json");
    EXPECT_EQ(
        response.body,
        R"({"status":"ok","read_only":true,"content_collected":false,"restore_supported":true,)"
        R"("daemon_config_export_supported":true,"dashboard_preferences_export_supported":true,"sources":[)"
        R"({"id":"persistent-config","label":"persistent daemon config","path":"/data/brovand.toml","active":false,)"
        R"("writable_target":true,"metadata_status":"missing","exists":false,"size_bytes":null,"modified_ms":null},)"
        R"({"id":"factory-default-config","label":"factory default daemon config","path":"/etc/brovand.toml",)"
        R"("active":true,"writable_target":false,"metadata_status":"missing","exists":false,"size_bytes":null,)"
        R"("modified_ms":null}],"redaction_policy":{"content_included":false,"secret_key_patterns":["password",)"
        R"("passphrase","token","secret","private_key","api_key","apikey","secret_key","webhook.url",)"
        R"("webhook.telegram_bot_token","mqtt.password","pool.password","donation.password"],"notes":[)"
        R"("This manifest does not include TOML contents.","GET /api/config/export returns the full effective )"
        R"(config with secrets, wallet/payout addresses (worker/fallback_worker/coinbase_output_address), and )"
        R"(credential URLs redacted (helper: redact_config_table_for_export). Those redacted values are NOT )"
        R"(included in the export.","POST /api/config/import validates (fail-closed) then MERGES the uploaded )"
        R"(sections onto the current config (omitted sections are preserved). Redaction-placeholder values are )"
        R"(kept-existing, so a SAME-UNIT round-trip never overwrites a stored secret with the mask; restoring onto )"
        R"(a DIFFERENT/wiped unit drops the redacted secrets/addresses/credential URLs and they must be )"
        R"(re-entered."]},"limitations":["This endpoint reports daemon config source metadata only.","It does not )"
        R"(return, parse, validate, import, restore, or write configuration values; use /api/config/export and )"
        R"(/api/config/import for that.","Dashboard preference export is browser-local and is not a full firmware )"
        R"(backup."]})");
}

TEST_F(ConfigBackupManifest, SourcesFollowTheFilesPresent) {
    struct Case {
        const char* name;
        bool data_file;
        bool data_is_a_file;  // "/data" itself is a plain file
        bool etc_file;
        const char* data_status;
        const char* etc_status;
        bool data_active;
    };
    const std::vector<Case> cases{
        {"both", true, false, true, "available", "available", true},
        {"only /data", true, false, false, "available", "missing", true},
        {"only /etc", false, false, true, "missing", "available", false},
        {"/data not a directory", false, true, true, "metadata_unavailable: not a directory", "available", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brovand_common::sim::TempRoot unit;
        if (c.data_file) unit.write("/data/brovand.toml", "[pool]\nurl = \"x\"\n");
        if (c.data_is_a_file) unit.write("/data", "not a directory");
        if (c.etc_file) unit.write("/etc/brovand.toml", "# factory\n");
        const nlohmann::json m = nlohmann::json::parse(rest::config_backup_manifest_body(unit.root()));
        const nlohmann::json& data = m["sources"][0];
        const nlohmann::json& etc = m["sources"][1];
        EXPECT_EQ(data["metadata_status"], c.data_status);
        EXPECT_EQ(etc["metadata_status"], c.etc_status);
        EXPECT_EQ(data["active"], c.data_active);
        EXPECT_EQ(etc["active"], !c.data_active);
        EXPECT_TRUE(data["writable_target"]);
        EXPECT_FALSE(etc["writable_target"]);
        EXPECT_EQ(data["exists"], c.data_file);
        if (c.data_file) {
            EXPECT_EQ(data["size_bytes"], 17);
            struct stat st {};
            ASSERT_EQ(::stat(unit.path("/data/brovand.toml").c_str(), &st), 0);
            EXPECT_EQ(data["modified_ms"], static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000U +
                                               static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000U);
        } else {
            EXPECT_TRUE(data["size_bytes"].is_null());
            EXPECT_TRUE(data["modified_ms"].is_null());
        }
    }
}

}  // namespace
