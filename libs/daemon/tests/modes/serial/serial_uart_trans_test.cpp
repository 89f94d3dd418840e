// The BeagleBone lab routing of BM1362 work over the four ttyO lines, each a
// pty: command checks and the response parser fed whole and in pieces, work
// copied to the selected chains only, nonces handed on only from selected
// chains, a line that will not open, a read fault in the middle of a pass,
// and the thread's end with the run.
#include <brovand/modes/serial/run.hpp>
#include <brovand/modes/serial/uart_trans.hpp>

#include "../sim_jobs.hpp"

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_hal/serial.hpp>
#include <brovand_hal/serial_chain.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/chain_stepping_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/uart_identity.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace brovand::serial_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;

Bytes command(std::uint8_t work_id, std::size_t len = UART_TRANS_COMMAND_LEN, std::uint8_t second = 0x56) {
    Bytes c(len, 0x00);
    if (len > 0) c[0] = 0x21;
    if (len > 1) c[1] = second;
    if (len > 2) c[2] = work_id;
    for (std::size_t i = 3; i < len; ++i) c[i] = static_cast<std::uint8_t>(i * 7);
    return c;
}
Bytes nonce_frame(std::uint8_t tag) { return {0xAA, 0x55, tag, 0x11, 0x22, 0x33, 0x01, 0x02, 0x03, 0x04, 0x80}; }
Bytes register_reply(std::uint8_t tag) { return {0xAA, 0x55, tag, 0x66, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}; }
Bytes body_of(const Bytes& frame) { return Bytes(frame.begin() + 2, frame.end()); }

TEST(SerialUartTrans, CommandChecks) {
    EXPECT_TRUE(validate_uart_trans_command(command(1)).has_value());
    const auto short_one = validate_uart_trans_command(command(1, 83));
    ASSERT_FALSE(short_one.has_value());
    EXPECT_EQ(short_one.error().to_string(),
              "invalid parameter: uart_trans BM1362 command frame must be 84 bytes, got 83");
    const auto bad_header = validate_uart_trans_command(command(1, 84, 0x55));
    ASSERT_FALSE(bad_header.has_value());
    EXPECT_EQ(bad_header.error().to_string(),
              "invalid parameter: uart_trans BM1362 command frame has invalid header/len 21 55");
}

TEST(SerialUartTrans, ResponseParserKeepsOnlyNoncesAndWaitsForWholeFrames) {
    struct Case {
        const char* name;
        std::vector<Bytes> pieces;  // appended and parsed one after another
        std::vector<Bytes> bodies;
        std::size_t left;           // bytes still buffered at the end
    };
    const Bytes noise = {0x01, 0x02, 0x03};
    const Bytes n7 = nonce_frame(7);
    Bytes noisy = noise;
    noisy.insert(noisy.end(), n7.begin(), n7.end());
    Bytes reply_then_nonce = register_reply(1);
    const Bytes n2 = nonce_frame(2);
    reply_then_nonce.insert(reply_then_nonce.end(), n2.begin(), n2.end());
    const Bytes n5 = nonce_frame(5);
    const Case cases[] = {
        {"noise before a nonce", {noisy}, {body_of(n7)}, 0},
        {"register reply skipped byte by byte", {reply_then_nonce}, {body_of(n2)}, 0},
        {"ten bytes without a preamble wait", {Bytes(10, 0x42)}, {}, 10},
        {"an eleventh byte lets all but the last go", {Bytes(10, 0x42), {0xAA}}, {}, 1},
        {"a preamble split over reads", {Bytes(10, 0x42), {0xAA}, {0x55}, Bytes(n5.begin() + 2, n5.end())},
         {body_of(n5)}, 0},
        {"a nonce split in the middle", {Bytes(n5.begin(), n5.begin() + 6), Bytes(n5.begin() + 6, n5.end())},
         {body_of(n5)}, 0},
        {"a short tail stays", {Bytes(n5.begin(), n5.begin() + 10)}, {}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buffer;
        std::vector<UartTransNonce> out;
        for (const Bytes& piece : c.pieces) {
            buffer.insert(buffer.end(), piece.begin(), piece.end());
            parse_uart_trans_responses(buffer, 2, out);
        }
        ASSERT_EQ(out.size(), c.bodies.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].chain, 2);
            EXPECT_EQ(out[i].body, c.bodies[i]);
        }
        EXPECT_EQ(buffer.size(), c.left);
    }
}

// The four lines of a BeagleBone board, each a pty whose far end the test
// holds (a line left out is missing), and a BM1362 run state over them.
struct LabRig {
    brovand_common::sim::TempRoot tmp;
    EnvOverride prefer = EnvOverride::unset("BROVA_PREFER_KERNEL_UART");
    brovand_hal::sim::UartCellsReset cells;
    std::array<std::unique_ptr<brovand_hal::sim::ChainPtyPeer>, 4> lines;
    brovand_hal::HwEnv env;
    std::unique_ptr<SerialRunState> state;

    explicit LabRig(std::string device, std::size_t present = 4) {
        for (std::size_t i = 0; i < present; ++i) {
            lines[i] = brovand_hal::sim::ChainPtyPeer::create(tmp, UART_TRANS_LINES[i]);
        }
        env.root = tmp.root();
        env.clock = std::make_shared<brovand_hal::sim::SteppingClock>();
        env.mem = std::make_shared<brovand_hal::sim::FakePhysMem>();
        state = std::make_unique<SerialRunState>(env, brovand::config::BrovandConfig{},
                                                 brovand_common::sync::CancellationToken{});
        state->selection.is_bm1362 = true;
        state->device = std::move(device);
    }
    // Waits for the thread's real I/O only; the bound keeps a broken thread
    // from hanging the test.
    bool wait_for(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < give_up) {
            for (auto& l : lines) {
                if (l) l->pump();
            }
            if (done()) return true;
            std::this_thread::yield();
        }
        return false;
    }
    std::optional<Bytes> next_frame() {
        std::optional<Bytes> got;
        (void)wait_for([&] {
            auto r = state->frames_rx->try_recv();
            if (r) got = std::move(*r);
            return got.has_value();
        });
        return got;
    }
};

TEST(SimSerialUartTrans, ChainsZeroAndTwoGetEveryWorkAndOnlyTheirNoncesComeBack) {
    LabRig rig("/dev/ttyO1, /dev/ttyO4");
    // The passthrough chain on a ttyO line: released before the lines open.
    auto passthrough = brovand_hal::serial_chain::SerialChainBackend::open(rig.env, 0, "/dev/ttyO2", 115200);
    ASSERT_TRUE(passthrough.has_value()) << passthrough.error().to_string();
    rig.state->chain = std::move(*passthrough);
    CaptureSubscriber logs;
    ASSERT_TRUE(start_uart_trans_io(*rig.state, {0, 2}));
    EXPECT_FALSE(rig.state->chain);
    EXPECT_EQ(rig.state->threads.names(), std::vector<std::string>{"am3-bb-uart-trans-io"});
    ASSERT_TRUE(rig.state->work_queue);
    EXPECT_EQ(rig.state->work_queue->capacity(), 512U);
    // No /dev/uio0: the lines run at 3,000,000 baud.
    brovand_hal::serial::termios2::State line{};
    ASSERT_EQ(brovand_hal::serial::termios2::get_state(rig.lines[0]->line_fd(), line), 0);
    EXPECT_EQ(line.ospeed, 3'000'000U);

    for (const Bytes& entry : {command(0x10), command(0x14, 83), command(0x18, 84, 0x55), command(0x20)}) {
        (void)rig.state->work_queue->push(entry);
    }
    Bytes expected = work_frame(command(0x10));
    const Bytes second = work_frame(command(0x20));
    expected.insert(expected.end(), second.begin(), second.end());
    ASSERT_EQ(expected.size(), 2 * 88U);
    EXPECT_TRUE(rig.wait_for([&] {
        return rig.lines[0]->received().size() >= expected.size() && rig.lines[2]->received().size() >= expected.size();
    }));
    EXPECT_EQ(rig.lines[0]->received(), expected);
    EXPECT_EQ(rig.lines[2]->received(), expected);
    EXPECT_TRUE(rig.lines[1]->received().empty());
    EXPECT_TRUE(rig.lines[3]->received().empty());

    // A nonce on the unselected /dev/ttyO2, then one on /dev/ttyO4.
    rig.lines[1]->inject(nonce_frame(0x01));
    rig.lines[2]->inject(nonce_frame(0x02));
    const auto body = rig.next_frame();
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, body_of(nonce_frame(0x02)));
    EXPECT_EQ(rig.state->frames_rx->len(), 0U);
    // The thread reads the lines in chain order each pass: a pass that had
    // passed /dev/ttyO2 when its nonce came may read /dev/ttyO4's first.
    const std::string_view ignored_line = "am3-bb uart_trans ignored nonce from unselected chain";
    EXPECT_TRUE(rig.wait_for([&] { return !logs.with_message(ignored_line).empty(); }));
    const auto ignored = logs.with_message(ignored_line);
    ASSERT_EQ(ignored.size(), 1U);
    EXPECT_EQ(ignored[0].field("chain"), "1");
    EXPECT_EQ(ignored[0].field("selected_chains"), "[0, 2]");

    const auto malformed = logs.with_message("am3-bb uart_trans dropped malformed BM1362 work frame");
    ASSERT_EQ(malformed.size(), 2U);
    EXPECT_EQ(malformed[0].field("error"), "invalid parameter: uart_trans BM1362 command frame must be 84 bytes, got 83");
    EXPECT_EQ(malformed[0].field("frame_len"), "83");
    EXPECT_EQ(malformed[1].field("error"),
              "invalid parameter: uart_trans BM1362 command frame has invalid header/len 21 55");
    const auto started = logs.with_message("am3-bb uart_trans I/O thread starting");
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0].field("serial_device"), "/dev/ttyO1, /dev/ttyO4");
    EXPECT_EQ(started[0].field("selected_chains"), "[0, 2]");
    EXPECT_EQ(started[0].field("selected_chain_bits"), "5");
    EXPECT_EQ(started[0].field("work_queue_depth"), "512");
    EXPECT_EQ(started[0].field("tx_burst_per_loop"), "1");

    rig.state.reset();
    EXPECT_TRUE(logs.contains("am3-bb uart_trans I/O thread exited"));
    const auto joined = logs.with_message("runtime thread joined");
    ASSERT_EQ(joined.size(), 1U);
    EXPECT_EQ(joined[0].field("thread"), "am3-bb-uart-trans-io");
}

TEST(SimSerialUartTrans, AMissingLineEndsTheRunWhicheverChainsWereSelected) {
    LabRig rig("/dev/ttyO1", 3);  // no /dev/ttyO5
    auto result = start_uart_trans_io(*rig.state, {0});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().display_chain().starts_with("am3-bb uart_trans failed to open ttyO chains: "))
        << result.error().display_chain();
    EXPECT_EQ(rig.state->threads.size(), 0U);
    // The three lines that did open are closed again.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rig.lines[i]->find_host_fd(), -1) << i;
}

TEST(SimSerialUartTrans, AReadFaultDropsThePassesNoncesAndTheThreadKeepsPolling) {
    LabRig rig("/dev/ttyO1");
    CaptureSubscriber logs;
    ASSERT_TRUE(start_uart_trans_io(*rig.state, {0}));
    // /dev/ttyO5's descriptor now reads a directory: every read of it fails,
    // after /dev/ttyO1 was read in the same pass.
    const int host = rig.lines[3]->find_host_fd();
    ASSERT_GE(host, 0);
    const std::filesystem::path top = rig.tmp.path("/");
    const int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(::dup2(dir, host), host);
    ::close(dir);
    rig.lines[0]->inject(nonce_frame(0x05));
    ASSERT_TRUE(rig.wait_for([&] { return rig.lines[0]->unread_by_host() == 0; }));
    const std::size_t seen = logs.with_message("am3-bb uart_trans nonce poll failed").size();
    ASSERT_TRUE(rig.wait_for(
        [&] { return logs.with_message("am3-bb uart_trans nonce poll failed").size() >= seen + 2; }));
    EXPECT_EQ(rig.state->frames_rx->len(), 0U);
    rig.state.reset();
    EXPECT_TRUE(logs.contains("am3-bb uart_trans I/O thread exited"));
}

// A whole run of a BM1362 chain attached in passthrough on /dev/ttyO2 with
// the lab switch present: the run hands the chain's work to the uart_trans
// lines, chain 1 only, and ends with the thread joined.
TEST(SimSerialUartTrans, PassthroughRunOnTtyO2RoutesItsWorkThroughTheLabLines) {
    LabRig rig("/dev/ttyO2");
    // Each reading moves 500 ms: the passthrough drain's 5 s window takes a
    // handful of reads.
    rig.env.clock = std::make_shared<brovand_hal::sim::SteppingClock>(500ms);
    EnvOverride lab("BROVA_AM3_BB_ENABLE_UART_TRANS_LAB", "");
    EnvOverride detect = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    boost::asio::io_context io;
    auto clock = std::make_shared<brovand_common::sim::TestClock>(io);
    brovand::config::BrovandConfig config;
    config.mining.passthrough = true;
    config.mining.serial_device = "/dev/ttyO2";
    config.mining.frequency_mhz = 525;
    config.watchdog.enabled = false;
    std::optional<JobSender> jobs;
    SerialSeams seams;
    seams.env = rig.env;
    seams.clock = clock;
    seams.start_api = false;
    seams.start_router = [&jobs](TaskScope&, JobSender j, ShareReceiver, StatusSender) { jobs.emplace(std::move(j)); };
    brovand_common::sync::CancellationToken shutdown;
    LabRig* r = &rig;
    CaptureSubscriber logs;
    auto driver = [](brovand::config::BrovandConfig cfg, brovand_common::sync::CancellationToken token,
                     SerialSeams run_seams, std::optional<JobSender>* pool, LabRig* lab_rig,
                     std::shared_ptr<brovand_common::sim::TestClock> test_clock) -> Task<brovand_common::Status> {
        TaskScope scope(co_await boost::asio::this_coro::executor);
        auto mode = scope.spawn(brovand::serial_mining::run(std::move(cfg), token, std::move(run_seams)));
        while (!pool->has_value()) co_await test_clock->sleep(10ms);
        auto job = brovand::test::block_100000_job();
        (void)co_await (*pool)->send(job);
        for (int i = 0; i < 200 && lab_rig->lines[1]->received().size() < 88; ++i) {
            co_await test_clock->sleep(20ms);
            lab_rig->lines[1]->pump();
        }
        token.cancel();
        auto joined = co_await mode.join();
        if (!joined) co_return brovand_common::fail("run did not end normally");
        co_return std::move(*joined);
    };
    brovand_common::sim::Budget budget;
    budget.virtual_time = std::chrono::minutes(10);
    budget.handlers = 5'000'000;
    auto result = brovand_common::sim::run_until(io, *clock, driver(config, shutdown, seams, &jobs, r, clock), budget);
    ASSERT_TRUE(result && *result) << "budget spent";
    ASSERT_TRUE(**result) << (**result).error().display_chain();
    const Bytes sent = rig.lines[1]->received();
    ASSERT_GE(sent.size(), 88U);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 4), (Bytes{0x55, 0xAA, 0x21, 0x56}));
    for (const std::size_t other : {0U, 2U, 3U}) EXPECT_TRUE(rig.lines[other]->received().empty()) << other;
    const auto routed = logs.with_message("Routing BM1362 /dev/ttyO* work through userspace uart_trans");
    ASSERT_EQ(routed.size(), 1U);
    EXPECT_EQ(routed[0].field("selected_chains"), "[1]");
    const auto started = logs.with_message("am3-bb uart_trans I/O thread starting");
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0].field("selected_chain_bits"), "2");
    EXPECT_TRUE(logs.contains("am3-bb uart_trans I/O thread exited"));
    const auto joined = logs.with_message("runtime thread joined");
    ASSERT_EQ(joined.size(), 1U);
    EXPECT_EQ(joined[0].field("thread"), "am3-bb-uart-trans-io");
}

}  // namespace
}  // namespace brovand::serial_mining
