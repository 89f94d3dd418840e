#pragma once
// The vendor bitstream's DHASH side over a StockWindowModel: a nonce FIFO
// whose records the engine pops by reading NONCE_FIFO_EXT (a flush pulse on
// NONCE_FIFO_CONTROL empties it), a log of every JOB_READY with the JOB_ID
// then programmed, and a hook run on each JOB_READY outside the lock (a
// stand-in for the chips: it reads the job and pushes nonces). Every other
// word, IIC_COMMAND included, is the window model's.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <brovand_hal/register_block.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/stock_window.hpp>

namespace brovand_hal::sim {

class StockDhashModel final : public RegisterModel, public std::enable_shared_from_this<StockDhashModel> {
public:
    [[nodiscard]] static std::shared_ptr<StockDhashModel> create(std::shared_ptr<StockWindowModel> window);

    [[nodiscard]] std::uint32_t read32(std::uint32_t offset) override;
    void write32(std::uint32_t offset, std::uint32_t value) override;

    void push_nonce(std::uint32_t nonce, std::uint32_t ext);
    // NONCE_FIFO_COUNT reads this whatever the FIFO holds (a stuck counter);
    // the records then read as zero once the FIFO is empty.
    void set_stuck_count(std::optional<std::uint32_t> count);
    // Called with the JOB_ID of every JOB_READY.
    void on_job_ready(std::function<void(std::uint32_t job_id)> hook);

    [[nodiscard]] std::vector<std::uint32_t> job_ids() const;
    [[nodiscard]] std::size_t queued() const;
    [[nodiscard]] const std::shared_ptr<StockWindowModel>& window() const { return m_window; }

    // A 4096-byte page over this model, for StockFpga::over or an opener.
    [[nodiscard]] std::unique_ptr<RegisterBlock> page();

private:
    explicit StockDhashModel(std::shared_ptr<StockWindowModel> window) : m_window(std::move(window)) {}

    std::shared_ptr<StockWindowModel> m_window;
    mutable std::mutex m_mutex;
    std::deque<std::pair<std::uint32_t, std::uint32_t>> m_fifo;
    std::optional<std::uint32_t> m_stuck;
    std::vector<std::uint32_t> m_job_ids;
    std::function<void(std::uint32_t)> m_hook;
};

}  // namespace brovand_hal::sim
