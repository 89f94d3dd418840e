#include <brovand_asic/uart_trans.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>

namespace {

using brovand_asic::uart_trans::open_port;
using brovand_common::sim::TempRoot;

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(UartPort, PathThatIsNotUtf8IsRefusedBeforeAnyOpen) {
    struct Case {
        std::string path;
        const char* error;
    };
    const Case cases[] = {
        {"/dev/tty\xFF", "invalid utf-8 sequence of 1 bytes from index 8"},
        {"/dev/\xE0\x80x", "invalid utf-8 sequence of 1 bytes from index 5"},
        {"/dev/\xF0\x9F\x98" "A", "invalid utf-8 sequence of 3 bytes from index 5"},
        {"/dev/ttyO1\xE2\x82", "incomplete utf-8 byte sequence from index 10"},
        {"/dev/\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 5"},
    };
    const TempRoot temp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const auto port = open_port(temp.root(), bytes(c.path), 3000000);
        ASSERT_FALSE(port.has_value());
        EXPECT_EQ(port.error().kind(), brovand_asic::AsicError::Kind::InvalidParameter);
        EXPECT_EQ(port.error().to_string(), std::string("invalid parameter: uart_trans path is not UTF-8: ") + c.error);
    }
}

TEST(UartPort, MissingDeviceKeepsTheOpenError) {
    const TempRoot temp;
    const auto port = open_port(temp.root(), bytes("/dev/ttyO4"), 3125000);
    ASSERT_FALSE(port.has_value());
    ASSERT_EQ(port.error().kind(), brovand_asic::AsicError::Kind::Hal);
    const auto direct = brovand_hal::serial::SerialPort::open(temp.root(), "/dev/ttyO4", 3125000);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(*port.error().hal_error(), direct.error());
    EXPECT_EQ(port.error().to_string(), "HAL error: " + direct.error().to_string());
}

TEST(SimUartPort, OpenedPortReadsWithoutBlocking) {
    const TempRoot temp;
    const auto peer = brovand_hal::sim::ChainPtyPeer::create(temp, "/dev/ttyO2");
    auto port = open_port(temp.root(), bytes("/dev/ttyO2"), 3000000);
    ASSERT_TRUE(port.has_value()) << port.error().to_string();
    std::uint8_t buf[16];
    errno = 0;
    EXPECT_EQ(::read(port->fd(), buf, sizeof buf), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    const auto n = port->read(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0u);
    const std::uint8_t reply[] = {0xAA, 0x55, 1, 2};
    peer->inject(reply);
    const auto got = port->read(buf);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 4u);
}

}  // namespace
