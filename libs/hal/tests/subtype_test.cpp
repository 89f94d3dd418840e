#include <brovand_hal/platform/subtype.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_hal/sim/i2c_board.hpp>
#include <brovand_hal/sim/i2c_models.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace st = brovand_hal::platform::subtype;
using st::VoltageControllerKind;
using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;

constexpr std::string_view UNKNOWN_WARN =
    "subtype: UNKNOWN string → NoPic fail-closed (no PIC/dsPIC voltage commands; report this subtype so it can be "
    "classified)";
constexpr std::string_view SUBTYPE_ONLY = "voltage controller classification: subtype-only (no PIC1704 probe needed)";

// Bus 0 with whatever the test attaches at 0x20.
using SimBoard = brovand_hal::sim::I2cBoard;

TEST(Subtype, ClassifiesSubtypeTextsWithoutProbing) {
    struct Case {
        std::optional<std::string> subtype;
        VoltageControllerKind kind;
        bool unknown_warning;
    };
    const Case cases[] = {
        {std::nullopt, VoltageControllerKind::Dspic33Ep, false},
        {"AMLCtrl_BHB56902", VoltageControllerKind::Dspic33Ep, false},
        {"amlctrl_bhb56801", VoltageControllerKind::Dspic33Ep, false},
        {"CVCtrl_BHB56902", VoltageControllerKind::NoPic, true},
        {"AMLCtrl_BHB68606", VoltageControllerKind::NoPic, false},
        {"S9_BHB09001", VoltageControllerKind::Pic16f1704, false},
        {"s9", VoltageControllerKind::Pic16f1704, false},
        {"S9J", VoltageControllerKind::Pic16f1704, false},
        {"S19", VoltageControllerKind::NoPic, true},
        // The probe rule needs one of the three control-board prefixes.
        {"BHB42XXX", VoltageControllerKind::NoPic, true},
        {"", VoltageControllerKind::NoPic, true},
        // Not trimmed again: a leading blank hides the S9 prefix.
        {" S9_BHB09001", VoltageControllerKind::NoPic, true},
    };
    SimBoard board;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subtype.value_or("<absent>"));
        CaptureSubscriber capture;
        const std::optional<std::string_view> text =
            c.subtype ? std::optional<std::string_view>(*c.subtype) : std::nullopt;
        EXPECT_EQ(st::classify_subtype(board.env, text), c.kind);
        EXPECT_EQ(capture.contains(UNKNOWN_WARN), c.unknown_warning);
        const auto info = capture.with_message(SUBTYPE_ONLY);
        ASSERT_EQ(info.size(), 1U);
        EXPECT_EQ(info[0].field("subtype"), c.subtype.value_or("<missing>"));
        EXPECT_EQ(info[0].field("kind"), std::string(st::to_string(c.kind)));
    }
    EXPECT_EQ(board.adapter->opens(), 0);
}

TEST(SimSubtype, Pic1704ProbeDecidesBhb42Subtypes) {
    struct Case {
        const char* name;
        const char* subtype;
        // What sits at 0x20: 'a' acknowledging stub, 'n' nothing, 'x' no bus node.
        char device;
        VoltageControllerKind kind;
        const char* probe_line;
    };
    const Case cases[] = {
        {"ack", "AMLCtrl_BHB42XXX", 'a', VoltageControllerKind::Pic1704,
         "PIC1704 probe: ACK observed → PIC1704 candidate confirmed"},
        {"ack, other prefix", "cvctrl_bhb42xxx_v2", 'a', VoltageControllerKind::Pic1704,
         "PIC1704 probe: ACK observed → PIC1704 candidate confirmed"},
        {"nack", "BBCtrl_BHB42XXX", 'n', VoltageControllerKind::Dspic33Ep,
         "PIC1704 probe: NACK / write error → PIC1704 not present"},
        {"no node", "AMLCtrl_BHB42XXX", 'x', VoltageControllerKind::Dspic33Ep,
         "PIC1704 probe: /dev/i2c-0 open failed → false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimBoard board;
        if (c.device == 'a') board.bus0->attach(0x20, std::make_shared<brovand_hal::sim::AckStub>());
        if (c.device == 'x') board.adapter->remove_node(0);
        CaptureSubscriber capture;
        EXPECT_EQ(st::classify_subtype(board.env, std::string_view(c.subtype)), c.kind);
        EXPECT_TRUE(capture.contains(c.probe_line));
        EXPECT_FALSE(capture.contains(SUBTYPE_ONLY));
        EXPECT_EQ(capture.contains("voltage controller classification: PIC1704 confirmed by subtype + probe"),
                  c.kind == VoltageControllerKind::Pic1704);
        EXPECT_EQ(capture.contains("voltage controller classification: subtype says PIC1704 but 0x20 probe NACK — "
                                   "falling back to Dspic33Ep (existing safe path)"),
                  c.kind == VoltageControllerKind::Dspic33Ep);
        // The probe is the address phase alone, and its node is closed again.
        EXPECT_EQ(board.adapter->open_nodes(), 0);
        if (c.device != 'x') {
            const auto wire = board.bus0->wire();
            ASSERT_EQ(wire.size(), 1U);
            EXPECT_EQ(wire[0].addr, 0x20);
            EXPECT_FALSE(wire[0].read);
            EXPECT_TRUE(wire[0].bytes.empty());
        }
    }
}

TEST(SimSubtype, FailedSelectIsANegativeProbe) {
    SimBoard board;
    board.bus0->attach(0x20, std::make_shared<brovand_hal::sim::AckStub>());
    board.adapter->fail_select(EBUSY);
    CaptureSubscriber capture;
    EXPECT_EQ(st::classify_subtype(board.env, std::string_view("AMLCtrl_BHB42XXX")), VoltageControllerKind::Dspic33Ep);
    const auto warn = capture.with_message("PIC1704 probe: set_slave failed → false");
    ASSERT_EQ(warn.size(), 1U);
    EXPECT_EQ(warn[0].field("addr"), "0x20");
    EXPECT_TRUE(board.bus0->wire().empty());
    EXPECT_EQ(board.adapter->open_nodes(), 0);
}

TEST(Subtype, ReadsTheSubtypeFile) {
    struct Case {
        const char* name;
        std::optional<std::string> content;
        std::optional<std::string> subtype;
        std::string_view line;
        Level level;
    };
    const Case cases[] = {
        {"missing", std::nullopt, std::nullopt, "platform subtype: not present (legacy / non-Bitmain firmware)",
         Level::Debug},
        {"blank", std::string(" \t\n"), std::nullopt, "platform subtype: file present but empty", Level::Warn},
        {"not utf-8", std::string("AML\xFF\n"), std::nullopt,
         "platform subtype: not present (legacy / non-Bitmain firmware)", Level::Debug},
        {"trimmed", std::string("  AMLCtrl_BHB56902\n"), std::string("AMLCtrl_BHB56902"), "platform subtype: read",
         Level::Info},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimBoard board;
        if (c.content) board.tmp.write("/etc/subtype", *c.content);
        CaptureSubscriber capture;
        EXPECT_EQ(st::read_platform_subtype(board.env), c.subtype);
        const auto events = capture.with_message(c.line);
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].level, c.level);
        EXPECT_EQ(events[0].field("path"), "/etc/subtype");
    }
}

TEST(Subtype, MissingOrBlankFileClassifiesAsTheDsPicDefault) {
    SimBoard board;
    board.tmp.write("/etc/subtype", "   \n");
    EXPECT_EQ(st::classify_subtype(board.env, st::read_platform_subtype(board.env)), VoltageControllerKind::Dspic33Ep);
}

TEST(Subtype, BoardTargetOverrides) {
    struct Case {
        const char* text;
        std::optional<VoltageControllerKind> kind;
    };
    const Case cases[] = {
        {" DSPIC33EP ", VoltageControllerKind::Dspic33Ep},
        {"dspic-fw89", VoltageControllerKind::Dspic33Ep},
        {"dspic33ep-fw89", VoltageControllerKind::Dspic33Ep},
        {"dsPIC33EP16GS202", VoltageControllerKind::Dspic33Ep},
        {"apw-uart-tunnel", VoltageControllerKind::Dspic33Ep},
        {"APW12-UART-TUNNEL\n", VoltageControllerKind::Dspic33Ep},
        {"apw12_uart_tunnel", VoltageControllerKind::Dspic33Ep},
        {"pic16", std::nullopt},
        {"dspic33", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(st::classify_board_target(c.text), c.kind);
    }
    CaptureSubscriber capture;
    (void)st::classify_board_target(" Dspic33ep ");
    const auto info = capture.with_message("board-target classification: explicit dsPIC33EP voltage controller");
    ASSERT_EQ(info.size(), 1U);
    EXPECT_EQ(info[0].field("board_target_voltage_controller"), " Dspic33ep ");
}

TEST(Subtype, KindTexts) {
    EXPECT_EQ(st::to_string(VoltageControllerKind::Pic1704), "pic1704");
    EXPECT_EQ(st::to_string(VoltageControllerKind::Dspic33Ep), "dspic33ep");
    EXPECT_EQ(st::to_string(VoltageControllerKind::Pic16f1704), "pic16f1704");
    EXPECT_EQ(st::to_string(VoltageControllerKind::NoPic), "nopic");
}

}  // namespace
