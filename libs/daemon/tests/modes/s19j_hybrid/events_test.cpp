#include <brovand/modes/s19j_hybrid/bringup_events.hpp>
#include <brovand/modes/s19j_hybrid/enable_events.hpp>
#include <brovand/modes/s19j_hybrid/run_events.hpp>

#include <array>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>

namespace brovand::s19j_hybrid_mining {
namespace events_test {

namespace blog = brovand_common::log;
using brovand_common::sim::CapturedField;
using brovand_common::sim::CaptureSubscriber;

constexpr auto T = blog::FieldKind::Text;
constexpr auto D = blog::FieldKind::Debug;

struct Case {
    const char* label;
    std::function<void()> emit;
    blog::Level level;
    std::string message;
    std::vector<CapturedField> fields;
    // Long lab texts are compared by their beginning.
    bool prefix_only = false;
};

void expect_case(const Case& c) {
    SCOPED_TRACE(c.label);
    CaptureSubscriber capture{blog::Level::Trace};
    c.emit();
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].target, "brovand::s19j_hybrid_mining");
    if (c.prefix_only) {
        EXPECT_TRUE(events[0].message.starts_with(c.message)) << events[0].message;
    } else {
        EXPECT_EQ(events[0].message, c.message);
    }
    EXPECT_EQ(events[0].fields, c.fields);
}

const std::array<std::uint8_t, 3> ALL_PICS = {0x20, 0x21, 0x22};
const std::array<std::uint8_t, 3> HW_BYTES = {0x0A, 0xFF, 0x01};

TEST(HybridEvents, BringUpCatalogueRendersMessagesAndTypedFieldsInOrder) {
    namespace ev = bringup_events;
    const Case cases[] = {
        {"bare milliseconds in the prefix, the field after the others",
         [] { ev::psu_heartbeat_armed_hz(1234, 1); },
         blog::Level::Info,
         "[T+1234] PSU heartbeat armed, hz=1",
         {{"hz", D, "1"}, {"t_ms", D, "1234"}}},
        {"two-digit hex in the message and the address field",
         [] { ev::phase_0d_wave_55l_bus_prime_warmup_0x_before(7, 0x0B, 0x20); },
         blog::Level::Info,
         "[T+7] Phase 0d (Wave-55l): bus-prime warmup on 0x0B BEFORE selected 0x20",
         {{"t_ms", D, "7"}, {"addr", T, "0x0B"}}},
        {"byte list in the message, its length as the field",
         [] { ev::psu_hw_version_bytes(3, HW_BYTES); },
         blog::Level::Info,
         "PSU HW version bytes: [0A, FF, 01]",
         {{"hw_len", D, "3"}}},
        {"address lists and an optional address in debug form",
         [] { ev::ce_012_run_scope_hard_stop_guard_armed_de(ALL_PICS, std::span(ALL_PICS).first(2), 0x20, 0x21); },
         blog::Level::Info,
         "CE-012: run-scope hard-stop guard armed to de-energize ALL S19 dsPIC controllers on teardown (no "
         "AC-cycle needed between standalone runs)",
         {{"teardown_disable_addrs", T, "[20, 21, 22]"},
          {"active_dspic_addrs", T, "[20, 21]"},
          {"selected_pic_addr", T, "0x20"},
          {"effective_chain_dspic_addr", D, "Some(\"0x21\")"}}},
        {"an absent optional address",
         [] { ev::wave_55l_chain_uart_decoupled_selected_pic_addr_via(0x22, "/dev/ttyS1", "/dev/ttyS3", std::nullopt); },
         blog::Level::Info,
         "Wave-55l: chain UART decoupled from selected_pic_addr via BROVA_AM2_CHAIN_UART_OVERRIDE",
         {{"selected_pic_addr", T, "0x22"},
          {"pic_serial_device", T, "/dev/ttyS1"},
          {"chain_uart_device", T, "/dev/ttyS3"},
          {"effective_chain_dspic_addr", D, "None"}}},
        {"chain mask as three binary digits, the message's address an argument of its own",
         [] { ev::phase_1_pic_init_i2c_0x_active_chain_gated(0b001, 0x20); },
         blog::Level::Info,
         "Phase 1: PIC init at I2C 0x20 (active-chain gated)",
         {{"active_mask", T, "0b001"}}},
        {"refusal reasons in the message and as a text field",
         [] { ev::energize_refused(90, "chain 1: sku mismatch"); },
         blog::Level::Error,
         "[T+90] [ENERGIZE-REFUSED] chain 1: sku mismatch",
         {{"t_ms", D, "90"}, {"reasons", T, "chain 1: sku mismatch"}}},
        {"constant switch text filled in by the table",
         [] { ev::phase_0c_brova_am2_zero_psu_bytes_1_hard(12, "gpio-bitbang"); },
         blog::Level::Info,
         "[T+12] Phase 0c: BROVA_AM2_ZERO_PSU_BYTES=1 — hard-skipping smart-APW12/Kovu gpio-bitbang branch under "
         "psu_override (zero PSU bytes; PWR_CONTROL-only mode)",
         {{"t_ms", D, "12"}, {"env_gate", T, "BROVA_AM2_ZERO_PSU_BYTES=1"}, {"transport", T, "gpio-bitbang"}}},
        {"ladder counters and the firmware byte",
         [] { ev::rung_2_reset_jump_attempt_get_version_fw_byte(400, 0x21, 2, 0x82, 3); },
         blog::Level::Info,
         "[T+400] Rung 2 (RESET→JUMP) attempt 2/3: GET_VERSION fw_byte=0x82",
         {{"t_ms", D, "400"}, {"addr", T, "0x21"}, {"attempt", D, "2"}, {"fw", T, "0x82"}}},
        {"a rail voltage as a real, a debug level",
         [] { ev::power_psu_override_voltage_v_looks_unusual_antminer_psu(15.0); },
         blog::Level::Warn,
         "[power.psu_override].voltage_v looks unusual for an Antminer PSU rail (expected ~12.0-14.5 V) — this is "
         "the PSU OUTPUT rail, not the ~1.3 V chip voltage; proceeding anyway",
         {{"voltage_v", D, "15.0"}}},
        {"a debug event without fields",
         [] { ev::phase_0p_post_eeprom_dspic_grace_disabled_config_am2(); },
         blog::Level::Debug,
         "Phase 0p: post-EEPROM dsPIC grace disabled by config (am2_post_eeprom_dspic_grace_ms = 0)",
         {}},
        {"the fixed device name",
         [] { ev::re_018_kernel_uart_unbind_returned_error_but_driver("EBUSY"); },
         blog::Level::Info,
         "RE-018 kernel-UART: unbind returned an error but driver link is gone; set BROVA_PREFER_KERNEL_UART=1",
         {{"device", T, "43c03000.chain1-work-tx"}, {"error", T, "EBUSY"}}},
    };
    for (const Case& c : cases) expect_case(c);
}

TEST(HybridEvents, EnableCatalogueRendersMessagesAndTypedFieldsInOrder) {
    namespace ev = enable_events;
    const std::array<std::uint8_t, 2> reply = {0x3B, 0x00};
    const Case cases[] = {
        {"two decimals, NaN as NaN, verdict text, address after the numbers",
         [] {
             ev::am2_25_rail_proxy_verdict_lm75_c_delta_c(30000, 0x21, 41.256, std::nan(""), 3, 0, 25000, true, false,
                                                         "RAIL_UP");
         },
         blog::Level::Info,
         "[T+30000] AM2 .25 rail-proxy verdict: lm75=41.26C delta=NaNC verdict=RAIL_UP (EFFECTIVE chain PIC 0x21, "
         "0x3B/0x3C passthrough) — RAIL_UP = chips drawing power (warming board);",
         {{"addr", T, "0x21"},
          {"lm75_c", D, "41.256"},
          {"delta_c", D, "NaN"},
          {"sensors_ok_read1", D, "3"},
          {"sensors_ok_read2", D, "0"},
          {"delta_ms", D, "25000"},
          {"above_ambient", D, "true"},
          {"delta_up", D, "false"},
          {"verdict", T, "RAIL_UP"},
          {"rail_proof", T, "lm75-die-temp-proxy-not-physical-dmm"},
          {"t_ms", D, "30000"}},
         true},
        {"raw reply lists, an empty one for an incomplete read",
         [&reply] { ev::raw_framed_telemetry_dump_0x_summary_empty_vec_means(5, 0x20, reply, {}, reply, {}); },
         blog::Level::Info,
         "[T+5] RAW FRAMED TELEMETRY DUMP (0x20) summary — empty Vec means the byte-wise read was incomplete (partial "
         "bytes are in the per-call warn line above).",
         {{"addr", T, "0x20"},
          {"get_voltage_3b_len9", T, "[3B, 00]"},
          {"get_voltage_3b_len6", T, "[]"},
          {"measure_3a_len9", T, "[3B, 00]"},
          {"measure_3a_len6", T, "[]"},
          {"t_ms", D, "5"}},
         true},
        {"open-core values, the constant gate text",
         [] { ev::am2_25_open_core_experiment_armed_enumerating_bm1362_chip(9, 13700, 14200, 13700); },
         blog::Level::Warn,
         "[T+9] AM2 .25 OPEN-CORE experiment ARMED: enumerating the BM1362 chip string AT 14200 mV (open-core) "
         "instead of 13700 mV (steady). Will ramp DOWN to 13700 mV after enum > 0. Matches LuxOS/.79 + bosminer + "
         "AMTC cold-boot.",
         {{"t_ms", D, "9"},
          {"steady_mv", D, "13700"},
          {"open_core_mv", D, "14200"},
          {"env_gate", T, "BROVA_AM2_OPEN_CORE_VOLTAGE=1 + .25 fingerprint + BROVA_AM2_ALLOW_LAB_OVERVOLT=1"}}},
    };
    for (const Case& c : cases) expect_case(c);
}

TEST(HybridEvents, RunCatalogueRendersMessagesAndTypedFieldsInOrder) {
    namespace ev = run_events;
    const Case cases[] = {
        {"eight-digit and two-digit register words in the message",
         [] { ev::fpga_state_ctrl_0x_baud_0x_work_time_0x(0x00901002, 0x6C, 0x1F4); },
         blog::Level::Info,
         "FPGA state: CTRL=0x00901002, BAUD=0x6C, WORK_TIME=0x000001F4",
         {}},
        {"register fields as text, the baud register at least two digits",
         [] { ev::fix_c_fpga_chain_common_ctrl_baud_pre_programmed(3, 0x0, 0x00901002, 0x6C, 1); },
         blog::Level::Info,
         "[T+3] Fix-C: FPGA chain-common CTRL+BAUD pre-programmed before cold enum (confound clear; serial-dispatch "
         "never writes it pre-enum)",
         {{"ctrl_before", T, "0x00000000"},
          {"ctrl_after", T, "0x00901002"},
          {"baud", T, "0x6C"},
          {"chain", D, "1"},
          {"t_ms", D, "3"}}},
        {"the baud label as text where the divisor is hex",
         [] { ev::fpga_baud_divisor_programmed_active_asic_baud(0x03, "3M"); },
         blog::Level::Info,
         "FPGA BAUD divisor programmed for active ASIC baud",
         {{"divisor", T, "0x03"}, {"baud", T, "3M"}}},
        {"an error with counters and status words",
         [] { ev::am2_no_nonce_stall_detected_forcing_home_hard_stop(12, 0, 120, 0x1, 0xABCDEF01, 0x0); },
         blog::Level::Error,
         "AM2 no-nonce stall detected - forcing home hard-stop",
         {{"work_sent", D, "12"},
          {"shares", D, "0"},
          {"timeout_s", D, "120"},
          {"tx_stat", T, "0x00000001"},
          {"tx_last", T, "0xABCDEF01"},
          {"rx_stat", T, "0x00000000"}}},
        {"status line with two decimals",
         [] { ev::hashrate_status(101.5, 40, 2, 0, 3600); },
         blog::Level::Info,
         "101.50 TH/s — 40 nonces, 2 shares, 0 CRC errs, 3600s uptime",
         {}},
    };
    for (const Case& c : cases) expect_case(c);
}

TEST(HybridEvents, LevelBelowTheFilterIsNotEmitted) {
    CaptureSubscriber capture{blog::Level::Warn};
    bringup_events::psu_probe_start(1);                                      // INFO
    bringup_events::phase_0p_post_eeprom_dspic_grace_disabled_config_am2();  // DEBUG
    bringup_events::psu_probe_failed_continuing_cold_boot_will_still_run("nak");  // WARN
    bringup_events::energize_refused(2, "x");                                // ERROR
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].level, blog::Level::Warn);
    EXPECT_EQ(events[1].level, blog::Level::Error);
}

// Every row of every catalogue: the format renders with exactly as many
// arguments as it has placeholders (one fewer falls back to the raw format),
// uses only the placeholder forms the emitter knows, and names each field once.
TEST(HybridEvents, EveryRowIsWellFormed) {
    struct Catalogue {
        const char* name;
        std::span<const events::EventRow> rows;
        std::size_t size;
    };
    const Catalogue catalogues[] = {{"bring-up", bringup_events::table(), 99},
                                    {"enable", enable_events::table(), 97},
                                    {"run", run_events::table(), 96}};
    const std::set<std::string> known_specs = {"", ":02X", ":08X", ":02X?", ":.2"};
    const std::array<std::uint8_t, 1> one = {0x20};
    for (const auto& cat : catalogues) {
        SCOPED_TRACE(cat.name);
        EXPECT_EQ(cat.rows.size(), cat.size);
        for (std::size_t i = 0; i < cat.rows.size(); ++i) {
            const auto& row = cat.rows[i];
            const std::string_view format = row.format;
            SCOPED_TRACE(testing::Message() << "row " << i << ": " << format);
            EXPECT_NE(row.level, blog::Level::Trace);
            std::vector<events::Value> args;
            std::size_t pos = 0;
            while ((pos = format.find('{', pos)) != std::string_view::npos) {
                const auto end = format.find('}', pos);
                ASSERT_NE(end, std::string_view::npos);
                const std::string spec(format.substr(pos + 1, end - pos - 1));
                EXPECT_TRUE(known_specs.contains(spec)) << spec;
                if (spec == ":02X?") {
                    args.push_back(events::hex_list(one));
                } else if (spec == ":.2") {
                    args.push_back(events::real(1.0));
                } else {
                    args.push_back(events::u(0x20));
                }
                pos = end + 1;
            }
            ASSERT_EQ(args.size(), events::placeholder_count(format));
            const std::string rendered = events::render_message(row, args);
            EXPECT_EQ(rendered.find('{'), std::string::npos) << rendered;
            if (!args.empty()) {
                EXPECT_EQ(events::render_message(row, std::span(args).first(args.size() - 1)), format);
            }
            std::set<std::string_view> names;
            events::for_each_field(row.fields, [&names](const events::FieldSpec& f) {
                EXPECT_FALSE(f.name.empty());
                EXPECT_TRUE(names.insert(f.name).second) << f.name;
                EXPECT_EQ(f.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string_view::npos)
                    << f.name;
                EXPECT_TRUE(!f.is_constant || !f.constant.empty()) << f.name;
            });
        }
    }
}

}  // namespace events_test
}  // namespace brovand::s19j_hybrid_mining
