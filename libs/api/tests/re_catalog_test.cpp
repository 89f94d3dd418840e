// The reference catalogs under /api/re/catalog: exact bytes of documents of
// each style, the same answer on every request, key order, and the lookups
// and frames the documents compute.
#include <brovand_api/routes/catalogs/re_catalog.hpp>

#include "document_checks.hpp"

#include <brovand_api_types/descriptors.hpp>
#include <brovand_api_types/psu_apw_protocol.hpp>
#include <brovand_api_types/re_catalog.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace {

namespace rc = brovand_api_types::re_catalog;
namespace catalog = brovand_api::routes::re_catalog;
namespace http = brovand_api::http;
using brovand_api::test::keys_sorted_everywhere;

const std::string FLAT_HEADER =
    R"j({"schema":"brovaos.re.catalog.v1","read_only":true,"hardware_reads":false,"hardware_writes":false,)j"
    R"j("config_writes":false,"mining_control":false,"source_crate":"brovand-api-types")j";
const std::string META =
    R"j("meta":{"config_writes":false,"hardware_reads":false,"hardware_writes":false,"mining_control":false,)j"
    R"j("read_only":true,"schema":"brovaos.re.catalog.v1","source_crate":"brovand-api-types"})j";

const std::string BM1387 =
    R"j({"family":"bm1387","label":"BM1387","registers":[)j"
    R"j({"address":0,"name":"ChipAddress","reset_value":327614464,"description":"CHIP_ID[31:16]=0x1387 + ADDR[7:0] chip address"},)j"
    R"j({"address":8,"name":"Hashrate","reset_value":2147483648,"description":"Hash rate in 2^24 units"},)j"
    R"j({"address":12,"name":"PllParameter","reset_value":0,"description":"FBDIV[31:24] / REFDIV[23:16] / POSTDIV1[15:8] / POSTDIV2[7:0]"},)j"
    R"j({"address":24,"name":"TicketMask","reset_value":0,"description":"Difficulty mask (bit-reversed encoding)"},)j"
    R"j({"address":28,"name":"MiscControl","reset_value":0,"description":"Baud divider + clock + GPIO + AsicBoost enable"},)j"
    R"j({"address":32,"name":"I2cControl","reset_value":16777216,"description":"I2C bus master register passthrough"}]})j";

const std::string THERMAL_DEFAULTS =
    R"j("reference_temp_c":55.0,"derating_threshold_c":60.0,"derating_per_c":0.003,"emergency_temp_c":75.0,)j"
    R"j("hysteresis_band_c":3.0,"min_scale":0.3)j";
const std::string THERMAL_MODEL =
    FLAT_HEADER + R"j(,"defaults":{)j" + THERMAL_DEFAULTS + R"j(},"constants":{)j" + THERMAL_DEFAULTS +
    R"j(,"immersion_offset_c":20.0},"vnish_profile_switching":{"lower_profile_temp_c":85.0,)j"
    R"j("lower_profile_fan_pwm_percent":90,"raise_profile_temp_c":60.0,"raise_profile_fan_pwm_percent":50,)j"
    R"j("sustain_window_seconds":60},"fan_safety_caps":[)j"
    R"j({"mode":"quiet_home","display":"Quiet Home","max_pwm":10,"safety_cap_pwm":10},)j"
    R"j({"mode":"home","display":"Home","max_pwm":30,"safety_cap_pwm":30},)j"
    R"j({"mode":"balanced","display":"Balanced","max_pwm":64,"safety_cap_pwm":64},)j"
    R"j({"mode":"advanced","display":"Advanced","max_pwm":100,"safety_cap_pwm":100},)j"
    R"j({"mode":"hashrate_max","display":"Hashrate Max","max_pwm":100,"safety_cap_pwm":100}]})j";

std::string apw_command(int code, std::string_view name, bool destructive, bool echo) {
    return R"j({"code":)j" + std::to_string(code) + R"j(,"command":")j" + std::string(name) + R"j(","destructive":)j" +
           (destructive ? "true" : "false") + R"j(,"echo_ack":)j" + (echo ? "true" : "false") + "}";
}

const std::string APW_PSU =
    R"j({"apw12_dual_output":{"ac_input_count":2,"ac_voltage_max_v":240,"ac_voltage_min_v":200,"outputs":[)j"
    R"j({"connector":"J3/J4","max_current_a":233.0,"max_power_w":3495.0,"output":"out1_hash_board",)j"
    R"j("role":"hash_boards","voltage_max_v":15.0,"voltage_min_v":12.0,"watchdog_can_cut":true},)j"
    R"j({"connector":"J6","max_current_a":15.0,"max_power_w":180.0,"output":"out2_control_board",)j"
    R"j("role":"control_board_and_fans","voltage_max_v":12.0,"voltage_min_v":12.0,"watchdog_can_cut":false}],)j"
    R"j("pfc_bus_voltage_max_v":420,"pfc_bus_voltage_min_v":410},"commands":[)j" +
    apw_command(1, "get_fw_version", false, false) + "," + apw_command(2, "get_hw_version", false, false) + "," +
    apw_command(3, "get_voltage", false, false) + "," + apw_command(4, "measure_voltage", false, false) + "," +
    apw_command(5, "read_state", false, false) + "," + apw_command(6, "read_cal", false, false) + "," +
    apw_command(129, "watchdog", false, true) + "," + apw_command(131, "set_voltage", true, true) + "," +
    apw_command(134, "write_cal", true, true) +
    R"j(],"dac_formula":{"adc_raw_800_voltage_v":12.708658218383789,"dac_0xc8_voltage_v":12.499200820922852,)j"
    R"j("offset_per_count_v":-0.01304600015282631,"reference_v":15.108400344848633,"voltage_12_5_dac_code":200},)j"
    R"j("frame":{"checksum":"8-bit sum over length + cmd + payload","preamble":[85,170],)j"
    R"j("shape":"[0x55, 0xAA, length, cmd, payload..., checksum]"},"frame_examples":{)j"
    R"j("set_12_5v":[85,170,4,131,200,79],"watchdog_disable":[85,170,4,129,0,133],)j"
    R"j("watchdog_enable":[85,170,4,129,1,134]},)j" +
    META + "}";

const std::string BOOT_ORCHESTRATION =
    FLAT_HEADER +
    R"j(,"phases":["pre_boot","hal_ready","pic_ready","psu_ready","asic_enumerated","thermal_armed",)j"
    R"j("stratum_connected","mining_capable","autotuner_armed"],"subsystem_bringup_order":["init","hal","pic","psu",)j"
    R"j("asic","thermal","stratum","autotuner","mining_api","dashboard","fleet_installer","telemetry","recovery"],)j"
    R"j("subsystem_teardown_order":["recovery","telemetry","fleet_installer","dashboard","mining_api","autotuner",)j"
    R"j("stratum","thermal","asic","psu","pic","hal","init"],"subsystem_dependencies":[)j"
    R"j({"subsystem":"hal","requires":"init"},{"subsystem":"pic","requires":"hal"},)j"
    R"j({"subsystem":"psu","requires":"pic"},{"subsystem":"asic","requires":"psu"},)j"
    R"j({"subsystem":"asic","requires":"hal"},{"subsystem":"thermal","requires":"hal"},)j"
    R"j({"subsystem":"thermal","requires":"asic"},{"subsystem":"stratum","requires":"init"},)j"
    R"j({"subsystem":"autotuner","requires":"asic"},{"subsystem":"autotuner","requires":"thermal"},)j"
    R"j({"subsystem":"mining_api","requires":"init"},{"subsystem":"dashboard","requires":"init"},)j"
    R"j({"subsystem":"fleet_installer","requires":"init"},{"subsystem":"telemetry","requires":"mining_api"},)j"
    R"j({"subsystem":"recovery","requires":"init"},{"subsystem":"recovery","requires":"pic"}]})j";

class ReCatalogRoutes : public brovand_api::test::DocumentRoutes {};

TEST_F(ReCatalogRoutes, GoldenDocuments) {
    expect_goldens({
        {"/api/re/catalog/asic-registers/bm1387", BM1387},
        {"/api/re/catalog/thermal-model", THERMAL_MODEL},
        {"/api/re/catalog/apw-psu", APW_PSU},
        {"/api/re/catalog/boot-orchestration", BOOT_ORCHESTRATION},
    });
}

TEST_F(ReCatalogRoutes, EveryPathAnswersTheSameBytesWhateverTheQuery) {
    std::set<std::string> bound;
    for (const http::Binding& b : catalog::re_catalog_routes()) bound.insert(b.path);
    EXPECT_EQ(bound.size(), 21U);
    for (const catalog::CatalogDocument& d : catalog::catalog_documents()) {
        const std::string path(d.path);
        SCOPED_TRACE(path);
        EXPECT_TRUE(bound.contains(path));
        const std::string body = stable_body(path);
        const bool bare = path.starts_with("/api/re/catalog/asic-registers/");
        const bool flat = body.starts_with(FLAT_HEADER + ",");
        const bool nested = body.find(META) != std::string::npos;
        EXPECT_EQ(int(bare) + int(flat) + int(nested), 1);
        if (nested) {
            EXPECT_TRUE(keys_sorted_everywhere(body));
        }
    }
    EXPECT_EQ(get("/api/re/catalog").body, get("/api/re/catalog/index").body);
}

TEST(ReCatalogDocuments, IndexListsTheSeventeenCatalogsEachServed) {
    const nlohmann::json index = nlohmann::json::parse(catalog::catalog_index());
    ASSERT_EQ(index.at("catalogs").size(), 17U);
    EXPECT_EQ(index.at("catalogs").front().at("name"), "asic_registers");
    EXPECT_EQ(index.at("catalogs").back().at("name"), "s21_fixture_production_warnings");
    std::set<std::string> served;
    for (const catalog::CatalogDocument& d : catalog::catalog_documents()) served.emplace(d.path);
    for (const nlohmann::json& entry : index.at("catalogs")) {
        const std::string path = entry.at("path");
        EXPECT_TRUE(served.contains(path)) << path;
        EXPECT_NE(path, "/api/re/catalog");
        EXPECT_FALSE(path.starts_with("/api/re/catalog/asic-registers/")) << path;
    }
}

TEST(ReCatalogDocuments, CombinedRegisterMapsHoldTheSingleMapsByteForByte) {
    const std::string combined = catalog::asic_registers();
    EXPECT_EQ(combined,
              FLAT_HEADER + R"j(,"families":[)j" + catalog::asic_registers_bm1387() + "," +
                  catalog::asic_registers_bm1397() + "]}");
    const nlohmann::json bm1397 = nlohmann::json::parse(catalog::asic_registers_bm1397());
    EXPECT_EQ(bm1397.at("label"), "BM1397+");
    ASSERT_EQ(bm1397.at("registers").size(), 32U);
    EXPECT_EQ(bm1397.at("registers").back().at("address"), 140);
    EXPECT_EQ(bm1397.at("registers")[15].at("reset_value"), 4278190080U);
}

TEST(ReCatalogDocuments, FloatsWidenedInNestedDocumentsOnly) {
    const std::string diode = catalog::diode_voltage();
    // A bi_bo row: 0.0 and the widened 0.05; a clk row: the widened range.
    EXPECT_NE(diode.find(R"j("pin":"bi_bo","voltage_range_v":null,"voltage_tolerance_v":0.05000000074505806,)j"
                         R"j("voltage_v":0.0})j"),
              std::string::npos);
    EXPECT_NE(diode.find(R"j("pin":"clk","voltage_range_v":[0.699999988079071,0.8999999761581421],)j"
                         R"j("voltage_tolerance_v":null,"voltage_v":null})j"),
              std::string::npos);
    EXPECT_NE(diode.find(R"j("measured_v":0.8,)j"), std::string::npos);
    EXPECT_NE(diode.find(R"j("voltage_v":1.7000000476837158)j"), std::string::npos);
    EXPECT_NE(catalog::thermal_model().find(R"j("min_scale":0.3})j"), std::string::npos);
}

TEST(ReCatalogDocuments, BootFlowTiersAndPinnedFrames) {
    const nlohmann::json flow = nlohmann::json::parse(catalog::boot_flow());
    ASSERT_EQ(flow.at("timelines").size(), 4U);
    EXPECT_EQ(flow["timelines"][2].at("timeline").dump(), flow["timelines"][3].at("timeline").dump());
    EXPECT_NE(catalog::boot_flow().find("\"/sbin/init \u2192 rc.S \u2192 runlevel 5\""), std::string::npos);

    const nlohmann::json plan = nlohmann::json::parse(catalog::bm1362_baud_init());
    EXPECT_EQ(plan["byte_pinned_frames"]["miscctrl_register_0x18_triple_write"].dump(),
              "[85,170,81,9,0,24,0,193,0,176,11]");
    EXPECT_EQ(plan["init_spec"]["chip_id"].dump(), "[19,98]");
    EXPECT_EQ(plan["forbidden_miscctrl"]["value"], 1086390455);

    const nlohmann::json fpga = nlohmann::json::parse(catalog::fpga_registers());
    EXPECT_EQ(fpga["baud_examples"].dump(),
              R"j({"divisor_0x03_baud":3125000,"divisor_0x6c_baud":114678,"divisor_for_3125000_baud":3})j");
    EXPECT_EQ(fpga["windows"][3]["chain0_first_absolute_address"], 1136668676);
}

TEST(ReCatalogLookups, BhbSkuTable) {
    struct Case {
        std::string sku;
        std::optional<std::string> chip;
    };
    const std::vector<Case> cases = {
        {"BHB42601", "BM1362"},  {"BHB42801", "BM1366"},  {"BHB56902", "BM1366"}, {"BHB56802", "BM1366"},
        {"BHB68603", "BM1368"},  {"BHB68603-", "BM1368"}, {"BHB68606", "BM1368"}, {"BHB68999", "BM1370"},
        {"A3HB7xxxx", "BM1370"}, {" BHB42601\t", "BM1362"}, {"bhb42601", std::nullopt}, {"BHB4", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sku);
        const rc::BhbSkuRow* row = rc::lookup_bhb_sku(c.sku);
        ASSERT_EQ(row != nullptr, c.chip.has_value());
        if (row != nullptr) {
            EXPECT_EQ(row->chip_family, *c.chip);
        }
    }
    EXPECT_NE(catalog::eeprom_bhb_skus().find(R"j({"chip_family":"BM1366","recognized":true,"sku":"BHB42801"})j"),
              std::string::npos);
}

TEST(ReCatalogLookups, FrameChecksumsAndDestructiveClasses) {
    namespace apw = brovand_api_types::psu_apw_protocol;
    EXPECT_EQ(apw::build_frame(0x83, 200), (std::array<std::uint8_t, 6>{0x55, 0xAA, 0x04, 0x83, 0xC8, 0x4F}));
    EXPECT_EQ(apw::build_frame(0xFF, 0xFD)[5], 0x00);
    std::vector<int> destructive;
    for (const rc::ControllerOpcode& o : rc::controller_opcodes()) {
        if (rc::controller_opcode_destructive(o.code)) destructive.push_back(o.code);
    }
    EXPECT_EQ(destructive, (std::vector<int>{1, 2, 3, 6, 7}));
    EXPECT_FALSE(rc::controller_opcode_destructive(0x00));
    EXPECT_FALSE(rc::controller_opcode_destructive(0x08));
}

TEST(ReCatalogLookups, ChipSlugsAreProfileChipKeys) {
    namespace registry = brovand_silicon_profiles::registry;
    for (const rc::AsicRegisterMap& map : {rc::bm1387_register_map(), rc::bm1397_register_map()}) {
        EXPECT_TRUE(registry::chip_from_key(map.family).has_value()) << map.family;
    }
    for (const brovand_api_types::descriptors::PresetModel& m : brovand_api_types::descriptors::power_preset_models()) {
        EXPECT_TRUE(registry::chip_from_key(m.chip_family).has_value()) << m.chip_family;
        EXPECT_TRUE(registry::miner_model_from_key(m.model).has_value()) << m.model;
    }
}

}  // namespace
