#pragma once
// The fan registers of a simulated Zynq control board under a TempRoot:
// the "fan-control" UIO block (tachometers at 0x00..0x0C, PWM duties at
// 0x10/0x14), optionally the am2 "board-control" block (fan mode in the low
// byte of 0x04) and a front-fan block named by the operator.
//
// A UIO block is a mapped file, so every store sticks. A board-control
// register that refuses the C52 switch is modelled apart, as a register
// model for a RegisterBlock (board_control_model).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/uio_page.hpp>

namespace brovand_hal::sim {

class FanBlocks {
public:
    struct Layout {
        std::uint8_t fan_control = 0;
        std::optional<std::uint8_t> board_control;
        std::optional<std::uint8_t> front_fan;
        std::uint32_t board_control_04 = 0;
    };
    FanBlocks(const brovand_common::sim::TempRoot& root, const Layout& layout);

    // Revolutions per second of fan `index` (0..3).
    void set_tach(std::uint32_t index, std::uint32_t rps) const;
    [[nodiscard]] std::uint32_t pwm0() const;
    [[nodiscard]] std::uint32_t pwm1() const;
    [[nodiscard]] const UioPage& fan_control() const { return m_fan; }
    [[nodiscard]] const std::optional<UioPage>& board_control() const { return m_board; }
    [[nodiscard]] const std::optional<UioPage>& front_fan() const { return m_front; }

private:
    UioPage m_fan;
    std::optional<UioPage> m_board;
    std::optional<UioPage> m_front;
};

// A board-control block whose register 0x04 holds `initial`; when
// `fan_mode_sticks` is false every store to 0x04 is dropped (a bitstream
// without the C52 mode). Place it in a FakePhysMem to get a RegisterBlock.
[[nodiscard]] std::shared_ptr<MemoryRegisters> board_control_model(std::uint32_t initial, bool fan_mode_sticks);

}  // namespace brovand_hal::sim
