#include <brovand_asic/uart_trans.hpp>

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace brovand_asic::uart_trans {
namespace {

// The chip layer's name is the link layer's function: the same answers.
TEST(UartTransCrc5, KnownAnswers) {
    struct Case {
        std::vector<std::uint8_t> input;
        std::uint8_t crc;
    };
    const std::string_view check = "123456789";
    const Case cases[] = {
        {{check.begin(), check.end()}, 0x0F},
        {{0x52, 0x05, 0x00, 0x00}, 0x0A},
        {{0x53, 0x05, 0x00, 0x00}, 0x03},
        {{0x40, 0x05, 0x00, 0x00}, 0x1C},
        {{0x51, 0x09, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00}, 0x0B},
        {{0x51}, 0x17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.crc));
        EXPECT_EQ(crc5(c.input), c.crc);
        EXPECT_EQ(crc5(c.input), brovand_hal::serial_chain::crc5(c.input));
    }
}

}  // namespace
}  // namespace brovand_asic::uart_trans
