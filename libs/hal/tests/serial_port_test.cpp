#include <brovand_hal/serial.hpp>

#include <pthread.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/chain_script.hpp>

namespace brovand_hal::serial {
namespace {

using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
using Bytes = std::vector<std::uint8_t>;

TEST(SimSerialPort, StandardRateUsesTermiosSpeedAndARawLine) {
    TempRoot temp;
    auto peer = sim::ChainPtyPeer::create(temp, "/dev/ttyS1");
    ASSERT_TRUE(peer);
    CaptureSubscriber logs;

    auto port = SerialPort::open(temp.root(), "/dev/ttyS1", 115200);
    ASSERT_TRUE(port) << port.error().to_string();
    EXPECT_EQ(port->baud(), 115200u);

    struct termios t {};
    ASSERT_EQ(::tcgetattr(peer->line_fd(), &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 1);
    const auto opened = logs.with_message("Serial chain opened");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].field("path"), "/dev/ttyS1");
    EXPECT_EQ(opened[0].field("baud"), "115200");
}

TEST(SimSerialPort, ChipRatesGoThroughTermios2OffTheBuiltInPorts) {
    TempRoot temp;
    auto peer = sim::ChainPtyPeer::create(temp, "/dev/ttyS0");
    ASSERT_TRUE(peer);
    CaptureSubscriber logs;

    auto port = SerialPort::open(temp.root(), "/dev/ttyS0", 3125000);
    ASSERT_TRUE(port) << port.error().to_string();
    termios2::State state;
    ASSERT_EQ(termios2::get_state(peer->line_fd(), state), 0);
    EXPECT_TRUE(state.bother);
    EXPECT_EQ(state.ospeed, 3125000u);
    EXPECT_TRUE(logs.contains("Configured custom baud rate via BOTHER/termios2"));
    EXPECT_FALSE(logs.contains("Configured custom baud via TIOCSSERIAL"));
}

TEST(SimSerialPort, BuiltInPortRefusesTheCustomDivisorWhenTheDriverHasNone) {
    TempRoot temp;
    auto peer = sim::ChainPtyPeer::create(temp, "/dev/ttyS1");
    ASSERT_TRUE(peer);

    // A pty has no serial driver: TIOCGSERIAL is refused after the
    // inherited-state check found no BOTHER.
    auto port = SerialPort::open(temp.root(), "/dev/ttyS1", 3125000);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().kind(), HalError::Kind::Platform);
    EXPECT_EQ(port.error().text(), "TIOCGSERIAL failed on /dev/ttyS1: Inappropriate ioctl for device (os error 25)");
    // The termios part ran with the divisor's speed code.
    struct termios t {};
    ASSERT_EQ(::tcgetattr(peer->line_fd(), &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), B38400);
}

TEST(SimSerialPort, BuiltInPortKeepsAnInheritedBotherState) {
    TempRoot temp;
    auto peer = sim::ChainPtyPeer::create(temp, "/dev/ttyS2");
    ASSERT_TRUE(peer);
    ASSERT_EQ(termios2::set_bother(peer->line_fd(), 1562500), 0);

    auto port = SerialPort::open(temp.root(), "/dev/ttyS2", 3125000);
    ASSERT_TRUE(port) << port.error().to_string();
    termios2::State state;
    ASSERT_EQ(termios2::get_state(peer->line_fd(), state), 0);
    EXPECT_TRUE(state.bother);
    EXPECT_EQ(state.ospeed, 3125000u);
}

// What a kernel without termios2 leaves: the standard calls carry every
// standard rate both ways, refuse any other, and change the read timing alone.
TEST(SimSerialPort, StandardTermiosCarriesTheLineWhereTermios2IsMissing) {
    TempRoot temp;
    auto peer = sim::ChainPtyPeer::create(temp, "/dev/ttyUSB0");
    ASSERT_TRUE(peer);
    const int fd = peer->line_fd();
    const struct {
        std::uint32_t baud;
        speed_t code;
    } rates[] = {{9600, B9600}, {115200, B115200}, {460800, B460800}};
    for (const auto& r : rates) {
        SCOPED_TRACE(r.baud);
        ASSERT_EQ(standard_termios::set_raw(fd, r.baud), 0);
        struct termios t {};
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        EXPECT_EQ(::cfgetospeed(&t), r.code);
        EXPECT_EQ(::cfgetispeed(&t), r.code);
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 1);
        termios2::State state{true, 0};
        ASSERT_EQ(standard_termios::get_state(fd, state), 0);
        EXPECT_FALSE(state.bother);
        EXPECT_EQ(state.ospeed, r.baud);
    }

    // A chip rate has no standard code: refused, the line left at its rate.
    EXPECT_EQ(standard_termios::set_raw(fd, 1562500), EINVAL);
    termios2::State state;
    ASSERT_EQ(standard_termios::get_state(fd, state), 0);
    EXPECT_EQ(state.ospeed, 460800u);

    int get_errno = -1;
    ASSERT_EQ(standard_termios::set_read_timing(fd, 2, 0, get_errno), 0);
    EXPECT_EQ(get_errno, 0);
    struct termios t {};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_cc[VMIN], 2);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(::cfgetospeed(&t), B460800);

    // A closed descriptor is the call's own errno, not a silent success.
    EXPECT_EQ(standard_termios::get_state(-1, state), EBADF);
    EXPECT_EQ(standard_termios::set_raw(-1, 115200), EBADF);
    EXPECT_EQ(standard_termios::set_read_timing(-1, 0, 1, get_errno), -1);
    EXPECT_EQ(get_errno, EBADF);
}

TEST(SimSerialPort, OpenOfAMissingNodeIsADeviceOpenErrorNamingTheLogicalPath) {
    TempRoot temp;
    auto port = SerialPort::open(temp.root(), "/dev/ttyS3", 115200);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().kind(), HalError::Kind::DeviceOpen);
    EXPECT_EQ(port.error().to_string(), "failed to open device /dev/ttyS3: No such file or directory (os error 2)");
}

TEST(SimSerialPort, WritesReachTheLineAndASilentReadReturnsZero) {
    TempRoot temp;
    auto peer = sim::ChainPtyPeer::create(temp, "/dev/ttyS1");
    ASSERT_TRUE(peer);
    auto port = SerialPort::open(temp.root(), "/dev/ttyS1", 115200);
    ASSERT_TRUE(port);

    ASSERT_TRUE(port->write_all(Bytes{}));
    ASSERT_TRUE(port->write_all(Bytes{0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A}));
    peer->pump();
    EXPECT_EQ(peer->received(), (Bytes{0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A}));
    EXPECT_EQ(peer->good_frames(), 1);

    // The line's own 0.1 s time-out (VTIME 1) ends this read.
    Bytes buf(16);
    auto n = port->read(buf);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, 0u);

    peer->inject(Bytes{1, 2, 3});
    n = port->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
}

// A chain answering from inside the host's own clock offers more than the
// line holds while nobody reads: the offer returns, and the host reads every
// byte in order as later pumps put the rest on the line.
TEST(SimSerialPort, OfferedBytesBeyondAFullLineAreHeldAndArriveInOrder) {
    TempRoot temp;
    auto peer = sim::ChainPtyPeer::create(temp, "/dev/ttyS1");
    ASSERT_TRUE(peer);
    auto port = SerialPort::open(temp.root(), "/dev/ttyS1", 115200);
    ASSERT_TRUE(port);

    Bytes offered(64 * 1024);
    for (std::size_t i = 0; i < offered.size(); ++i) offered[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    peer->offer(offered);
    ASSERT_GT(peer->held(), 0u);
    peer->inject(Bytes{0xEE});

    Bytes got;
    Bytes buf(4096);
    for (int i = 0; i < 10'000 && got.size() < offered.size() + 1; ++i) {
        auto n = port->read(buf);
        ASSERT_TRUE(n) << n.error().to_string();
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        peer->pump();
    }
    EXPECT_EQ(peer->held(), 0u);
    offered.push_back(0xEE);
    EXPECT_EQ(got, offered);
}

// With the line full to the last byte and nothing held, neither an injected
// block nor a scripted answer waits for the host to read (the thread that
// pumps the peer may be the host's reader itself, blocked on the peer): each
// returns at once, and the host then reads every byte in order.
TEST(SimSerialPort, AFullLineNeverBlocksThePeer) {
    struct Case {
        const char* name;
        bool as_answer;  // sent as the script's answer to a command, else injected
    };
    const Case cases[] = {{"injected", false}, {"scripted answer", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot temp;
        auto peer = sim::ChainPtyPeer::create(temp, "/dev/ttyS1");
        ASSERT_TRUE(peer);
        auto port = SerialPort::open(temp.root(), "/dev/ttyS1", 115200);
        ASSERT_TRUE(port);
        Bytes expected;
        Bytes buf(4096);
        // More than the line holds; then, each time, at most what is held
        // read off it and put back on it by a pump, until nothing is held:
        // the line is full.
        Bytes fill(80 * 1024);
        for (std::size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
        peer->offer(fill);
        std::size_t consumed = 0;
        for (int i = 0; i < 10'000 && peer->held() > 0; ++i) {
            auto n = port->read(std::span<std::uint8_t>(buf.data(), std::min(peer->held(), buf.size())));
            ASSERT_TRUE(n) << n.error().to_string();
            consumed += *n;
            peer->pump();
        }
        ASSERT_EQ(peer->held(), 0u);

        const Bytes block(16 * 1024, 0x5A);
        auto script = std::make_shared<sim::QueuedReplies>();
        script->push({block});
        peer->set_script(script);
        if (c.as_answer) {
            ASSERT_TRUE(port->write_all(Bytes{0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A}));
        }
        auto sent = std::async(std::launch::async, [&] {
            if (c.as_answer) {
                peer->pump();
            } else {
                peer->inject(block);
            }
        });
        const bool returned = sent.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(returned);
        Bytes got;
        for (int i = 0; i < 10'000 && got.size() < fill.size() - consumed + block.size(); ++i) {
            auto n = port->read(buf);
            ASSERT_TRUE(n) << n.error().to_string();
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            if (returned) peer->pump();
        }
        sent.wait();
        expected.assign(fill.begin() + static_cast<std::ptrdiff_t>(consumed), fill.end());
        expected.insert(expected.end(), block.begin(), block.end());
        EXPECT_EQ(got, expected);
    }
}

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// A signal handled without SA_RESTART interrupts a waiting tty read; that is
// "nothing arrived", not an I/O error that would end a chain's reader.
TEST(SimSerialPort, ReadInterruptedBySignalCountsAsNothingArrived) {
    TempRoot temp;
    auto peer = sim::ChainPtyPeer::create(temp, "/dev/ttyS1");
    ASSERT_TRUE(peer);
    auto port = SerialPort::open(temp.root(), "/dev/ttyS1", 115200);
    ASSERT_TRUE(port);

    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = count_signal;
    action.sa_flags = 0;  // no SA_RESTART
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);
    g_signals = 0;

    const pthread_t reader = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (!done.load()) {
            ::pthread_kill(reader, SIGUSR2);
            std::this_thread::yield();
        }
    });
    Bytes buf(16);
    bool all_ok = true;
    for (int i = 0; i < 3; ++i) {
        auto n = port->read(buf);
        all_ok = all_ok && n.has_value() && *n == 0;
    }
    done = true;
    sender.join();
    // Ignoring first discards a signal still pending, so none can meet the
    // previous (possibly default, fatal) action.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGUSR2, &ignore, nullptr);
    ::sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_TRUE(all_ok);
    EXPECT_GT(g_signals.load(), 0);
}

}  // namespace
}  // namespace brovand_hal::serial
