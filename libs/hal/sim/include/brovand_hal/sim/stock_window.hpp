#pragma once
// The vendor bitstream's register window as the I2C relay sees it:
// HARDWARE_VERSION at 0x00 and an IIC_COMMAND register at 0x30 that records
// every word written and reports done (bit 31) on the k-th poll after a
// write, or never. A read request (bit 25) answers with the version byte;
// a write answers with data 0. Other words are plain memory.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <brovand_hal/register_block.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>

namespace brovand_hal::sim {

class StockWindowModel final : public RegisterModel, public std::enable_shared_from_this<StockWindowModel> {
public:
    [[nodiscard]] static std::shared_ptr<StockWindowModel> create(std::uint32_t hardware_version = 0x0000C501);

    [[nodiscard]] std::uint32_t read32(std::uint32_t offset) override;
    void write32(std::uint32_t offset, std::uint32_t value) override;

    // Done on the k-th poll after each write (1: the first); nullopt: never.
    void set_done_after(std::optional<int> polls);
    // The byte a read request after 55 AA 17 returns.
    void set_pic_version(std::uint8_t version);
    // The byte any other read request (the state read) returns.
    void set_pic_state(std::uint8_t state);
    // Called on every IIC_COMMAND poll, outside the model's lock.
    void on_poll(std::function<void()> hook);

    [[nodiscard]] std::vector<std::uint32_t> commands() const;
    // IIC_COMMAND polls since the model was made.
    [[nodiscard]] int polls() const;
    void clear();

    // A 4096-byte page over this model, for StockFpga::over.
    [[nodiscard]] std::unique_ptr<RegisterBlock> page();

private:
    explicit StockWindowModel(std::uint32_t hardware_version) : m_version(hardware_version) {}

    mutable std::mutex m_mutex;
    std::uint32_t m_version;
    std::vector<std::uint32_t> m_words = std::vector<std::uint32_t>(1024, 0);
    std::optional<int> m_done_after = 1;
    std::uint8_t m_pic_version = 0x5A;
    std::uint8_t m_pic_state = 0x60;
    std::uint32_t m_last_command = 0;
    int m_since_write = 0;
    int m_polls = 0;
    std::function<void()> m_hook;
    std::vector<std::uint32_t> m_commands;
};

}  // namespace brovand_hal::sim
