/*
 * Runs the serial link to a hash chain over both of its paths: a kernel tty, played by a pty peer,
 * and a UART mapped through /dev/mem, played by a register model. ChainRig ties the temp root,
 * models and clock into one HwEnv, and what lies in the root when the link is opened decides the
 * path. Sent bytes end up in the peer or the model; replies are injected there and pass through
 * the link's receive buffer, from which two readers cut whole frames. Unless the peer's thread
 * runs, pump() must be called before its received bytes are checked.
 */
#include <brovand_hal/serial_chain.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/chain_stepping_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/uart_16550_model.hpp>
#include <brovand_hal/sim/uart_identity.hpp>

namespace brovand_hal::serial_chain {
namespace {

using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::TempRoot;
using Bytes = std::vector<std::uint8_t>;

// The link is given a device path and finds the address itself, so the models have to sit at
// exactly the addresses it uses for /dev/ttyS1 and /dev/ttyS2.
constexpr std::uint64_t TTYS1_BASE = 0x41001000;
constexpr std::uint64_t TTYS2_BASE = 0x41011000;

// A unit under a temp root: the UART models at the Zynq table bases behind
// the /dev/mem seam, a stepping clock, and no environment switch in force.
struct ChainRig {
    TempRoot temp;
    sim::UartCellsReset cells;
    std::shared_ptr<sim::FakePhysMem> mem = std::make_shared<sim::FakePhysMem>();
    std::shared_ptr<sim::Uart16550Model> uart1 = std::make_shared<sim::Uart16550Model>();
    std::shared_ptr<sim::Uart16550Model> uart2 = std::make_shared<sim::Uart16550Model>();
    std::shared_ptr<sim::SteppingClock> clock = std::make_shared<sim::SteppingClock>();
    // These hold for the life of the rig. A test that needs one of the switches makes its own
    // EnvOverride after the rig, so that the two are undone in reverse order.
    EnvOverride prefer = EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    EnvOverride out2 = EnvOverride::unset("BROVA_AM2_MCR_OUT2");
    EnvOverride parity = EnvOverride::unset("BROVA_AM2_IER_BOSMINER_PARITY");
    HwEnv env;

    // The clock and the memory are shared with env, so a test can still make a mapping fail or
    // hook the clock after a link has been opened.
    ChainRig() {
        mem->place(TTYS1_BASE, 4096, uart1);
        mem->place(TTYS2_BASE, 4096, uart2);
        env.root = temp.root();
        env.clock = clock;
        env.mem = mem;
    }

    // The link is declared last and so is destroyed first: it closes its end while the peer still
    // holds the other end of the pty.
    struct KernelLink {
        std::unique_ptr<sim::ChainPtyPeer> peer;
        std::unique_ptr<SerialChainBackend> link;  // null when either failed
    };
    // The kernel path: a pty chain peer at /dev/ttyS1, opened at 115200 Bd.
    KernelLink kernel_link(std::uint8_t chain_id) {
        KernelLink out;
        out.peer = sim::ChainPtyPeer::create(temp, "/dev/ttyS1");
        // Without a peer the link stays null too, so a test that checks the link has checked both.
        if (!out.peer) {
            ADD_FAILURE() << "no pty peer";
            return out;
        }
        out.link = open_ttys1(chain_id);
        return out;
    }
    // The mapped path: the board marked as a Zynq with PL UARTs.
    std::unique_ptr<SerialChainBackend> mapped_link(std::uint8_t chain_id) {
        // Must come before the open, which picks the path from the files in the root. The mark
        // stays, so later opens of /dev/ttyS1 from the same rig are mapped as well, while a kernel
        // link opened earlier keeps its path.
        sim::mark_zynq_pl_uarts(temp);
        return open_ttys1(chain_id);
    }

private:
    std::unique_ptr<SerialChainBackend> open_ttys1(std::uint8_t chain_id) {
        auto link = SerialChainBackend::open(env, chain_id, "/dev/ttyS1", 115200);
        if (!link) {
            // GoogleTest's ASSERT macros need a function that returns void, so the failure is
            // recorded here and the null pointer tells the test to stop.
            ADD_FAILURE() << link.error().to_string();
            return nullptr;
        }
        return std::move(*link);
    }
};

// ---- selection --------------------------------------------------------------------

TEST(SimSerialChainSelect, MappedAccessOnlyOnZynqPlUartsWithoutTheKernelSwitch) {
    // An absent prefer_kernel leaves the switch unset, while an empty string sets it to nothing;
    // the two must give different answers.
    struct Case {
        const char* name;
        std::function<void(const TempRoot&)> layout;
        std::optional<std::string> prefer_kernel;
        std::string_view path;
        bool mapped;
    };
    // The blanks around the name check that the attribute is trimmed before it is compared.
    const auto chain_uio = [](const TempRoot& t) { t.attribute("/sys/class/uio/uio0/name", " chain1-work "); };
    // The inner function is called after this one has returned, so it copies its captures. The
    // copied views stay valid because the callers pass string literals.
    const auto dev_uio = [](std::string_view node, std::string_view file, std::string_view text) {
        return [=](const TempRoot& t) {
            t.write(fmt::format("/dev/{}", node), "");
            t.write(file, text);
        };
    };
    // Two kinds of evidence select the mapped UART: a uio device with a chain or fan-control name,
    // or a /dev/uio node together with a Zynq platform or am2-s19 target. The node must be "uio"
    // plus digits, so uio12 counts and uio or uiox do not. Even then /dev/ttyS0 and /dev/ttyS5
    // stay with the kernel. The kernel switch works by being present: "" and "0" turn mapping off
    // too.
    const Case cases[] = {
        {"chain uio", chain_uio, std::nullopt, "/dev/ttyS1", true},
        {"chain uio, ttyS0", chain_uio, std::nullopt, "/dev/ttyS0", false},
        {"chain uio, ttyS5", chain_uio, std::nullopt, "/dev/ttyS5", false},
        {"kernel switch present but empty", chain_uio, "", "/dev/ttyS1", false},
        {"kernel switch 0", chain_uio, "0", "/dev/ttyS1", false},
        {"fan-control uio", [](const TempRoot& t) { t.attribute("/sys/class/uio/uio3/name", "fan-control"); },
         std::nullopt, "/dev/ttyS4", true},
        {"other uio name", [](const TempRoot& t) { t.attribute("/sys/class/uio/uio3/name", "xadc"); }, std::nullopt,
         "/dev/ttyS1", false},
        {"uio node and ZYNQ platform", dev_uio("uio12", "/etc/brovaos/platform", "ZYNQ-BM3"), std::nullopt,
         "/dev/ttyS2", true},
        {"uio node and am2-s19 target", dev_uio("uio0", "/etc/brovaos/board_target", "am2-s19jpro"), std::nullopt,
         "/dev/ttyS3", true},
        {"bare uio entry", dev_uio("uio", "/etc/brovaos/platform", "zynq"), std::nullopt, "/dev/ttyS1", false},
        {"uio with letters", dev_uio("uiox", "/etc/brovaos/platform", "zynq"), std::nullopt, "/dev/ttyS1", false},
        {"uio node, other board", dev_uio("uio0", "/etc/brovaos/platform", "amlogic"), std::nullopt, "/dev/ttyS1",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for each case, since files left by one layout would decide the next one.
        TempRoot temp;
        c.layout(temp);
        EnvOverride prefer = c.prefer_kernel ? EnvOverride("BROVA_PREFER_KERNEL_UART", *c.prefer_kernel)
                                             : EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
        EXPECT_EQ(select_open_mode(temp.root(), c.path), c.mapped);
    }
}

// ---- opening ------------------------------------------------------------------------

TEST(SimSerialChainOpen, KernelTtyWhenSelectionSaysNo) {
    ChainRig rig;
    auto peer = sim::ChainPtyPeer::create(rig.temp, "/dev/ttyS1");
    ASSERT_TRUE(peer);
    // Listens from before the open, as the diagnostics event is logged during it.
    CaptureSubscriber logs;

    auto link = SerialChainBackend::open(rig.env, 3, "/dev/ttyS1", 115200);
    ASSERT_TRUE(link) << link.error().to_string();
    EXPECT_EQ((*link)->selection(), "kernel-open");
    EXPECT_EQ((*link)->backend_kind(), "serial-kernel-uart");
    EXPECT_EQ((*link)->baud(), 115200u);
    // The length before a test sets another. Tests with 9-byte bodies call set_response_len(9) for
    // this reason.
    EXPECT_EQ((*link)->response_len(), 7u);
    const auto diag = logs.with_message("SerialChainBackend open diagnostics");
    ASSERT_EQ(diag.size(), 1u);
    EXPECT_EQ(diag[0].field("chain_id"), "3");
    EXPECT_EQ(diag[0].field("open_mode"), "normal");
    EXPECT_EQ(diag[0].field("selection"), "kernel-open");
    EXPECT_FALSE(diag[0].field("mcr"));  // this UART does not want OUT2
    // Nothing was mapped at all, so the diagnostics too must leave /dev/mem alone on this path.
    EXPECT_TRUE(rig.mem->mapped().empty());
}

TEST(SimSerialChainOpen, MappedUartRequiredOnZynqAndItsFailureIsFinal) {
    ChainRig rig;
    sim::mark_zynq_pl_uarts(rig.temp);
    auto peer = sim::ChainPtyPeer::create(rig.temp, "/dev/ttyS1");  // must stay unused
    CaptureSubscriber logs;

    auto link = SerialChainBackend::open(rig.env, 0, "/dev/ttyS1", 3125000);
    ASSERT_TRUE(link) << link.error().to_string();
    EXPECT_EQ((*link)->selection(), "devmem-required-zynq-pl-uart");
    EXPECT_EQ((*link)->backend_kind(), "serial-devmem-uart");
    // A 16550 divides its input clock by 16 times the divisor. Divisor 2 at 3125000 Bd fits a 100
    // MHz clock: 100,000,000 / (16 × 2) = 3,125,000.
    EXPECT_EQ(rig.uart1->divisor(), 2u);
    const auto diag = logs.with_message("SerialChainBackend open diagnostics");
    ASSERT_EQ(diag.size(), 1u);
    // MCR 0x03 is DTR and RTS without OUT2; LSR 0x60 says that the transmitter is empty and no
    // received byte waits.
    EXPECT_EQ(diag[0].field("mcr"), "03");
    EXPECT_EQ(diag[0].field("lsr"), "60");
    // link is a std::expected around a unique_ptr, so this resets the pointer and destroys the
    // backend before the same UART is opened again.
    link->reset();

    rig.mem->fail_map(TTYS1_BASE, EPERM);
    auto refused = SerialChainBackend::open(rig.env, 0, "/dev/ttyS1", 3125000);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with("platform error: mmap UART at 0x41001000 failed"));
    // The pty at /dev/ttyS1 could have been opened. On a board that requires the mapped UART, a
    // failed mapping is returned as it is and no other path is tried.
    EXPECT_FALSE(logs.contains("File-based serial open failed, trying devmem bypass"));
}

TEST(SimSerialChainOpen, KernelFailureFallsBackToTheMappedUart) {
    ChainRig rig;  // no tty node at /dev/ttyS2
    CaptureSubscriber logs;
    auto link = SerialChainBackend::open(rig.env, 1, "/dev/ttyS2", 115200);
    ASSERT_TRUE(link) << link.error().to_string();
    EXPECT_EQ((*link)->selection(), "kernel-failed-devmem-fallback");
    // By the same sum as for the faster rate, 100,000,000 / (16 × 115200) = 54.25, which is cut to
    // 54.
    EXPECT_EQ(rig.uart2->divisor(), 54u);
    const auto warn = logs.with_message("File-based serial open failed, trying devmem bypass");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("error"), "failed to open device /dev/ttyS2: No such file or directory (os error 2)");

    // Both failing: the mapped UART's error is the answer.
    rig.mem->fail_open(EACCES);
    auto both = SerialChainBackend::open(rig.env, 1, "/dev/ttyS2", 115200);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().kind(), HalError::Kind::DeviceOpen);
    EXPECT_EQ(both.error().text(), "/dev/mem");
}

TEST(SimSerialChainOpen, PassthroughKeepsTheInheritedRate) {
    ChainRig rig;
    auto peer = sim::ChainPtyPeer::create(rig.temp, "/dev/ttyS1");
    ASSERT_TRUE(peer);
    // 1562500 has no standard Bxxx constant, so the rate is set as a plain number through
    // termios2. It has to be in place before the open, which reads it back.
    ASSERT_EQ(serial::termios2::set_bother(peer->line_fd(), 1562500), 0);
    CaptureSubscriber logs;

    auto link = SerialChainBackend::open_passthrough(rig.env, 2, "/dev/ttyS1");
    ASSERT_TRUE(link) << link.error().to_string();
    EXPECT_EQ((*link)->selection(), "passthrough-kernel-open");
    EXPECT_EQ((*link)->baud(), 1562500u);
    EXPECT_TRUE(logs.contains("Passthrough: read existing config (baud=1562500)"));
    EXPECT_TRUE(logs.contains("Serial chain opened in passthrough mode (baud 1562500 preserved)"));
    const auto diag = logs.with_message("SerialChainBackend open diagnostics");
    ASSERT_EQ(diag.size(), 1u);
    // The caller asked for no rate, yet the event still carries 3125000 as the requested one. The
    // baud field holds what was read from the line, and baud() reports the same.
    EXPECT_EQ(diag[0].field("requested_baud"), "3125000");
    EXPECT_EQ(diag[0].field("baud"), "1562500");

    // No tty: the preserve-state mapped UART, which writes nothing.
    auto fallback = SerialChainBackend::open_passthrough(rig.env, 2, "/dev/ttyS2");
    ASSERT_TRUE(fallback) << fallback.error().to_string();
    EXPECT_EQ((*fallback)->selection(), "passthrough-kernel-failed-devmem-fallback");
    EXPECT_EQ((*fallback)->baud(), 3125000u);
    // Writing a divisor or MCR would change the state that passthrough promises to keep, so even
    // the open must leave no register write behind.
    EXPECT_TRUE(rig.uart2->writes().empty());
}

// ---- commands --------------------------------------------------------------------------

TEST(SimSerialChainCommands, FramesGoOnTheWireWithTheirCrc) {
    ChainRig rig;
    auto [peer, link] = rig.kernel_link(4);
    ASSERT_TRUE(link);
    CaptureSubscriber logs;

    ASSERT_TRUE(link->send_command(Bytes{0x52, 0x05, 0x00, 0x00}));
    ASSERT_TRUE(link->write_register_all(0x18, 0));
    // The bytes wait in the pty until the peer is pumped; without this received() would still be
    // empty.
    peer->pump();
    // Each payload gets 55 AA in front and one CRC byte behind. The first is 2 + 4 + 1 = 7 bytes.
    // The register write has a payload of 8, with command, length, chip 0, register 0x18 and four
    // value bytes, so it makes 2 + 8 + 1 = 11.
    EXPECT_EQ(peer->received(), (Bytes{0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A, 0x55, 0xAA, 0x51, 0x09, 0x00, 0x18,
                                       0x00, 0x00, 0x00, 0x00, 0x0B}));
    EXPECT_EQ(peer->good_frames(), 2);
    EXPECT_EQ(peer->bad_frames(), 0);
    const auto tx = logs.with_message("TX cmd");
    ASSERT_EQ(tx.size(), 2u);
    EXPECT_EQ(tx[0].level, Level::Trace);
    EXPECT_EQ(tx[0].field("payload_hex"), "52 05 00 00");
    EXPECT_EQ(tx[0].field("crc"), "0A");
    EXPECT_EQ(tx[0].field("frame_len"), "7");
    EXPECT_EQ(tx[1].field("frame_len"), "11");
}

// A stop the link carries keeps every byte off the wire and the rate where
// it is, on both paths, from the moment it reports; without the scope the
// link sends again.
TEST(SimSerialChainCommands, AStopCheckKeepsEveryWriteAndRateChangeOffTheLink) {
    ChainRig rig;
    auto [peer, link] = rig.kernel_link(4);
    ASSERT_TRUE(link);
    // Declared before the scope whose check refers to it, so the flag outlives the check.
    bool stop = false;
    {
        const StopCheckScope gate(*link, [&stop] { return stop; });
        ASSERT_TRUE(link->write_register_all(0x18, 0));
        peer->pump();
        // Taken after one write went through, which shows that a check answering false holds
        // nothing back.
        const std::size_t before = peer->received().size();
        stop = true;
        EXPECT_TRUE(link->stop_requested());
        const auto sent = link->send_command(Bytes{0x52, 0x05, 0x00, 0x00});
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().to_string(), "stop requested: nothing more is sent to the chain");
        // Raw bytes and rate changes must be refused like framed commands, or a caller could get
        // round the stop by taking another call.
        EXPECT_FALSE(link->write_raw(Bytes{0x55, 0xAA}).has_value());
        EXPECT_FALSE(link->set_baud(3'000'000).has_value());
        peer->pump();
        EXPECT_EQ(peer->received().size(), before);
        EXPECT_EQ(link->baud(), 115200U);
    }
    EXPECT_FALSE(link->stop_requested());
    EXPECT_TRUE(link->send_command(Bytes{0x52, 0x05, 0x00, 0x00}));
    peer->pump();
    // The register write before the stop and the command after the scope; the refused calls in
    // between added no frame.
    EXPECT_EQ(peer->good_frames(), 2);

    // This marks the board as Zynq, so the second link takes the mapped path to uart1 while the
    // first stays on the pty.
    auto mapped = rig.mapped_link(1);
    ASSERT_TRUE(mapped);
    const StopCheckScope gate(*mapped, [] { return true; });
    EXPECT_FALSE(mapped->write_register_all(0x18, 0).has_value());
    EXPECT_TRUE(rig.uart1->transmitted().empty());
}

TEST(SimSerialChainCommands, MappedTransmitterThatNeverEmptiesFailsWithoutTrace) {
    ChainRig rig;
    auto link = rig.mapped_link(0);
    ASSERT_TRUE(link);
    rig.uart1->fail_thre(true);
    CaptureSubscriber logs;
    // The open may read LSR too, so the polls of the command are counted as a difference.
    const auto reads_before = rig.uart1->lsr_reads();

    auto sent = link->send_command(Bytes{0x52, 0x05, 0x00, 0x00});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), HalError::Kind::Platform);
    EXPECT_EQ(sent.error().text(), "UART TX timeout");
    // The wait is limited by a number of polls. One round of 1,000,000 for a 7-byte frame means
    // that the send gives up at the first byte and does not try the rest.
    EXPECT_EQ(rig.uart1->lsr_reads() - reads_before, 1'000'000u);
    // The trace is for frames that went out, so a failed send must not log one.
    EXPECT_FALSE(logs.contains("TX cmd"));
    // Draining the same stuck transmitter gives up quietly.
    EXPECT_TRUE(link->drain());
}

TEST(SimSerialChainCommands, MappedCommandReachesTheChainModel) {
    ChainRig rig;
    auto script = std::make_shared<sim::QueuedReplies>();
    script->push({sim::reply_frame(Bytes{0x13, 0x62, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1A})});
    rig.uart1->attach(script);
    auto link = rig.mapped_link(0);
    ASSERT_TRUE(link);
    // Must equal the body length queued above. The length counts the body without the AA 55
    // preamble; left at 7, the reader would cut this reply short.
    link->set_response_len(9);

    ASSERT_TRUE(link->send_command(Bytes{0x52, 0x05, 0x00, 0x00}));
    EXPECT_EQ(rig.uart1->good_frames(), 1);
    auto bodies = link->read_all_responses(5);
    ASSERT_TRUE(bodies);
    ASSERT_EQ(bodies->size(), 1u);
    EXPECT_EQ((*bodies)[0][0], 0x13);
    EXPECT_EQ((*bodies)[0][1], 0x62);
}

// ---- replies ------------------------------------------------------------------------------

Bytes body_of(int n, std::size_t len) {
    Bytes b(len);
    for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(n * 16 + i + 1);
    return b;
}

TEST(SimSerialChainReplies, StreamReaderReturnsRepliesInOrderAndTimesOutOnAPartialOne) {
    ChainRig rig;
    auto [peer, link] = rig.kernel_link(5);
    ASSERT_TRUE(link);
    // From here an empty read returns at once instead of waiting on the line, so the stepping
    // clock alone decides when a reader gives up.
    ASSERT_TRUE(link->set_vtime_zero());
    CaptureSubscriber logs;

    Bytes two = sim::reply_frame(body_of(1, 7));
    const Bytes second = sim::reply_frame(body_of(2, 7));
    two.insert(two.end(), second.begin(), second.end());
    // Both replies arrive in one piece: the first call takes them off the line together and has to
    // keep the second for the next call.
    peer->inject(two);
    auto first = link->read_response_stream();
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first);
    EXPECT_EQ(**first, body_of(1, 7));
    const int readings = rig.clock->readings();
    auto next = link->read_response_stream();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, body_of(2, 7));
    EXPECT_EQ(rig.clock->readings(), readings);  // served from the buffer

    // 12 34 cannot start a reply and is dropped, while AA 55 may be the start of one and stays.
    // Hence 2 bytes buffered out of 4 observed.
    peer->inject(Bytes{0x12, 0x34, 0xAA, 0x55});
    auto none = link->read_response_stream();
    ASSERT_TRUE(none);
    // Two layers: the outer result says that reading worked, the empty inner one that no whole
    // reply came. A time-out is not an error.
    EXPECT_FALSE(*none);
    EXPECT_EQ(link->buffered_len(), 2u);
    const auto timeout = logs.with_message("serial_rx_timeout_with_buffered_bytes");
    ASSERT_EQ(timeout.size(), 1u);
    EXPECT_EQ(timeout[0].field("buffered"), "AA 55");
    EXPECT_EQ(timeout[0].field("observed_bytes"), "4");
    EXPECT_EQ(timeout[0].field("timeout_ms"), "10");
}

TEST(SimSerialChainReplies, CollectorWaitsOutItsTimeoutAndKeepsBufferedReplies) {
    ChainRig rig;
    auto [peer, link] = rig.kernel_link(5);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->set_vtime_zero());
    link->set_response_len(9);
    CaptureSubscriber logs;

    Bytes stream = sim::reply_frame(body_of(1, 9));
    const Bytes b2 = sim::reply_frame(body_of(2, 9));
    // Three stray bytes between the replies; the collector must skip them and find the next
    // preamble.
    stream.insert(stream.end(), {0x01, 0x02, 0x03});
    stream.insert(stream.end(), b2.begin(), b2.end());
    stream.insert(stream.end(), {0xAA, 0x55, 0x09});  // a reply still arriving
    peer->inject(stream);
    auto bodies = link->read_all_responses(20);
    ASSERT_TRUE(bodies);
    EXPECT_EQ(*bodies, (std::vector<Bytes>{body_of(1, 9), body_of(2, 9)}));
    EXPECT_GE(rig.clock->readings(), 20);  // the whole timeout was waited out
    const auto done = logs.with_message("Read 2 responses from serial");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("count"), "2");

    // The rest of the partial reply completes in a later call; a zero
    // timeout still returns what is buffered.
    Bytes rest = body_of(3, 9);
    // The buffer already holds AA 55 09, where 09 took the place of the first body byte. Dropping
    // 0x31 leaves the 8 bytes that fill the body to 9, which is why it starts with 0x09 below.
    rest.erase(rest.begin());
    peer->inject(rest);
    auto later = link->read_all_responses(5);
    ASSERT_TRUE(later);
    ASSERT_EQ(later->size(), 1u);
    EXPECT_EQ((*later)[0][0], 0x09);
}

// The chain answers each reply split over two line writes; a collector
// that waits out its (virtual) timeout gets both. The peer is pumped by hand
// once the command is out: a peer thread races the virtual clock on a
// loaded machine.
TEST(SimSerialChainReplies, ScriptedChainAnswersACommandWithSplitReplies) {
    ChainRig rig;
    auto peer = sim::ChainPtyPeer::create(rig.temp, "/dev/ttyS1");
    ASSERT_TRUE(peer);
    auto script = std::make_shared<sim::QueuedReplies>();
    const Bytes r1 = sim::reply_frame(body_of(1, 9));
    const Bytes r2 = sim::reply_frame(body_of(2, 9));
    // The cuts fall in awkward places: after 1 byte, in the middle of the first preamble, and
    // after 6 bytes, inside the second body.
    script->push({Bytes(r1.begin(), r1.begin() + 1), Bytes(r1.begin() + 1, r1.end()), Bytes(r2.begin(), r2.begin() + 6),
                  Bytes(r2.begin() + 6, r2.end())});
    peer->set_script(script);
    auto link = SerialChainBackend::open(rig.env, 0, "/dev/ttyS1", 115200);
    ASSERT_TRUE(link);
    (*link)->set_response_len(9);

    ASSERT_TRUE((*link)->send_command(Bytes{0x52, 0x05, 0x00, 0x00}));
    // Has to follow the send: the peer reads the command here, and that makes it write the
    // scripted pieces.
    peer->pump();
    // Each empty read waits out the line's 0.1 s; four clock steps give
    // three reads, more than the two the replies need.
    auto bodies = (*link)->read_all_responses(4);
    ASSERT_TRUE(bodies);
    EXPECT_EQ(*bodies, (std::vector<Bytes>{body_of(1, 9), body_of(2, 9)}));
    // The script sees the bare payload, with the preamble and the CRC already taken off.
    EXPECT_EQ(script->payloads(), (std::vector<Bytes>{{0x52, 0x05, 0x00, 0x00}}));
}

// A line that babbles without end: the readers still end at their deadline
// and the receive buffer keeps at most the one byte that could start a
// preamble.
TEST(SimSerialChainReplies, EndlessBabbleNeitherHoldsTheReadersNorGrowsTheBuffer) {
    ChainRig rig;
    auto [peer, link] = rig.kernel_link(0);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->set_vtime_zero());
    // Runs the peer on a thread of its own, since the babble has to go on while the readers are
    // busy.
    peer->start(/*babble=*/true);
    for (int i = 0; i < 5; ++i) {
        auto none = link->read_response_stream();
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
        EXPECT_LE(link->buffered_len(), 1u);
    }
    auto all = link->read_all_responses(50);
    peer->stop();
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    // The buffer would have had to grow if the babble had been piled up and dropped later; an
    // unchanged capacity shows that it is trimmed along the way.
    EXPECT_EQ(link->buffer_capacity(), 1024u);
}

// One stream of replies and garbage, cut by the mapped UART's read chunks in
// random places: both readers find the same bodies as when fed whole.
TEST(SimSerialChainReplies, BothReadersResyncAcrossRandomChunks) {
    // A fixed seed, so that a failing cut comes back on the next run.
    std::mt19937 rng(5);
    Bytes stream;
    std::vector<Bytes> bodies;
    for (int r = 0; r < 60; ++r) {
        if (r % 3 == 0) {
            // Four bytes from 0x10 to 0x4F before each third reply. Neither 0xAA nor 0x55 lies in
            // that range, so the garbage cannot look like a preamble.
            for (int g = 0; g < 4; ++g) stream.push_back(static_cast<std::uint8_t>(0x10 + rng() % 0x40));
        }
        bodies.push_back(body_of(r % 8, 9));
        const Bytes f = sim::reply_frame(bodies.back());
        stream.insert(stream.end(), f.begin(), f.end());
    }
    const auto load = [&](sim::Uart16550Model& model, bool whole) {
        if (whole) {
            model.push_rx(stream);
            return;
        }
        for (std::size_t at = 0; at < stream.size();) {
            // Pieces of 1 to 30 bytes, the last one cut to what is left. The generator carries on
            // between calls, so the two readers get differently cut streams.
            const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + rng() % 30);
            model.push_rx(std::span(stream).subspan(at, n), true);
            at += n;
        }
    };
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole" : "random chunks");
        ChainRig rig;
        auto link = rig.mapped_link(0);
        ASSERT_TRUE(link);
        link->set_response_len(9);
        load(*rig.uart1, whole);
        auto all = link->read_all_responses(500);
        ASSERT_TRUE(all);
        EXPECT_EQ(*all, bodies);

        load(*rig.uart1, whole);
        std::vector<Bytes> streamed;
        // The 60 replies end well before 100. The bound keeps a reader that makes up replies from
        // looping without end.
        for (int i = 0; i < 100; ++i) {
            auto one = link->read_response_stream();
            ASSERT_TRUE(one);
            if (!*one) break;
            streamed.push_back(**one);
        }
        EXPECT_EQ(streamed, bodies);
    }
}

TEST(SimSerialChainReplies, LogBudgetsStopAtEight) {
    ChainRig rig;
    auto link = rig.mapped_link(0);
    ASSERT_TRUE(link);
    CaptureSubscriber logs;
    for (int i = 0; i < 12; ++i) {
        rig.uart1->push_rx(Bytes{0x01, 0xAA, 0x55, 0x02}, true);
        auto none = link->read_response_stream();
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
        // Drops the leftover AA 55 02, so that each round starts empty. Without it the pieces
        // would add up: after the preamble the buffer would hold 1 byte, then 5, then 9, and the
        // third round would return a false 7-byte reply.
        ASSERT_TRUE(link->flush_io());
    }
    // Each round gives cause for both messages, 12 times in all. The two are counted apart, as
    // each one reaches its own eight.
    EXPECT_EQ(logs.with_message("serial_rx_unframed_bytes").size(), 8u);
    EXPECT_EQ(logs.with_message("serial_rx_timeout_with_buffered_bytes").size(), 8u);
    // 01 cannot start a reply and is gone from the buffered bytes, while the chunk shows the data
    // as it came in.
    const auto first = logs.with_message("serial_rx_unframed_bytes")[0];
    EXPECT_EQ(first.field("chunk"), "01 AA 55 02");
    EXPECT_EQ(first.field("buffered"), "AA 55 02");
}

// ---- raw I/O ---------------------------------------------------------------------------------

TEST(SimSerialChainRaw, ZeroCountTouchesNothingAndAStreamFillsPastTheDeadline) {
    ChainRig rig;
    auto link = rig.mapped_link(0);
    ASSERT_TRUE(link);
    Bytes buf(600);
    // Counted after the open, whose own register reads must not blur the check that a zero count
    // reads no register.
    const auto reads = rig.uart1->lsr_reads();
    auto none = link->read_raw(buf, 0, 5);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(rig.uart1->lsr_reads(), reads);

    // The UART now has a byte ready whenever it is read. Even with a timeout of 0 the buffer fills
    // to 600: the deadline ends a read once the line runs dry, not while bytes keep coming.
    rig.uart1->babble(0x5A);
    auto full = link->read_raw(buf, 600, 0);
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, 600u);
}

// A read that fails after earlier reads placed bytes: those bytes are
// returned, and the fault shows on the next call (it used to swallow them).
TEST(SimSerialChainRaw, BytesPlacedBeforeAFailedReadAreReturned) {
    ChainRig rig;
    auto [peer, link] = rig.kernel_link(0);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->set_vtime_zero());
    // The link does not hand out its descriptor, so the test looks it up through the peer.
    const int host_fd = peer->find_host_fd();
    ASSERT_GE(host_fd, 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // After the first empty read the line's descriptor turns into one that
    // cannot be read (a pipe's write end): the next read fails with EBADF.
    rig.clock->on_now([&](int n) {
        if (n == 2) ::dup2(pipe_fds[1], host_fd);
    });
    peer->inject(Bytes{1, 2, 3, 4, 5});
    Bytes buf(32);
    auto got = link->read_raw(buf, 32, 50);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, 5u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5), (Bytes{1, 2, 3, 4, 5}));
    // This call has placed no bytes that could be returned first, so the error comes through.
    auto failed = link->read_raw(buf, 32, 50);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), HalError::Kind::Io);
    // The hook refers to locals of this test, while the clock belongs to the rig and lives longer.
    rig.clock->on_now(nullptr);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// The real clock's line wait, which it tells as each wait begins: the chain
// side answers a reader it knows to be waiting, with no guessed delay. The
// wait on the line's descriptor is what is under test, so that much is real
// time; nothing on the read path sleeps, and a sleep here is a failure, not a
// real pause.
class WatchedRealClock final : public HwClock {
public:
    [[nodiscard]] Instant now() const override { return m_real.now(); }
    void sleep(Duration) override { ADD_FAILURE() << "the line read slept instead of waiting on the line"; }
    // The wait is counted before it begins, and the lock is let go before waiting; held through
    // the wait, it would block the chain side in waits() for just as long. Bytes that arrive
    // between the count and the wait are not missed, since a line with unread bytes stays
    // readable.
    void wait_readable(int fd, Duration duration) override {
        {
            std::lock_guard lock(m_mutex);
            ++m_waits;
        }
        m_changed.notify_all();
        m_real.wait_readable(fd, duration);
    }
    [[nodiscard]] int waits() {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }
    // Until more than `seen` waits have begun.
    void await_wait_after(int seen) {
        std::unique_lock lock(m_mutex);
        // The condition is tested before sleeping, so a wait that began earlier than this call
        // counts too, and a spurious wake-up does not end it.
        m_changed.wait(lock, [&] { return m_waits > seen; });
    }

private:
    RealHwClock m_real;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waits = 0;
};

// On the real clock an empty read waits for the line instead of reading again
// at once. The wait must end when bytes come (not at the deadline), and must
// not hold the link: a command written meanwhile goes out.
TEST(SimSerialChainRaw, AWaitOnASilentLineEndsWhenBytesComeAndLeavesTheLinkFree) {
    ChainRig rig;
    const auto clock = std::make_shared<WatchedRealClock>();
    // Replaced before the link is opened, so that the link gets this clock and not the rig's
    // stepping one.
    rig.env.clock = clock;
    auto [peer, link] = rig.kernel_link(0);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->set_vtime_zero());
    std::thread chain([&] {
        clock->await_wait_after(0);
        // Would wait out the reader's minute if the wait held the link.
        ASSERT_TRUE(link->write_raw(Bytes{0x51, 0x52}));
        // Taken before the bytes go in. Two of the four wanted bytes end the present wait and make
        // the reader start another; counting after the inject could miss that one and hang here.
        const int seen = clock->waits();
        peer->inject(Bytes{1, 2});
        clock->await_wait_after(seen);
        peer->inject(Bytes{3, 4});
    });
    Bytes buf(4);
    const auto start = std::chrono::steady_clock::now();
    auto got = link->read_raw(buf, 4, 60'000);
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the program.
    chain.join();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, 4u);
    EXPECT_EQ(buf, (Bytes{1, 2, 3, 4}));
    // The bytes were written from the other thread and may take a moment to cross the pty, so the
    // peer is pumped until both are there, with a bound in case they do not come.
    for (int i = 0; i < 10'000 && peer->received().size() < 2; ++i) {
        peer->pump();
        std::this_thread::yield();
    }
    EXPECT_EQ(peer->received(), (Bytes{0x51, 0x52}));
    EXPECT_LT(took, std::chrono::seconds(30));  // woken by the bytes, not by the time-out
}

TEST(SimSerialChainRaw, FlushDiscardsLineAndBufferedBytes) {
    ChainRig rig;
    auto [peer, link] = rig.kernel_link(0);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->set_vtime_zero());
    peer->inject(Bytes{0xAA, 0x55, 1});
    auto none = link->read_response_stream();
    ASSERT_TRUE(none);
    // The partial reply now sits in the link's buffer. The next three bytes are left unread on the
    // line, so the flush has to clear two places.
    EXPECT_EQ(link->buffered_len(), 3u);
    peer->inject(Bytes{7, 7, 7});
    ASSERT_TRUE(link->flush_io());
    EXPECT_EQ(link->buffered_len(), 0u);
    EXPECT_EQ(peer->unread_by_host(), 0);

    ASSERT_TRUE(link->write_raw(Bytes{1, 2}));
    ASSERT_TRUE(link->drain());
    ASSERT_TRUE(link->set_baud(230400));
    EXPECT_EQ(link->baud(), 230400u);
}

// ---- OUT2 -----------------------------------------------------------------------------------

TEST(SimSerialChainOut2, KernelUartThatWantsOut2IsPokedThroughItsRegisters) {
    ChainRig rig;
    auto peer = sim::ChainPtyPeer::create(rig.temp, "/dev/ttyS1");
    ASSERT_TRUE(peer);
    EnvOverride out2("BROVA_AM2_MCR_OUT2", "1");
    // DTR and RTS set, OUT2 clear: the state in which the assert has work to do.
    rig.uart1->preset(serial::UART_MCR, 0x03);
    CaptureSubscriber logs;
    auto link = SerialChainBackend::open(rig.env, 6, "/dev/ttyS1", 115200);
    ASSERT_TRUE(link);
    // The diagnostics read the kernel UART's registers through a short mapping.
    EXPECT_EQ(logs.with_message("SerialChainBackend open diagnostics")[0].field("mcr"), "03");

    ASSERT_TRUE((*link)->assert_mcr_out2());
    // OUT2 is bit 3 of MCR, so 0x03 | 0x08 = 0x0B. DTR and RTS must survive the write.
    EXPECT_EQ(rig.uart1->mcr(), 0x0Bu);
    // A pty has no modem-control lines, so the ioctl fails here. That must be logged and not stop
    // the register write, which does the work.
    EXPECT_TRUE(logs.contains("TIOCMBIS(DTR|RTS|OUT2) failed (kernel may mask OUT2) — devmem poke will still set it"));
    const auto done =
        logs.with_message("chain UART MCR OUT2 asserted (BLK-1b: .25 FPGA UART TX-clock gate; expect after=0x0B)");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("mcr_before"), "03");
    EXPECT_EQ(done[0].field("mcr_after"), "0B");
    EXPECT_EQ((*link)->uart_register_snapshot()->mcr, 0x0Bu);
    // The diagnostics, the poke and the snapshot each need the registers for a moment; none of
    // them may leave the UART mapped beside the kernel's driver.
    EXPECT_EQ(rig.mem->live_mappings(), 0);

    rig.uart1->preset(serial::UART_MCR, 0x03);
    // The write is now lost and MCR reads back 0x03. Bit 0x08 of the mask 0x0B is missing, so the
    // call must report a failure instead of trusting its own write.
    rig.uart1->mcr_ignores_writes(true);
    auto stuck = (*link)->assert_mcr_out2();
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().to_string(),
              "platform error: pl_uart_assert_mcr_out2: MCR readback missing DTR/RTS/OUT2 after write (before=0x03, "
              "after=0x03, expected mask=0x0B)");

    // The addresses belong to a Zynq table, so with another platform declared the register access
    // has to be refused.
    ASSERT_TRUE(serial::declare_uart_platform(serial::UartPlatform::Am335x));
    auto mismatch = (*link)->assert_mcr_out2();
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(mismatch.error().to_string().find("UART table/platform mismatch") != std::string::npos);
}

TEST(SimSerialChainOut2, SkippedOnMappedUartsAndOnUartsThatDoNotWantIt) {
    ChainRig rig;
    sim::mark_zynq_pl_uarts(rig.temp);
    auto mapped = SerialChainBackend::open(rig.env, 0, "/dev/ttyS1", 115200);
    ASSERT_TRUE(mapped);
    CaptureSubscriber logs;
    // The open programs the UART itself; clearing its writes leaves those of assert_mcr_out2() to
    // be counted.
    rig.uart1->clear_writes();
    ASSERT_TRUE((*mapped)->assert_mcr_out2());
    EXPECT_TRUE(rig.uart1->writes().empty());
    const auto skipped =
        logs.with_message("chain UART MCR OUT2 assert skipped (baseline unit, or devmem already 0x0B)");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].field("backend"), "serial-devmem-uart");
    // MCR is still 0x03, so the skipped call left OUT2 clear, and LSR 0x60 shows an idle
    // transmitter.
    EXPECT_EQ((*mapped)->uart_register_snapshot(), (UartRegisters{0x03, 0x00, 0x60}));
}

}  // namespace
}  // namespace brovand_hal::serial_chain
