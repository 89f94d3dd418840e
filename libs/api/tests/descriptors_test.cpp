// The descriptor documents: exact bytes of a few, the same answer on every
// request and whatever the query, byte order of keys at every depth, the
// rules the documents compute, the boot timeline and the key-file test.
#include <brovand_api/routes/catalogs/descriptors.hpp>

#include "document_checks.hpp"

#include <brovand_api/boot_phase_tracker.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_types/audit_log.hpp>
#include <brovand_api_types/descriptors.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <string>

namespace {

namespace rest = brovand_api::rest;
namespace d = brovand_api_types::descriptors;
namespace http = brovand_api::http;
namespace bpt = brovand_api::boot_phase_tracker;
using brovand_api::test::keys_sorted_everywhere;

std::string flags(std::initializer_list<std::pair<std::string_view, bool>> members) {
    std::string out;
    for (const auto& [key, on] : members) {
        out += "\"" + std::string(key) + "\":" + (on ? "true" : "false") + ",";
    }
    return out;
}

std::string failover_policy_golden() {
    std::string triggers;
    const std::vector<std::tuple<std::string, bool, bool, bool>> rows = {
        {"tcp_connect_timeout", false, true, false}, {"url_parse_error", false, true, false},
        {"io_error", false, true, false},            {"auth_error", false, true, false},
        {"tls_error", false, true, false},           {"stratum_read_failure", false, false, true},
        {"too_many_rejections", false, false, true}, {"pool_inactivity", false, false, true},
        {"pool_disabled_by_operator", false, false, false}, {"pool_removed_by_operator", true, false, false},
    };
    for (const auto& [trigger, drops, increments, reconnects] : rows) {
        if (!triggers.empty()) triggers += ",";
        triggers += "{" +
                    flags({{"drops_from_list", drops},
                           {"increments_error_counter", increments},
                           {"reconnects_same_pool", reconnects}}) +
                    R"j("trigger":")j" + trigger + "\"}";
    }
    return R"j({"_source":"brovand-api-types::luxos_pool_failover","config_default_live_79":{"backoff_on_error":true,)j"
           R"j("max_errors":5,"smart_switch_secs":60,"timeout_secs":5},"failover_triggers":[)j" +
           triggers +
           R"j(],"linear_backoff_sample":[{"attempt":1,"backoff_secs":1},{"attempt":2,"backoff_secs":2},)j"
           R"j({"attempt":3,"backoff_secs":3},{"attempt":4,"backoff_secs":4},{"attempt":5,"backoff_secs":4},)j"
           R"j({"attempt":6,"backoff_secs":4}],"note":"Pool-failover policy reference (LuxOS-RE-distilled). Read-only; )j"
           R"j(issues no pool connection or hardware I/O.","notes":"BROVA_OS exposes the full pool-failover state )j"
           R"j(machine + trigger taxonomy + backoff schedule transparently. See also /api/pools.failover for the live )j"
           R"j(runtime snapshot.","pool_states":[{"is_in_handshake":false,"is_mining_ready":false,"state":"idle"},)j"
           R"j({"is_in_handshake":true,"is_mining_ready":false,"state":"connecting"},)j"
           R"j({"is_in_handshake":true,"is_mining_ready":false,"state":"subscribed"},)j"
           R"j({"is_in_handshake":false,"is_mining_ready":true,"state":"alive"},)j"
           R"j({"is_in_handshake":false,"is_mining_ready":false,"state":"dead"}],"read_only":true,)j"
           R"j("schema":"brovand-api-types::pool_failover v1","smart_switch_states":["checker_started",)j"
           R"j("probe_checking","probe_online","probe_offline","higher_prio_online","checker_finished",)j"
           R"j("all_higher_disabled"]})j";
}

const std::string THERMAL_SENSORS =
    "{\"note\":\"catalog only \u2014 does NOT change live thermal thresholds\","
    R"j("schema":"brovand-api-types::luxos_sensor_topology v1","sensor_positions":["TopLeft","TopRight",)j"
    R"j("BottomLeft","BottomRight"],"thresholds":{"hot_c":65.0,"panic_c":70.0,"target_c":55.0},"verdicts":[)j"
    R"j({"sample_c":50.0,"verdict":"mine"},{"sample_c":56.0,"verdict":"hold"},)j"
    R"j({"sample_c":66.0,"verdict":"throttle_power"},{"sample_c":71.0,"verdict":"emergency_shutdown"}]})j";

const std::string COLD_ENVIRONMENT =
    R"j({"_source":"brovand-api-types::cold_environment","config_default":{"cold_threshold_c":27.0,)j"
    R"j("max_downshift_c":10.0,"min_effective_target_c":35.0,"slope_c_per_c":1.0},"note":"Canonical )j"
    R"j(cold-environment target auto-adjust policy + a deterministic sample curve (pure fn; no live sensor read, )j"
    R"j(no hardware I/O).","notes":"BROVA_OS transparently exposes its cold-environment chip-temp-target )j"
    R"j(auto-adjust (home/space-heater first). Below cold_threshold_c the effective target steps down (bounded by )j"
    R"j(max_downshift_c / min_effective_target_c).","read_only":true,"sample_curve_user_target_55c":[)j"
    R"j({"ambient_c":null,"effective_target_c":55.0,"user_target_c":55.0},)j"
    R"j({"ambient_c":35.0,"effective_target_c":55.0,"user_target_c":55.0},)j"
    R"j({"ambient_c":20.0,"effective_target_c":48.0,"user_target_c":55.0},)j"
    R"j({"ambient_c":10.0,"effective_target_c":45.0,"user_target_c":55.0},)j"
    R"j({"ambient_c":-5.0,"effective_target_c":45.0,"user_target_c":55.0}],)j"
    R"j("schema":"brovand-api-types::cold_environment v1"})j";

const std::string BOOT_TIMELINE_CANONICAL =
    R"j({"canonical":[{"at_seconds":0.0,"description":"BootROM (per SoC)","phase":"boot_rom"},)j"
    R"j({"at_seconds":0.4000000059604645,"description":"FSBL + U-Boot","phase":"fsbl"},)j"
    R"j({"at_seconds":0.699999988079071,"description":"Linux mounts UBI rootfs","phase":"kernel_boot"},)j"
    R"j({"at_seconds":1.5,"description":"/sbin/init runs procd (Buildroot)","phase":"init_start"},)j"
    R"j({"at_seconds":3.5,"description":"S80dashboard + S82brovand + S99upgrade","phase":"services_start"},)j"
    "{\"at_seconds\":10.0,\"description\":\"brovand cold-boot init Phase A\u2192READY\","
    R"j("phase":"chains_enumerated"},{"at_seconds":13.5,"description":"First nonces",)j"
    R"j("phase":"first_share_accepted"}],"family":"brova_os","observed":)j";
const std::string BOOT_TIMELINE_SCHEMA =
    R"j(,"schema":"brovand-api-types::firmware_boot_timeline::BROVA_OS_TIMELINE v1"})j";

class DescriptorRoutes : public brovand_api::test::DocumentRoutes {};

TEST_F(DescriptorRoutes, GoldenDocuments) {
    expect_goldens({
        {"/api/pools/failover_policy", failover_policy_golden()},
        {"/api/hardware/thermal/sensors", THERMAL_SENSORS},
        {"/api/thermal/cold_environment", COLD_ENVIRONMENT},
        {"/api/system/boot_timeline", BOOT_TIMELINE_CANONICAL + "[]" + BOOT_TIMELINE_SCHEMA},
    });
}

// Every bound path against its golden file, named by the path below /api/
// with dots for slashes; the update capability also with the release key.
TEST_F(DescriptorRoutes, EveryPathMatchesItsGoldenFile) {
    const auto golden = [](std::string_view path, std::string_view suffix) {
        std::string name(path.substr(std::string_view("/api/").size()));
        std::replace(name.begin(), name.end(), '/', '.');
        return brovand_api::test::golden_document("descriptors/" + name + std::string(suffix) + ".json");
    };
    for (const http::Binding& b : rest::descriptor_routes()) {
        SCOPED_TRACE(b.path);
        EXPECT_EQ(get(b.path).body, golden(b.path, ""));
    }
    tmp.mkdir("/etc/brovaos");
    tmp.write(std::string(rest::RELEASE_KEY_PATH), "key");
    EXPECT_EQ(get("/api/system/update_capability").body, golden("/api/system/update_capability", ".key_present"));
}

TEST_F(DescriptorRoutes, EveryPathAnswersTheSameSortedBytesWhateverTheQuery) {
    std::set<std::string> bound;
    for (const http::Binding& b : rest::descriptor_routes()) bound.insert(b.path);
    std::vector<std::string> paths = {"/api/system/boot_timeline", "/api/system/update_capability",
                                      "/api/history/audit"};
    for (const rest::DescriptorDocument& doc : rest::descriptor_documents()) paths.emplace_back(doc.path);
    EXPECT_EQ(paths.size(), 27U);
    EXPECT_EQ(bound.size(), 27U);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(bound.contains(path));
        EXPECT_TRUE(keys_sorted_everywhere(stable_body(path)));
    }
}

TEST(DescriptorDocuments, EnvelopeMembersPerDocument) {
    struct Case {
        std::string_view path;
        std::string_view schema;
        std::string_view source;  // "" when the document has none
        std::string_view purpose;  // "interop", "notes" or ""
    };
    const std::vector<Case> cases = {
        {"/api/firmware/vnish_overlay", "vnish_overlay_layout", "vnish_overlay_layout", "interop"},
        {"/api/firmware/proto_wire_types", "braiinsos_proto_wire_types", "braiinsos_proto_wire_types", "interop"},
        {"/api/network/config_schema", "network_configuration", "braiinsos_network_configuration", "notes"},
        {"/api/tuning/constraints", "tuning_constraints", "braiinsos_constraints", "notes"},
        {"/api/diagnostics/recovery_actions", "luxos_recovery", "", ""},
        {"/api/hardware/psu_catalog", "psu_model", "", ""},
        {"/api/mining/ramp", "mining_ramp", "{ramp_curve,autotune_phase}", ""},
        {"/api/cgminer/catalog", "cgminer_catalog", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const rest::DescriptorDocument* doc = nullptr;
        for (const rest::DescriptorDocument& each : rest::descriptor_documents()) {
            if (each.path == c.path) doc = &each;
        }
        ASSERT_NE(doc, nullptr);
        const nlohmann::json v = nlohmann::json::parse(doc->build());
        EXPECT_EQ(v.at("schema"), "brovand-api-types::" + std::string(c.schema) + " v1");
        EXPECT_EQ(v.contains("_source"), !c.source.empty());
        if (!c.source.empty()) {
            EXPECT_EQ(v["_source"], "brovand-api-types::" + std::string(c.source));
        }
        EXPECT_EQ(v.contains("interop"), c.purpose == "interop");
        EXPECT_EQ(v.contains("notes"), c.purpose == "notes");
    }
}

TEST(DescriptorDocuments, CountsAndSlotsFollowTheirTables) {
    const nlohmann::json cgminer = nlohmann::json::parse(rest::cgminer_catalog_document());
    EXPECT_EQ(cgminer["commands"].size(), 78U);
    EXPECT_EQ(cgminer["commands"].front()["name"], "switchpool");
    EXPECT_EQ(cgminer["commands"].back()["name"], "addgroup");
    for (const char* key : {"count", "total"}) EXPECT_EQ(cgminer[key], 78);
    EXPECT_EQ(cgminer["destructive"], 7);
    EXPECT_EQ(cgminer["get_count"], 38);
    EXPECT_EQ(cgminer["set_count"], 40);
    EXPECT_EQ(cgminer["luxor_extensions"], 45);

    const nlohmann::json presets = nlohmann::json::parse(rest::power_presets_document());
    EXPECT_EQ(presets["model_count"], 10);
    EXPECT_EQ(presets["total_presets"], 47);
    EXPECT_EQ(presets["models"][0]["sweet_spot"].dump(),
              R"j({"hashrate_th":9.640000343322754,"j_per_th":91.30000305175781,"watts":880})j");
    EXPECT_EQ(presets["models"][1]["sweet_spot"], nullptr);
    EXPECT_EQ(presets["models"][2]["sweet_spot"]["watts"], 1630);

    const nlohmann::json constraints = nlohmann::json::parse(rest::tuning_constraints_document());
    ASSERT_EQ(constraints["constraints"].size(), 15U);
    for (const nlohmann::json& c : constraints["constraints"]) {
        SCOPED_TRACE(c.dump());
        int slots = 0;
        for (const char* slot : {"f64", "pct", "u32"}) {
            if (c[slot].is_null()) continue;
            ++slots;
            EXPECT_LE(c[slot]["min"].get<double>(), c[slot]["default"].get<double>());
            EXPECT_LE(c[slot]["default"].get<double>(), c[slot]["max"].get<double>());
        }
        EXPECT_EQ(slots, 1);
    }
    EXPECT_EQ(constraints["constraints"][1]["f64"].dump(), R"j({"default":110.0,"max":500.0,"min":1.0})j");
    EXPECT_EQ(constraints["constraints"][0]["u32"].dump(), R"j({"default":3500,"max":5500,"min":500})j");

    const nlohmann::json psu = nlohmann::json::parse(rest::psu_catalog_document());
    ASSERT_EQ(psu["models"].size(), 18U);
    EXPECT_EQ(psu["models"][3]["max_current_a"], nullptr);
    const std::string psu_body = rest::psu_catalog_document();
    EXPECT_NE(psu_body.find(R"j("voltage_max_v":9.199999809265137)j"), std::string::npos);
    EXPECT_NE(psu_body.find(R"j("voltage_min_v":11.600000381469727)j"), std::string::npos);

    const std::string ramp = rest::mining_ramp_document();
    EXPECT_NE(ramp.find(R"j("expected_hashrate_th":3.180000066757202)j"), std::string::npos);
    EXPECT_NE(ramp.find(R"j("state_lower_percent":0.699999988079071)j"), std::string::npos);

    const std::string network = rest::network_config_schema_document();
    EXPECT_NE(network.find(R"j("network_modes":[{"mode":"DHCP"},{"mode":"STATIC"}])j"), std::string::npos);
    EXPECT_NE(rest::stratum_protocol_document().find(R"j("standard_channel_nonce_exhaustion_ths":1.0})j"),
              std::string::npos);
}

TEST(DescriptorRules, SweetSpotTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string name;
        std::vector<d::PowerPreset> presets;
        std::optional<std::uint32_t> watts;
    };
    const std::vector<Case> cases = {
        {"empty", {}, std::nullopt},
        {"all zero", {{1, 1.0F, 0.0F}, {2, 1.0F, 0.0F}}, std::nullopt},
        {"tie keeps the earliest", {{1, 1.0F, 20.0F}, {2, 1.0F, 10.0F}, {3, 1.0F, 10.0F}}, 2},
        {"first is smallest", {{1, 1.0F, 5.0F}, {2, 1.0F, 6.0F}}, 1},
        {"NaN, infinite and negative passed over", {{1, 1.0F, nan}, {2, 1.0F, -1.0F}, {3, 1.0F, inf}, {4, 1.0F, 9.0F}}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const d::PowerPreset* best = d::sweet_spot(c.presets);
        ASSERT_EQ(best != nullptr, c.watts.has_value());
        if (best != nullptr) {
            EXPECT_EQ(best->watts, *c.watts);
        }
    }
}

TEST(DescriptorRules, ColdTargetAndSampleVerdicts) {
    struct Cold {
        std::optional<float> ambient;
        float effective;
    };
    for (const Cold& c : std::vector<Cold>{{std::nullopt, 55.0F}, {27.0F, 55.0F}, {26.0F, 54.0F}, {17.0F, 45.0F},
                                           {-40.0F, 45.0F}, {std::numeric_limits<float>::quiet_NaN(), 55.0F}}) {
        SCOPED_TRACE(c.ambient ? std::to_string(*c.ambient) : "none");
        EXPECT_EQ(rest::cold_effective_target(55.0F, c.ambient), c.effective);
    }
    EXPECT_EQ(rest::cold_effective_target(40.0F, 20.0F), 35.0F);

    struct Verdict {
        float sample;
        std::string_view verdict;
    };
    for (const Verdict& v : std::vector<Verdict>{{54.9F, "mine"},
                                                 {55.0F, "hold"},
                                                 {65.0F, "throttle_power"},
                                                 {70.0F, "emergency_shutdown"},
                                                 {std::numeric_limits<float>::quiet_NaN(), "mine"}}) {
        SCOPED_TRACE(v.sample);
        EXPECT_EQ(rest::thermal_sample_verdict(v.sample, 55.0F, 65.0F, 70.0F), v.verdict);
    }
}

// Each phase keeps the first time it was reached (a failed bring-up marks
// services start again on its way to management-only).
TEST_F(DescriptorRoutes, BootTimelineShowsEachObservedPhaseOnceInRecordingOrder) {
    state->boot_phases->push({1000, bpt::BootPhase::ServicesStart});
    state->boot_phases->push({2500, bpt::BootPhase::ChainsEnumerated});
    state->boot_phases->push({2600, bpt::BootPhase::ChainsEnumerated});
    state->boot_phases->push({3000, bpt::BootPhase::ServicesStart});
    EXPECT_EQ(get("/api/system/boot_timeline").body,
              BOOT_TIMELINE_CANONICAL +
                  R"j([{"at_unix_ms":1000,"phase":"services_start"},{"at_unix_ms":2500,"phase":"chains_enumerated"}])j" +
                  BOOT_TIMELINE_SCHEMA);
}

TEST_F(DescriptorRoutes, UpdateCapabilityFollowsTheKeyFile) {
    struct Case {
        std::string name;
        std::function<void()> place;
        bool enforced;
    };
    const std::string key(rest::RELEASE_KEY_PATH);
    const std::vector<Case> cases = {
        {"absent", [] {}, false},
        {"a directory", [&] { tmp.mkdir(key); }, false},
        {"a regular file", [&] { tmp.write(key, "key"); }, true},
        {"a symlink to a file",
         [&] {
             tmp.write("/etc/brovaos/real.pub", "key");
             std::filesystem::create_symlink(tmp.path("/etc/brovaos/real.pub"), tmp.path(key));
         },
         true},
        {"a dangling symlink", [&] { std::filesystem::create_symlink(tmp.path("/nowhere"), tmp.path(key)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(tmp.path("/etc/brovaos"));
        tmp.mkdir("/etc/brovaos");
        c.place();
        const nlohmann::json doc = nlohmann::json::parse(get("/api/system/update_capability").body);
        const nlohmann::json& brovaos = doc.at("brovaos");
        EXPECT_EQ(brovaos.at("signature_state"), c.enforced ? "enforced" : "inert_no_key");
        EXPECT_EQ(brovaos.at("signature_required"), c.enforced);
        EXPECT_EQ(brovaos.at("ota_integrity").get<std::string>().find("INERT") == std::string::npos, c.enforced);
        EXPECT_EQ(brovaos.at("compiled_key_id"), nullptr);
        EXPECT_EQ(brovaos.at("ab_slot_rollback"), true);
    }
}


TEST_F(DescriptorRoutes, AuditHistoryAnswersTheNewestRecordsMaskedOnCopies) {
    namespace audit = brovand_api_types::audit_log;
    {
        const std::lock_guard lock(state->audit_ring->mutex);
        for (std::uint64_t i = 1; i <= 300; ++i) {
            state->audit_ring->ring.push(audit::AuditRecord{
                .timestamp_ms = i, .actor = "api", .event = audit::Free{"note", "step " + std::to_string(i)}});
        }
        state->audit_ring->ring.push(audit::AuditRecord{
            .timestamp_ms = 301,
            .actor = "api",
            .event = audit::PoolSwitch{"stratum+tcp://worker:secret@old.example:3333/x",
                                       "stratum+tcp://rig:hunter2@pool.example:4444/path"}});
    }
    struct Case {
        std::string query;
        std::size_t returned;
        std::uint64_t first_timestamp;
    };
    const std::vector<Case> cases = {
        {"", 64, 238}, {"?limit=0", 0, 0}, {"?limit=3", 3, 299}, {"?limit=1000", 256, 46}, {"?since=1", 64, 238},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const nlohmann::json doc = nlohmann::json::parse(stable_body("/api/history/audit" + c.query));
        EXPECT_EQ(doc.at("returned"), c.returned);
        EXPECT_EQ(doc.at("events").size(), c.returned);
        EXPECT_EQ(doc.at("ring_capacity"), 256);
        EXPECT_EQ(doc.at("total_seen"), 301);
        EXPECT_EQ(doc.at("schema"), "brovand-api-types::audit_log::AuditRing v1");
        if (c.returned > 0) {
            EXPECT_EQ(doc["events"].front()["timestamp_ms"], c.first_timestamp);
            EXPECT_EQ(doc["events"].back()["timestamp_ms"], 301);
        }
    }
    const nlohmann::json newest = nlohmann::json::parse(get("/api/history/audit?limit=1").body)["events"][0];
    EXPECT_TRUE(newest["event"]["from"].get<std::string>().starts_with("stratum+tcp://old.example:3333")) << newest;
    EXPECT_TRUE(newest["event"]["to"].get<std::string>().starts_with("stratum+tcp://pool.example:4444")) << newest;
    EXPECT_EQ(newest.dump().find("hunter2"), std::string::npos);
    EXPECT_EQ(newest.dump().find("secret"), std::string::npos);
    {
        const std::lock_guard lock(state->audit_ring->mutex);
        const audit::AuditRecord kept = state->audit_ring->ring.tail(1).front();
        EXPECT_EQ(std::get<audit::PoolSwitch>(kept.event).to, "stratum+tcp://rig:hunter2@pool.example:4444/path");
    }
    for (const char* bad : {"?limit=x", "?limit=1&limit=2", "?limit=-1"}) {
        SCOPED_TRACE(bad);
        const http::Response r = get(std::string("/api/history/audit") + bad);
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(r.body.starts_with(R"({"error":"Failed to deserialize query string: )")) << r.body;
        EXPECT_TRUE(r.body.ends_with(R"(","code":"unclassified_error"})")) << r.body;
    }
}

}  // namespace
