#include <brovand_api/capability_gate.hpp>
#include <brovand_api/identity.hpp>
#include <brovand_api/routes/diagnostics/report_snapshot.hpp>
#include <brovand_api/state.hpp>
#include <brovand_autotuner/profile.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include "document_checks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using brovand_api::Capability;
using brovand_api::HardwareIdentity;
using brovand_api::HardwareInfo;
using brovand_api::IdentityConfidence;
using brovand_api::MinerState;
using brovand_api::SupportTier;
using brovand_common::sim::TempRoot;
namespace rest = brovand_api::rest;
namespace bsync = brovand_common::sync;

const std::vector<Capability> BASE = {Capability::Detect,     Capability::Inventory, Capability::Monitoring,
                                      Capability::PoolsRead,  Capability::ConfigRead, Capability::LogsRead,
                                      Capability::Statistics};

HardwareInfo info(std::string chip_type, std::string confidence, std::string control_board,
                  std::vector<std::string> sources = {}) {
    HardwareInfo i;
    i.chip_type = std::move(chip_type);
    i.identification_confidence = std::move(confidence);
    i.control_board = std::move(control_board);
    i.identification_sources = std::move(sources);
    i.identification_note = std::nullopt;
    return i;
}

// A state with a runtime channel and nothing else; the test keeps the sender.
struct StateFixture {
    std::pair<bsync::watch::Sender<MinerState>, bsync::watch::Receiver<MinerState>> runtime =
        bsync::watch::channel(MinerState{});
    std::shared_ptr<brovand_api::AppState> state = std::make_shared<brovand_api::AppState>(brovand_api::AppState{
        .settings = {},
        .runtime_rx = runtime.second,
        .runtime_tx = std::nullopt,
        .operating_mode = {},
        .ws_stats_tx = bsync::broadcast::channel<std::string>(1).first,
        .mining_sync_tx = bsync::broadcast::channel<std::string>(1).first,
        .diagnostic_progress_tx = bsync::broadcast::channel<brovand_diagnostics::DiagnosticProgress>(1).first,
        .ws_secondary_tx = bsync::broadcast::channel<std::string>(1).first,
        .autotuner_status = {},
        .autotuner_telemetry = {},
        .diagnostics = {},
        .mode_label = {},
    });
};

bool ends_with(const std::vector<Capability>& caps, const std::vector<Capability>& tail) {
    return caps.size() >= tail.size() && std::equal(tail.begin(), tail.end(), caps.end() - tail.size());
}

TEST(ApiIdentity, UnresolvedMachineIsReadOnlyEvidenceGap) {
    StateFixture f;
    const HardwareIdentity id = rest::resolve_hardware_identity(*f.state);
    EXPECT_EQ(id.identity.confidence, IdentityConfidence::Unknown);
    EXPECT_EQ(id.support, SupportTier::Unknown);
    EXPECT_EQ(id.identity.note, "hardware identity has not been resolved");
    EXPECT_EQ(id.runtime_caps, BASE);
    EXPECT_EQ(id.install.planner_outcome, "evidence-gap");
    EXPECT_EQ(id.fail_safe.reason, "identity evidence gap keeps this shared capability descriptor read-only");
    EXPECT_TRUE(id.fail_safe.read_only);
    EXPECT_EQ(id.identity.board_target, "antminer-zynq-am1");
    EXPECT_EQ(id.identity.board_version, "am1-s9");
    EXPECT_TRUE(id.controllers.empty());
    EXPECT_FALSE(id.operating_envelopes.frequency.has_value());
    EXPECT_FALSE(id.safe_defaults.frequency_mhz.has_value());

    // The JSON form keeps declared order with camelCase keys.
    const auto json = nlohmann::ordered_json::parse(brovand_api::to_json(id));
    std::vector<std::string> keys;
    for (const auto& [k, v] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "family", "identity", "support", "board",
                                              "controlBoard", "asic", "topology", "fanTopology", "tempSensors",
                                              "thermal", "power", "controllers", "operatingEnvelopes", "references",
                                              "runtimeCaps", "install", "safeDefaults", "failSafe"}));
    EXPECT_EQ(json["support"], "unknown");
    EXPECT_EQ(json["runtimeCaps"].back(), "statistics");
    EXPECT_TRUE(json["operatingEnvelopes"]["frequency"].is_null());
    EXPECT_EQ(json["operatingEnvelopes"]["fan"]["maxPwm"], 30);
}

TEST(ApiIdentity, ExactBetaAnchorOnZynqGetsEveryGrant) {
    const HardwareIdentity id =
        rest::build_hardware_identity(MinerState{}, info("  bm1387 ", "EXACT", " Zynq am2-s17 "));
    EXPECT_EQ(id.asic.chip_id, 0x1387);
    EXPECT_EQ(id.asic.chip_model, "BM1387");
    EXPECT_EQ(id.support, SupportTier::Beta);
    EXPECT_EQ(id.identity.confidence, IdentityConfidence::Exact);
    EXPECT_TRUE(ends_with(id.runtime_caps, {Capability::PoolsRw, Capability::ConfigRw, Capability::AsicOptions,
                                            Capability::Identify, Capability::Reboot, Capability::Backup,
                                            Capability::FlashOta, Capability::Restore, Capability::PowerControl}));
    EXPECT_EQ(id.identity.sources, (std::vector<std::string>{"hardware_info.chip_type:bm1387",
                                                             "hardware_info.control_board:Zynq am2-s17"}));
    EXPECT_EQ(id.install.planner_outcome, "runtime-only");
    EXPECT_EQ(id.install.recovery_route_id, "antminer-antminer-zynq-am2-operator-gated");
    EXPECT_FALSE(id.fail_safe.read_only);
    EXPECT_TRUE(id.power.writes_enabled);
    ASSERT_EQ(id.controllers.size(), 1U);
    EXPECT_EQ(id.controllers[0].kind, "pic16f1704");
    EXPECT_FALSE(id.controllers[0].degraded_fw_refuse);
    EXPECT_EQ(id.controllers[0].write_denied_addrs.size(), 8U);
    EXPECT_EQ(id.safe_defaults.frequency_mhz, 650);
    EXPECT_EQ(id.safe_defaults.voltage_mv, 8600);
    // No chains in the runtime state: the catalogue's three chains.
    ASSERT_EQ(id.topology.hashboards.size(), 3U);
    EXPECT_EQ(id.topology.hashboards[2].chain_index, 8);
    EXPECT_FALSE(id.topology.hashboards[2].present.has_value());
}

TEST(ApiIdentity, TierConfidenceAndGrantTable) {
    struct Case {
        const char* name;
        HardwareInfo info;
        SupportTier tier;
        IdentityConfidence confidence;
        bool anchor;
        bool zynq_grants;
        std::string reason;
    };
    const std::string gap = "identity evidence gap keeps this shared capability descriptor read-only";
    const std::string experimental = "experimental support tier keeps this shared capability descriptor read-only";
    const std::vector<Case> cases = {
        {"medium is low, no anchor", info("BM1387", "medium", "am2"), SupportTier::Beta, IdentityConfidence::Low,
         false, false, gap},
        {"S19j Pro am2 source in any case", info("BM1362", "high", "x", {"board_target:AM2-S19JPRO-ZYNQ"}),
         SupportTier::Beta, IdentityConfidence::High, true, false, ""},
        {"S19j Pro without the am2 source", info("BM1362", "high", "am2"), SupportTier::Experimental,
         IdentityConfidence::High, false, false, experimental},
        {"Amlogic anchor has no flash or restore", info("BM1387", "exact", "AML A113D"), SupportTier::Beta,
         IdentityConfidence::Exact, true, false, ""},
        {"empty confidence, known chip", info("BM1366", "", "am2"), SupportTier::Experimental,
         IdentityConfidence::Low, false, false, experimental},
        {"empty confidence, unknown chip", info("BM9999", "", "am2"), SupportTier::Unknown,
         IdentityConfidence::Unknown, false, false, gap},
        // The simulated S19 Pro unit: an exact board target is still only
        // experimental, so every gate refuses.
        {"brovand-sim s19pro", info("BM1398", "high", "Zynq am2-s19", {"board_target:s19pro"}),
         SupportTier::Experimental, IdentityConfidence::High, false, false, experimental},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HardwareIdentity id = rest::build_hardware_identity(MinerState{}, c.info);
        EXPECT_EQ(id.support, c.tier);
        EXPECT_EQ(id.identity.confidence, c.confidence);
        EXPECT_EQ(id.fail_safe.mutating_routes_allowed, c.anchor);
        if (!c.anchor) {
            EXPECT_EQ(id.runtime_caps, BASE);
            EXPECT_EQ(id.fail_safe.reason, c.reason);
        } else {
            EXPECT_TRUE(rest::grants(id, Capability::Reboot));
            EXPECT_EQ(rest::grants(id, Capability::FlashOta), id.identity.board_target != "antminer-amlogic");
        }
    }
}

TEST(ApiIdentity, SourcesNotesAndDerivedTopology) {
    // A source already present is not repeated; with sources the note is
    // the identification note as given.
    HardwareInfo i = info("BM1398", "high", "am2", {"hardware_info.chip_type:BM1398"});
    i.identification_note = "ASIC family is pinned by baked board target";
    MinerState state;
    state.chains = {brovand_api::ChainState{.id = 1, .chips = 0, .temp_source = "board_sensor"},
                    brovand_api::ChainState{.id = 2, .chips = 110, .temp_source = "board_sensor"},
                    brovand_api::ChainState{.id = 3, .chips = 114, .temp_source = "  "}};
    state.fans.rpm = 4200;
    HardwareIdentity id = rest::build_hardware_identity(state, i);
    EXPECT_EQ(id.identity.sources, (std::vector<std::string>{"hardware_info.chip_type:BM1398",
                                                             "hardware_info.control_board:am2"}));
    EXPECT_EQ(id.identity.note, "ASIC family is pinned by baked board target");
    EXPECT_EQ(id.topology.chain_count, 3);
    EXPECT_EQ(id.topology.chips_per_chain, 114);
    EXPECT_EQ(id.topology.hashboards[0].chips_per_chain, 114);  // catalogue value for an empty chain
    EXPECT_EQ(id.topology.hashboards[0].present, false);
    EXPECT_EQ(id.topology.temp_sensors, std::vector<std::string>{"board_sensor"});
    ASSERT_EQ(id.temp_sensors.size(), 1U);
    EXPECT_EQ(id.temp_sensors[0].sensor_class, "board-i2c");
    EXPECT_EQ(id.temp_sensors[0].index, 0);
    // Aggregate rpm without per-fan entries.
    EXPECT_EQ(id.fan_topology.control_mode, "pwm-and-tach");
    EXPECT_EQ(id.fan_topology.fan_count, 1);
    EXPECT_FALSE(id.topology.fan_count.has_value());
    EXPECT_EQ(id.controllers[0].kind, "dspic33ep");
    EXPECT_TRUE(id.controllers[0].degraded_fw_refuse);

    // No sources at all: the chip-type-only note.
    id = rest::build_hardware_identity(MinerState{}, info("BM1366", "low", "am2"));
    EXPECT_EQ(id.identity.note,
              "ASIC family is derived from HardwareInfo.chip_type only; exact SKU tier is not inferred");
    EXPECT_EQ(id.asic.baud, 3125000U);
    EXPECT_EQ(id.controllers[0].kind, "tas-no-pic");
}

// Every member of the identity document, with every optional empty and
// with every optional set.
HardwareIdentity every_member_set() {
    HardwareIdentity id = rest::build_hardware_identity(MinerState{}, info("BM1387", "exact", "Zynq am2-s17"));
    id.identity.note = "pinned";
    id.board.fixture_refs = {"fixtures/a", "fixtures/b"};
    id.control_board.uio_model = "uio-am2";
    id.asic.baud = 115200;
    id.topology.hashboards[0].serial = "HB0";
    id.topology.hashboards[0].present = true;
    id.topology.temp_sensors = {"board_sensor"};
    id.topology.fan_count = 2;
    id.temp_sensors.push_back({.sensor_class = "board-i2c", .name = "board_sensor", .bus = "i2c-0", .address = 0x48,
                               .index = 0, .fallback_order = 1});
    id.fan_topology.per_fan.push_back({.index = 0, .tach_channel = 1, .pwm_channel = 2, .label = "fan0"});
    id.fan_topology.tach_channels = {1};
    id.fan_topology.pwm_channels = {2};
    id.power.psu_protocol = "pmbus";
    id.power.psu_model = "APW3";
    id.controllers[0].fw_version = "0x89";
    id.operating_envelopes.frequency = brovand_api::FrequencyEnvelope{100, 700, 5};
    id.operating_envelopes.voltage = brovand_api::VoltageEnvelope{1200, 1500, 10};
    id.references.fixture_refs = {"fixtures/c"};
    id.references.sim_profile_ref = "sim/s17";
    id.install.proof_scope = "lab";
    return id;
}

TEST(ApiIdentity, DocumentBytes) {
    MinerState running;
    running.chains = {brovand_api::ChainState{.id = 6, .chips = 63, .temp_source = "board_sensor"},
                      brovand_api::ChainState{.id = 7, .chips = 0, .temp_source = "soc_die_fallback"}};
    running.fans.per_fan = {{.id = 0, .rpm = 4000, .pwm = 50}, {.id = 1, .rpm = 4100, .pwm = 50}};
    HardwareInfo experimental = info("BM1362", "high", "Zynq am2-s19", {"board_target:s19jpro"});
    experimental.psu_model = "APW12";
    experimental.identification_note = "from the board target";
    struct Case {
        const char* golden;
        HardwareIdentity identity;
    };
    const Case cases[] = {
        {"unresolved", rest::build_hardware_identity(MinerState{}, HardwareInfo{})},
        {"beta_anchor_running", rest::build_hardware_identity(running, info("BM1387", "exact", "Zynq am2-s17"))},
        {"experimental", rest::build_hardware_identity(MinerState{}, experimental)},
        {"every_member_set", every_member_set()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        EXPECT_EQ(brovand_api::to_json(c.identity),
                  brovand_api::test::golden_document("identity/" + std::string(c.golden) + ".json"));
    }
}

TEST(ApiIdentity, BoardTextsByControlBoard) {
    struct Case {
        std::string board;
        std::string family;
        std::string key;
        std::string version;
    };
    for (const Case& c : std::vector<Case>{
             {"AML A113D", "antminer-amlogic", "AML A113D", "AML A113D"},
             {"Zynq am2-s17", "antminer-zynq-am2", "Zynq am2-s17", "Zynq am2-s17"},
             {"BeagleBone S9", "antminer-zynq-am1", "am1-s9", "BeagleBone S9"},
             {"Zynq am1-s9", "antminer-zynq-am1", "am1-s9", "am1-s9"},
             {"AM", "antminer-zynq-am1", "am1-s9", "am1-s9"},
         }) {
        SCOPED_TRACE(c.board);
        EXPECT_EQ(rest::platform_family_id(c.board), c.family);
        EXPECT_EQ(rest::board_key(c.board), c.key);
        EXPECT_EQ(rest::board_version_text(c.board), c.version);
    }
}

TEST(ApiCapabilities, RefusalsByTierAndConfidence) {
    StateFixture f;
    // Unresolved: unknown-hardware, capability null.
    std::optional<brovand_api::http::Response> r = rest::require_capability(*f.state, Capability::PoolsRw, "/api/pools");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(r->content_type(), "application/json");
    EXPECT_EQ(r->body,
              R"({"schemaVersion":2,"kind":"unknown-hardware","capability":null,"httpStatus":409,"message":"/api/pools )"
              R"(requires runtime capability `pools-rw`; current support tier Unknown with identity confidence Unknown )"
              R"(does not grant it."})");
    // Base capabilities pass on the same machine.
    EXPECT_FALSE(rest::require_capability(*f.state, Capability::Monitoring, "/api/status").has_value());

    // Experimental and low: conflict naming the capability.
    f.state->hardware_info->set(info("BM1366", "low", "am2"));
    r = rest::require_capability(*f.state, Capability::ConfigRw, "/api/config");
    ASSERT_TRUE(r.has_value());
    const auto body = nlohmann::json::parse(r->body);
    EXPECT_EQ(body["kind"], "conflict");
    EXPECT_EQ(body["capability"], "config-rw");
    EXPECT_EQ(body["message"], "/api/config requires runtime capability `config-rw`; current support tier "
                               "Experimental with identity confidence Low does not grant it.");
    EXPECT_EQ(rest::require_capability(*f.state, Capability::Reboot, "/api/action/reboot")->status, 409);

    // The exact anchor passes; Amlogic still lacks restore.
    f.state->hardware_info->set(info("BM1387", "exact", "AML A113D"));
    EXPECT_FALSE(rest::require_capability(*f.state, Capability::ConfigRw, "/api/config").has_value());
    EXPECT_EQ(rest::require_capability(*f.state, Capability::Restore, "/api/system/restore-to-stock")->status, 409);

    // Unsupported with a known confidence: 501, and the generic form sorts
    // its keys.
    HardwareIdentity id = rest::build_hardware_identity(MinerState{}, info("BM1387", "low", "am2"));
    id.support = SupportTier::Unsupported;
    const auto refused = rest::check_capability(id, Capability::FlashOta, "/api/system/upgrade");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind, brovand_api::CapabilityErrorKind::Unsupported);
    const auto [status, value] = rest::capability_error_response(*refused);
    EXPECT_EQ(status, 501);
    EXPECT_EQ(value.dump(), R"({"capability":"flash-ota","httpStatus":501,"kind":"unsupported","message":"/api/system/upgrade requires runtime capability `flash-ota`; current support tier Unsupported with identity confidence Low does not grant it.","schemaVersion":2})");
}

TEST(ApiCapabilities, SlugsInDeclaredOrder) {
    std::vector<std::string> slugs;
    for (std::size_t i = 0; i < brovand_api::CAPABILITY_COUNT; ++i) {
        slugs.emplace_back(brovand_api::slug(static_cast<Capability>(i)));
    }
    EXPECT_EQ(slugs, (std::vector<std::string>{"detect", "inventory", "monitoring", "pools-read", "pools-rw",
                                               "config-read", "config-rw", "reboot", "logs-read", "backup",
                                               "restore", "flash-ota", "flash-otawww", "nvs-gen", "settings-patch",
                                               "asic-options", "statistics", "identify", "wifi-scan",
                                               "power-control"}));
}

brovand_autotuner::profile::TuningProfile profile_for(std::uint8_t chain) {
    brovand_autotuner::profile::TuningProfile p;
    p.chain_id = chain;
    p.chip_type = "BM1387";
    p.chip_count = 1;
    p.voltage_mv = 8800;
    p.stats.estimated_hashrate_ghs = 4500.0;
    brovand_autotuner::profile::ChipProfile chip;
    chip.chip_index = 0;
    chip.operating_mhz = 650;
    chip.grade = brovand_autotuner::profile::ChipGrade::B;
    chip.nonces_counted = 1234;
    p.chips.push_back(chip);
    return p;
}

TEST(ApiReportSnapshot, GathersCopiesWithoutFailing) {
    StateFixture f;
    TempRoot tmp;
    f.state->root = tmp.root();
    MinerState runtime;
    runtime.pool.url = "stratum+tcp://worker:secret@pool.example:3333/path?x=1";
    runtime.chains = {brovand_api::ChainState{.id = 1, .chips = 114, .temp_source = "board_sensor"}};
    runtime.fans.rpm = 3000;
    f.runtime.first.send_replace(runtime);

    // Nothing resolved, no MAC file, no profiles, no history: no failure.
    rest::ChipBoardSnapshot a = rest::build_chip_board_report(*f.state, "/data/autotuner");
    EXPECT_EQ(a.pool_url, "stratum+tcp://pool.example:3333/path?x=1");
    EXPECT_FALSE(a.model.has_value());
    EXPECT_FALSE(a.mac_address.has_value());
    EXPECT_TRUE(a.profile_baselines.empty());
    EXPECT_TRUE(a.chip_health.empty());
    EXPECT_EQ(a.version, "0.9.0");
    ASSERT_EQ(a.chains.size(), 1U);
    EXPECT_EQ(a.chains[0].chips, 114);
    const rest::ChipBoardSnapshot b = rest::build_chip_board_report(*f.state, "/data/autotuner");
    EXPECT_NE(a.report_id, b.report_id);
    EXPECT_EQ(a.report_id_text.size(), 36U);

    // Model label: chip type + " miner", the hash-board type over it.
    HardwareInfo i = info("BM1398", "high", "am2");
    f.state->hardware_info->set(i);
    EXPECT_EQ(rest::build_chip_board_report(*f.state, "/d").model, "BM1398 miner");
    EXPECT_EQ(rest::build_chip_board_report(*f.state, "/d").chip_id, 0x1398);
    i.hb_type = "BHB42601";
    f.state->hardware_info->set(i);
    EXPECT_EQ(rest::build_chip_board_report(*f.state, "/d").model, "BHB42601");

    tmp.write("/sys/class/net/eth0/address", "aa:bb:cc:dd:ee:ff\n");
    EXPECT_EQ(rest::build_chip_board_report(*f.state, "/d").mac_address, "aa:bb:cc:dd:ee:ff");
}

TEST(ApiReportSnapshot, OnlyChainsSixToEightHaveBaselines) {
    TempRoot tmp;
    for (std::uint8_t chain : {1, 2, 7}) {
        ASSERT_TRUE(brovand_autotuner::profile::save_profile(tmp.root(), profile_for(chain), "/data/autotuner"));
    }
    const auto profiles = rest::load_saved_tuning_profile(tmp.root(), "/data/autotuner");
    ASSERT_EQ(profiles.size(), 1U);
    EXPECT_EQ(profiles.begin()->first, 7);

    StateFixture f;
    f.state->root = tmp.root();
    const rest::ChipBoardSnapshot s = rest::build_chip_board_report(*f.state, "/data/autotuner");
    ASSERT_EQ(s.profile_baselines.size(), 1U);
    EXPECT_EQ(s.profile_baselines[0].chain_id, 7);
    ASSERT_EQ(s.profile_baselines[0].chips.size(), 1U);
    EXPECT_EQ(s.profile_baselines[0].chips[0].grade, "B");
    EXPECT_EQ(s.profile_baselines[0].chips[0].nonces_counted, 1234U);
}

TEST(ApiReportSnapshot, ParseTestId) {
    const auto ok = rest::parse_test_id("123e4567-e89b-42d3-a456-426614174000");
    EXPECT_TRUE(std::holds_alternative<brovand_common::Uuid>(ok));
    const auto bad = rest::parse_test_id("not-a-uuid");
    ASSERT_TRUE(std::holds_alternative<brovand_api::http::Response>(bad));
    const auto& r = std::get<brovand_api::http::Response>(bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"message":"invalid test_id: not-a-uuid","status":"error"})");
}

}  // namespace
