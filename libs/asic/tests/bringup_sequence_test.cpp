// The BM1366, BM1368 and BM1370 bring-ups laid out once for both links: each
// family's sequence, run with the chip driver's table and with the serial
// mode's table through a recording link, gives exactly the chip writes,
// addressing, counts and pauses that each caller put on its wire before the
// two shared one sequence (captured then from the simulated FPGA engine's
// command FIFO and from the UART's frames). The drivers' own runs over the
// simulated engine are held to the same lines.
#include <brovand_asic/bringup.hpp>
#include <brovand_asic/drivers/bm1366.hpp>
#include <brovand_asic/drivers/bm1368.hpp>
#include <brovand_asic/drivers/bm1370.hpp>
#include <brovand_asic/sim/bringup_transcript.hpp>

#include <algorithm>
#include <functional>
#include <sstream>

#include "driver_rig.hpp"

namespace brovand_asic::test {
namespace {

namespace bu = brovand_asic::bringup;
using brovand_asic::sim::FpgaTranscript;
using brovand_asic::sim::RecordingLink;

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string l; std::getline(in, l);) {
        if (!l.empty()) out.push_back(l);
    }
    return out;
}

// Captured: the BM1366 driver, 3 chips at 60 MHz (after its hot-start reset).
constexpr std::string_view BM1366_FPGA = R"(
baud 6C
all A4 9000FFFF
pause 5
all A4 9000FFFF
pause 5
all A4 9000FFFF
pause 5
all A8 00070000
pause 5
all 18 FF0FC100
pause 5
all 3C 80008540
pause 5
all 3C 80008020
pause 5
all 14 000000FF
pause 5
all 54 00000003
pause 5
all 58 02111111
pause 5
one 00 2C 007C0003
pause 5
one 00 A8 000701F0
one 00 18 F000C100
one 00 3C 80008540
one 00 3C 80008020
one 00 3C 800082AA
pause 1
one 55 A8 000701F0
one 55 18 F000C100
one 55 3C 80008540
one 55 3C 80008020
one 55 3C 800082AA
pause 1
one AA A8 000701F0
one AA 18 F000C100
one AA 3C 80008540
one AA 3C 80008020
one AA 3C 800082AA
pause 1
all 08 40BC0265
pause 100
all 08 40900254
pause 100
all 08 40900254
pause 100
work_time 00300000
all 10 0000115A
pause 5
all A4 9000FFFF
pause 5
all 28 11300200
pause 50
baud 0B
pause 100
)";
// Captured: the serial mode's BM1366 bring-up, 3 chips at 500 MHz (after the
// port is open).
constexpr std::string_view BM1366_UART = R"(
all A4 9000FFFF
pause 5
all A4 9000FFFF
pause 5
all A4 9000FFFF
pause 5
count
all A8 00070000
pause 5
all 18 FF0FC100
pause 5
inactive
pause 10
addr 00
addr 55
addr AA
pause 10
all 3C 80008540
pause 5
all 3C 80008020
pause 5
all 14 000000FF
pause 5
all 54 00000003
pause 5
all 58 02111111
pause 5
one 00 2C 007C0003
pause 5
one 00 A8 000701F0
one 00 18 F000C100
one 00 3C 80008540
one 00 3C 80008020
one 00 3C 800082AA
pause 5
one 55 A8 000701F0
one 55 18 F000C100
one 55 3C 80008540
one 55 3C 80008020
one 55 3C 800082AA
pause 5
one AA A8 000701F0
one AA 18 F000C100
one AA 3C 80008540
one AA 3C 80008020
one AA 3C 800082AA
pause 5
pause 50
all 08 40A00211
pause 100
all 10 0000115A
pause 10
all A4 9000FFFF
pause 10
count
)";
// Captured: the BM1370 driver, 3 chips at 70 MHz.
constexpr std::string_view BM1370_FPGA = R"(
baud 6C
all A4 9000FFFF
pause 10
all A4 9000FFFF
pause 10
all A4 9000FFFF
pause 10
all A4 9000FFFF
pause 10
all A8 00070000
pause 10
all 18 F000C100
pause 10
all 3C 80008B00
pause 10
all 3C 8000800C
pause 10
all 14 000000FF
pause 10
all 58 00011111
pause 10
one 00 A8 000701F0
one 00 18 F000C100
one 00 3C 80008B00
one 00 3C 8000800C
one 00 3C 800082AA
pause 5
one 55 A8 000701F0
one 55 18 F000C100
one 55 3C 80008B00
one 55 3C 8000800C
one 55 3C 800082AA
pause 5
one AA A8 000701F0
one AA 18 F000C100
one AA 3C 80008B00
one AA 3C 8000800C
one AA 3C 800082AA
pause 5
all B9 00004480
pause 10
all 54 00000002
pause 10
all B9 00004480
pause 10
all 3C 80008DEE
pause 10
all 08 40AF0264
pause 100
all 08 40A50254
pause 100
all 08 40A80254
pause 100
all 10 00001EB5
pause 10
all A4 9000FFFF
pause 10
work_time 00FD4BC0
all 28 11300200
pause 100
baud 0B
pause 100
)";
// Captured: the serial mode's BM1370 bring-up, 3 chips at 500 MHz.
constexpr std::string_view BM1370_UART = R"(
all A4 9000FFFF
pause 5
all A4 9000FFFF
pause 5
all A4 9000FFFF
pause 5
all A4 9000FFFF
pause 5
count
all A8 00070000
pause 10
all 18 F000C100
pause 10
inactive
pause 10
addr 00
addr 55
addr AA
pause 10
all 3C 80008B00
pause 10
all 3C 8000800C
pause 10
all 14 000000FF
pause 10
all 58 00011111
pause 10
one 00 A8 000701F0
one 00 18 F000C100
one 00 3C 80008B00
one 00 3C 8000800C
one 00 3C 800082AA
pause 5
one 55 A8 000701F0
one 55 18 F000C100
one 55 3C 80008B00
one 55 3C 8000800C
one 55 3C 800082AA
pause 5
one AA A8 000701F0
one AA 18 F000C100
one AA 3C 80008B00
one AA 3C 8000800C
one AA 3C 800082AA
pause 5
all B9 00004480
pause 10
all 54 00000002
pause 10
all B9 00004480
pause 10
all 3C 80008DEE
pause 10
all 08 40A00211
pause 100
all 10 00001EB5
pause 10
all A4 9000FFFF
pause 10
count
)";

// Captured: the BM1368 driver, 3 chips at 70 MHz.
constexpr std::string_view BM1368_FPGA = R"(
baud 6C
all A4 9000FFFF
all A4 9000FFFF
all A4 9000FFFF
all A4 9000FFFF
pause 10
all A8 00070000
all 18 FF0FC100
all 3C 80008B00
all 3C 80008018
all 14 0000007F
all 54 00000003
all 58 02111111
one 00 2C 007C0003
pause 10
one 00 A8 000701F0
one 00 18 F000C100
one 00 3C 80008B00
one 00 3C 80008018
one 00 3C 800082AA
pause 5
one 55 A8 000701F0
one 55 18 F000C100
one 55 3C 80008B00
one 55 3C 80008018
one 55 3C 800082AA
pause 5
one AA A8 000701F0
one AA 18 F000C100
one AA 3C 80008B00
one AA 3C 80008018
one AA 3C 800082AA
pause 5
all 14 0000007F
all 08 40A20255
pause 10
all 08 40AF0264
pause 10
all 08 40A50254
pause 10
all 28 11300200
baud 07
pause 100
all 10 000015A4
all A4 9000FFFF
work_time 00FE502A
)";
// Captured: the serial mode's cold BM1368 bring-up, 3 chips at 250 MHz.
constexpr std::string_view BM1368_UART_COLD = R"(
all A4 9000FFFF
pause 5
all A4 9000FFFF
pause 5
all A4 9000FFFF
pause 5
all A4 9000FFFF
pause 5
inactive
pause 10
inactive
pause 10
inactive
pause 10
addr 00
addr 55
addr AA
pause 10
count
all 54 00000003
all A8 00070000
all 18 FF0FC100
all 3C 80008B00
all 3C 80008018
all 14 0000007F
all 58 02111111
one 00 2C 007C0003
pause 10
all 18 FF0FC100
pause 10
all 3C 80008B00
all 3C 80008018
all 14 0000007F
all 54 00000003
all 58 02111111
pause 10
count
one 00 A8 000701F0
one 00 18 F000C100
one 00 3C 80008B00
one 00 3C 80008018
one 00 3C 800082AA
pause 20
one 55 A8 000701F0
one 55 18 F000C100
one 55 3C 80008B00
one 55 3C 80008018
one 55 3C 800082AA
pause 20
one AA A8 000701F0
one AA 18 F000C100
one AA 3C 80008B00
one AA 3C 80008018
one AA 3C 800082AA
pause 20
pause 50
all 14 0000007F
count
all 08 50A00143
pause 100
all 08 50900133
pause 100
all 08 50A00133
pause 100
all 10 000015A4
pause 10
all A4 9000FFFF
pause 10
count
)";
// Captured: its warm re-init of the same 3 chips.
constexpr std::string_view BM1368_UART_WARM = R"(
inactive
pause 50
addr 00
addr 55
addr AA
pause 10
all A8 00070000
all 18 FF0FC100
all 3C 80008B00
all 3C 80008018
all 14 0000007F
all 54 00000003
all 58 02111111
pause 10
one 00 A8 000701F0
one 00 18 F000C100
one 00 3C 80008B00
one 00 3C 80008018
one 00 3C 800082AA
pause 20
one 55 A8 000701F0
one 55 18 F000C100
one 55 3C 80008B00
one 55 3C 80008018
one 55 3C 800082AA
pause 20
one AA A8 000701F0
one AA 18 F000C100
one AA 3C 80008B00
one AA 3C 80008018
one AA 3C 800082AA
pause 20
pause 50
all 14 0000007F
all 10 000015A4
all A4 9000FFFF
)";

bu::CountJudge none_answered_fails() {
    return [](std::size_t answered) -> std::optional<std::string> {
        if (answered == 0) return "no chip answered";
        return std::nullopt;
    };
}

TEST(BringupSequence, EachFamilyGivesBothCallersTheirBytes) {
    EnvOverride hash_counting = EnvOverride::unset(std::string(drivers::bm1366::HASH_COUNTING_ENV));
    EnvOverride clamp = EnvOverride::unset(std::string(drivers::bm1370::JIG_VCO_CLAMP_ENV));
    EnvOverride clamp1368 = EnvOverride::unset(std::string(drivers::bm1368::JIG_VCO_CLAMP_ENV));
    EnvOverride fast_uart = EnvOverride::unset(std::string(drivers::bm1368::FAST_UART_ENV));
    struct Case {
        const char* name;
        std::function<bu::Sequence()> sequence;
        std::string_view expected;
        // The driver itself over the simulated engine, and what it sends
        // before the sequence.
        std::function<void(ChainRig&)> driver;
        std::vector<std::string> driver_prelude;
    };
    const auto uart1366 = [] {
        bu::Bm1366Table t = bu::Bm1366Table::uart();
        t.first_count = t.last_count = none_answered_fails();
        return t;
    };
    const auto uart1370 = [] {
        bu::Bm1370Table t = bu::Bm1370Table::uart();
        t.first_count = t.last_count = none_answered_fails();
        return t;
    };
    const auto cold1368 = [] {
        bu::Bm1368Table t = bu::Bm1368Table::uart_cold();
        t.pre_init_count = t.post_broadcast_count = t.post_per_chip_count = t.last_count = none_answered_fails();
        return t;
    };
    const Case cases[] = {
        {"bm1366 fpga", [] { return bu::bm1366_sequence(bu::Bm1366Table::fpga(), 3, 60); }, BM1366_FPGA,
         [](ChainRig& r) { ASSERT_TRUE(drivers::bm1366::Bm1366Driver{}.init_chain(r.chain, 3, 60).has_value()); },
         // The engine starts away from the 115200-class divisor: the hot start.
         {"all 18 FF0FC100", "pause 10"}},
        {"bm1366 uart", [&] { return bu::bm1366_sequence(uart1366(), 3, 500); }, BM1366_UART, {}, {}},
        {"bm1370 fpga", [] { return bu::bm1370_sequence(bu::Bm1370Table::fpga(), 3, 70); }, BM1370_FPGA,
         [](ChainRig& r) { ASSERT_TRUE(drivers::bm1370::Bm1370Driver{}.init_chain(r.chain, 3, 70).has_value()); },
         {}},
        {"bm1370 uart", [&] { return bu::bm1370_sequence(uart1370(), 3, 500); }, BM1370_UART, {}, {}},
        {"bm1368 fpga", [] { return bu::bm1368_sequence(bu::Bm1368Table::fpga(3), 3, 70); }, BM1368_FPGA,
         [](ChainRig& r) { ASSERT_TRUE(drivers::bm1368::Bm1368Driver{}.init_chain(r.chain, 3, 70).has_value()); },
         {}},
        {"bm1368 uart cold", [&] { return bu::bm1368_sequence(cold1368(), 3, 250); }, BM1368_UART_COLD, {}, {}},
        {"bm1368 uart warm", [] { return bu::bm1368_sequence(bu::Bm1368Table::uart_warm(), 3, 0); },
         BM1368_UART_WARM, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLink link(3);
        ASSERT_TRUE(c.sequence().run(link, bu::OnError::Stop).has_value());
        const std::vector<std::string> expected = split(c.expected);
        EXPECT_EQ(link.lines, expected);
        if (!c.driver) continue;
        ChainRig rig(fc::FpgaChainLayout::Am2Uio16, 1);
        FpgaTranscript wire(rig.clock, rig.engine);
        c.driver(rig);
        std::vector<std::string> sent = c.driver_prelude;
        sent.insert(sent.end(), expected.begin(), expected.end());
        EXPECT_EQ(wire.lines(), sent);
    }
}

TEST(BringupSequence, AFailedVerdictEndsTheRunWhereItStands) {
    bu::Bm1370Table t = bu::Bm1370Table::uart();
    t.first_count = none_answered_fails();
    RecordingLink link(0);
    const auto done = bu::bm1370_sequence(t, 3, 500).run(link, bu::OnError::Stop);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "no chip answered");
    // Four version masks with their pauses, then the count: nothing after.
    ASSERT_EQ(link.lines.size(), 9U);
    EXPECT_EQ(link.lines.back(), "count");
}

// A stop the link reports ends the run before its next step, in either error
// mode: no write, pause, count or note runs after it, and the run says so.
TEST(BringupSequence, AStopEndsTheRunBeforeItsNextStepWhateverTheErrorMode) {
    using P = bu::Bm1368Point;
    std::vector<P> noted;
    bu::Bm1368Table t = bu::Bm1368Table::uart_cold();
    t.note = [&noted](P p, std::uint32_t, std::uint32_t) { noted.push_back(p); };
    const bu::Sequence s = bu::bm1368_sequence(t, 3, 250);
    const std::vector<std::string> whole = brovand_asic::sim::sequence_lines(s, 3);
    noted.clear();
    const auto first_pll = static_cast<std::size_t>(
        std::find_if(whole.begin(), whole.end(), [](const std::string& l) { return l.starts_with("all 08 "); }) -
        whole.begin());
    ASSERT_LT(first_pll, whole.size());
    struct Case {
        const char* name;
        std::size_t after;  // steps run before the stop
    };
    const Case cases[] = {{"before the first step", 0}, {"between the version masks", 3},
                          {"after the first PLL step", first_pll + 1}};
    for (const bu::OnError mode : {bu::OnError::Stop, bu::OnError::Continue}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mode == bu::OnError::Stop ? " / stop" : " / continue"));
            RecordingLink link(3);
            link.stop_after = c.after;
            noted.clear();
            const auto done = s.run(link, mode);
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error().message(), bu::stopped().message());
            const auto end = whole.begin() + static_cast<std::ptrdiff_t>(c.after);
            EXPECT_EQ(link.lines, std::vector<std::string>(whole.begin(), end));
            // The notes of the steps that ran, and no other.
            const std::vector<P> got = noted;
            noted.clear();
            for (std::size_t i = 0; i < c.after; ++i) {
                if (s.steps()[i].note) s.steps()[i].note();
            }
            EXPECT_EQ(got, noted);
        }
    }
}

}  // namespace
}  // namespace brovand_asic::test
