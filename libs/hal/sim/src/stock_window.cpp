#include <brovand_hal/sim/stock_window.hpp>

#include <utility>

#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_hal/stock_fpga.hpp>
#include <brovand_hal/stock_fpga_iic.hpp>

namespace brovand_hal::sim {

std::shared_ptr<StockWindowModel> StockWindowModel::create(std::uint32_t hardware_version) {
    return std::shared_ptr<StockWindowModel>(new StockWindowModel(hardware_version));
}

std::uint32_t StockWindowModel::read32(std::uint32_t offset) {
    if (offset % 4 != 0 || offset >= 4096) return 0;
    if (offset == stock_fpga::HARDWARE_VERSION) {
        std::lock_guard lock(m_mutex);
        return m_version;
    }
    if (offset != stock_fpga::IIC_COMMAND) {
        std::lock_guard lock(m_mutex);
        return m_words[offset / 4];
    }
    std::function<void()> hook;
    std::uint32_t value = 0;
    {
        std::lock_guard lock(m_mutex);
        ++m_polls;
        ++m_since_write;
        const bool read_request = (m_last_command & stock_fpga_iic::IIC_READ) != 0;
        const bool after_version_command = m_commands.size() >= 2 && (m_commands[m_commands.size() - 2] & 0xFF) == 0x17;
        const std::uint32_t data = !read_request ? 0 : after_version_command ? m_pic_version : m_pic_state;
        // Until done, the register reads back the command word.
        value = m_done_after && m_since_write >= *m_done_after ? (stock_fpga_iic::IIC_DONE | data) : m_last_command;
        hook = m_hook;
    }
    if (hook) hook();
    return value;
}

void StockWindowModel::write32(std::uint32_t offset, std::uint32_t value) {
    if (offset % 4 != 0 || offset >= 4096) return;
    std::lock_guard lock(m_mutex);
    if (offset == stock_fpga::IIC_COMMAND) {
        m_commands.push_back(value);
        m_last_command = value;
        m_since_write = 0;
        return;
    }
    if (offset != stock_fpga::HARDWARE_VERSION) m_words[offset / 4] = value;
}

void StockWindowModel::set_done_after(std::optional<int> polls) {
    std::lock_guard lock(m_mutex);
    m_done_after = polls;
}

void StockWindowModel::set_pic_version(std::uint8_t version) {
    std::lock_guard lock(m_mutex);
    m_pic_version = version;
}

void StockWindowModel::set_pic_state(std::uint8_t state) {
    std::lock_guard lock(m_mutex);
    m_pic_state = state;
}

void StockWindowModel::on_poll(std::function<void()> hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

std::vector<std::uint32_t> StockWindowModel::commands() const {
    std::lock_guard lock(m_mutex);
    return m_commands;
}

int StockWindowModel::polls() const {
    std::lock_guard lock(m_mutex);
    return m_polls;
}

void StockWindowModel::clear() {
    std::lock_guard lock(m_mutex);
    m_commands.clear();
    m_polls = 0;
}

std::unique_ptr<RegisterBlock> StockWindowModel::page() {
    return std::make_unique<ModelBlock>(shared_from_this(), 0, 4096, "axi_fpga_dev");
}

}  // namespace brovand_hal::sim
