/*
 * Sets up simulated fan register blocks under a temporary root, with board-control and front-fan
 * blocks only where the layout asks for them, and builds an in-memory board-control model.
 */
#include <brovand_hal/sim/fan_blocks.hpp>

namespace brovand_hal::sim {

FanBlocks::FanBlocks(const brovand_common::sim::TempRoot& root, const Layout& layout)
    : m_fan(root, layout.fan_control, "fan-control") {
    if (layout.board_control) {
        m_board.emplace(root, *layout.board_control, "board-control");
        m_board->write(0x04, layout.board_control_04);
    }
    if (layout.front_fan) m_front.emplace(root, *layout.front_fan, "front-fan");
}

// One word per index: index 3 is offset 0x0C, the last one below pwm0 at 0x10.
void FanBlocks::set_tach(std::uint32_t index, std::uint32_t rps) const { m_fan.write(index * 4, rps); }
std::uint32_t FanBlocks::pwm0() const { return m_fan.read(0x10); }
std::uint32_t FanBlocks::pwm1() const { return m_fan.read(0x14); }

std::shared_ptr<MemoryRegisters> board_control_model(std::uint32_t initial, bool fan_mode_sticks) {
    auto model = std::make_shared<MemoryRegisters>(4096);
    model->poke(0x04, initial);
    // The hook refuses the store, so writes are logged but reads keep returning the initial value.
    if (!fan_mode_sticks) model->on_write(0x04, [](std::uint32_t) { return false; });
    return model;
}

}  // namespace brovand_hal::sim
