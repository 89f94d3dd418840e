// The BeagleBone mode's events whose values are easy to get wrong: f32
// temperatures, zero-padded hex forms, derived counts, bounded previews,
// fields left out when they have no value, and the link warnings' order.

#include <brovand/modes/beaglebone/events.hpp>
#include <brovand/modes/beaglebone/topology.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace brovand::am3_bb_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;

TEST(BbEvents, ValueForms) {
    const std::vector<std::uint8_t> many(200, 0xA5);
    std::string preview96;
    for (int i = 0; i < 96; ++i) preview96 += i == 0 ? "A5" : " A5";
    struct Case {
        const char* name;
        std::function<void()> emit;
        std::map<std::string, std::string> want;  // field -> value as recorded
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"f32 temperatures keep their own shortest form",
         [] { events::lm75_bridge_temperature(1, 0x21, 0x48, "runtime", 45.1F, std::vector<std::uint8_t>{0x07, 0x3C}); },
         {{"temp_c", "45.1"}, {"addr", "0x21"}, {"sensor", "0x48"}, {"reply", "[07, 3C]"}},
         {}},
        {"bridged poll",
         [] { events::runtime_lm75_poll_bridged(3, 15000, 12, 61.3F, 3, 15000); },
         {{"last_good_max_temp_c", "61.3"}, {"last_good_age_ms", "15000"}, {"consecutive_misses", "3"}},
         {}},
        {"hex8 zero-padded",
         [] { events::apw_tunnel_constructed(1, 0x0A); },
         {{"psu_bus", "1"}, {"psu_addr", "0x0A"}},
         {}},
        {"hex32 zero-padded",
         [] { events::fast_uart_value_override(0x3011, 0x1); },
         {{"env", "BROVA_AM3_BB_FAST_UART_VALUE"}, {"default_fast_uart", "0x00003011"}, {"override_fast_uart", "0x00000001"}},
         {}},
        {"stub frame words",
         [] { events::stub_nonce_frame(2, 8, 3, 0x80, 0x00AB, 0xABCD); },
         {{"chain", "2"}, {"job_id", "8"}, {"flags", "0x80"}, {"vbits", "0x00AB"}, {"nonce", "0x0000ABCD"}},
         {}},
        {"silent GetAddress window",
         [] { events::get_address_response(0, "kernel", {}, 126, 2); },
         {{"get_address_rx_bytes", "0"}, {"approx_chips", "0"}, {"approx_9b_frames", "0"}, {"rx_preview", ""}},
         {}},
        {"long GetAddress window shows 96 bytes",
         [&] { events::get_address_response(0, "devmem", many, 126, 2); },
         {{"get_address_rx_bytes", "200"}, {"approx_chips", "40"}, {"approx_9b_frames", "22"}, {"rx_preview", preview96}},
         {}},
        {"residual drain counts all, previews 96",
         [&] { events::residual_rx_drained(1, "pre-mining", 200, many); },
         {{"drained_rx_bytes", "200"}, {"rx_preview", preview96}, {"stage", "pre-mining"}},
         {}},
        {"byte and number lists",
         [] {
             events::dspic_service_started(0, std::vector<std::uint8_t>{0x50, 0x57});
             events::enumeration_complete(2, 126, 1, std::vector<std::uint64_t>{0, 12}, std::vector<std::uint64_t>{});
         },
         {{"denylist", "[50, 57]"}, {"initial_rx_bytes", "[0, 12]"}, {"fast_rx_bytes", "[]"}},
         {}},
        {"share without a difficulty leaves the field out",
         [] { events::serial88_valid_share(0, "j1", 5, 0x1234, 0x20000000, std::nullopt); },
         {{"small_core", "5"}, {"nonce", "0x00001234"}, {"version", "0x20000000"}},
         {"achieved_difficulty"}},
        {"share difficulty as a plain decimal",
         [] { events::asic86_valid_share(1, 3, "j2", 0xFFFFFFFF, 0x20000000, 1000.0); },
         {{"response_chain", "3"}, {"nonce", "0xFFFFFFFF"}, {"achieved_difficulty", "1000"}},
         {"small_core"}},
        {"the pool shown without its credentials",
         [] { events::mining_active(3, 378, 20000, "serial88", "stratum+tcp://user:secret@pool.example:3333"); },
         {{"chains", "3"}, {"total_chips", "378"}, {"dispatch_interval_us", "20000"}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureSubscriber logs;
        c.emit();
        const auto got = logs.events();
        ASSERT_FALSE(got.empty());
        std::map<std::string, std::string> seen;
        for (const auto& e : got) {
            EXPECT_EQ(e.target, events::TARGET);
            for (const auto& f : e.fields) seen[f.name] = f.value;
        }
        for (const auto& [name, value] : c.want) EXPECT_EQ(seen[name], value) << name;
        for (const auto& name : c.absent) EXPECT_EQ(seen.count(name), 0u) << name;
        for (const auto& e : got) {
            if (e.field("pool")) {
                EXPECT_EQ(e.field("pool")->find("secret"), std::string::npos);
                EXPECT_NE(e.field("pool")->find("pool.example:3333"), std::string::npos);
            }
        }
    }
}

TEST(BbEvents, RefusalTextCarriesTheReasonsTwice) {
    CaptureSubscriber logs;
    events::energize_refused_telemetry_only("chain 1: blank EEPROM");
    events::energize_refused("chain 2: EEPROM unreadable");
    const auto got = logs.events();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message,
              "am3-bb: [ENERGIZE-REFUSED telemetry-only — would refuse if BROVA_AM2_STRICT_SKU_REFUSE=1] chain 1: blank EEPROM");
    EXPECT_EQ(got[0].field("reasons"), "chain 1: blank EEPROM");
    EXPECT_EQ(got[1].level, brovand_common::log::Level::Error);
    EXPECT_EQ(got[1].message, "am3-bb: [ENERGIZE-REFUSED] chain 2: EEPROM unreadable");
}

// The FastUART switches decide which warnings appear, and in which order.
TEST(BbEvents, FastUartLinkWarningsInOrder) {
    constexpr std::string_view DEFAULTING =
        "am3-bb: defaulting to 115200 mining; .79 live runs produced parsed nonce frames only when FastUART was skipped";
    constexpr std::string_view SKIPPING = "am3-bb: skipping BM1362 FastUART write and keeping chains at 115200";
    constexpr std::string_view ENABLING =
        "am3-bb: lab override active — enabling BM1362 FastUART handoff despite .79 live evidence";
    struct Case {
        const char* name;
        bool enable;
        bool skip;
        std::vector<std::string_view> messages;
    };
    const std::vector<Case> cases = {
        {"neither", false, false, {DEFAULTING, SKIPPING}},
        {"enable only", true, false, {ENABLING}},
        {"both: skip wins", true, true, {ENABLING, SKIPPING}},
        {"skip only", false, true, {DEFAULTING, SKIPPING}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvOverride baud = EnvOverride::unset("BROVA_AM3_BB_MINING_BAUD");
        EnvOverride value = EnvOverride::unset("BROVA_AM3_BB_FAST_UART_VALUE");
        EnvOverride enable = c.enable ? EnvOverride("BROVA_AM3_BB_ENABLE_FAST_UART", "")
                                      : EnvOverride::unset("BROVA_AM3_BB_ENABLE_FAST_UART");
        EnvOverride skip = c.skip ? EnvOverride("BROVA_AM3_BB_SKIP_FAST_UART", "0")
                                  : EnvOverride::unset("BROVA_AM3_BB_SKIP_FAST_UART");
        CaptureSubscriber logs;
        EXPECT_EQ(choose_link(3000000).skip_fast_uart, c.messages.back() == SKIPPING);
        std::vector<std::string_view> got;
        const auto events = logs.events();
        for (const auto& e : events) got.push_back(e.message);
        EXPECT_EQ(got, c.messages);
        for (const auto& e : events) {
            if (e.message != SKIPPING) continue;
            EXPECT_EQ(e.field("env"), "BROVA_AM3_BB_SKIP_FAST_UART");
            EXPECT_EQ(e.field("enable_env"), "BROVA_AM3_BB_ENABLE_FAST_UART");
        }
    }
}

}  // namespace
}  // namespace brovand::am3_bb_mining
