#include <brovand_hal/sim/stock_dhash.hpp>

#include <utility>

#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_hal/stock_fpga_work.hpp>

namespace brovand_hal::sim {

namespace work = brovand_hal::stock_fpga_work;

std::shared_ptr<StockDhashModel> StockDhashModel::create(std::shared_ptr<StockWindowModel> window) {
    return std::shared_ptr<StockDhashModel>(new StockDhashModel(std::move(window)));
}

std::uint32_t StockDhashModel::read32(std::uint32_t offset) {
    {
        std::lock_guard lock(m_mutex);
        switch (offset) {
            case work::NONCE_FIFO_COUNT:
                return m_stuck ? *m_stuck : static_cast<std::uint32_t>(m_fifo.size());
            case work::NONCE_FIFO_WORD: return m_fifo.empty() ? 0 : m_fifo.front().first;
            case work::NONCE_FIFO_EXT: {
                if (m_fifo.empty()) return 0;
                const std::uint32_t ext = m_fifo.front().second;
                m_fifo.pop_front();
                return ext;
            }
            default: break;
        }
    }
    return m_window->read32(offset);
}

void StockDhashModel::write32(std::uint32_t offset, std::uint32_t value) {
    if (offset == work::NONCE_FIFO_CONTROL && (value & work::NONCE_FIFO_FLUSH) != 0) {
        std::lock_guard lock(m_mutex);
        m_fifo.clear();
    }
    m_window->write32(offset, value);
    if (offset != work::JOB_READY || value == 0) return;
    const std::uint32_t job_id = m_window->read32(work::JOB_ID);
    std::function<void(std::uint32_t)> hook;
    {
        std::lock_guard lock(m_mutex);
        m_job_ids.push_back(job_id);
        hook = m_hook;
    }
    if (hook) hook(job_id);
}

void StockDhashModel::push_nonce(std::uint32_t nonce, std::uint32_t ext) {
    std::lock_guard lock(m_mutex);
    m_fifo.emplace_back(nonce, ext);
}

void StockDhashModel::set_stuck_count(std::optional<std::uint32_t> count) {
    std::lock_guard lock(m_mutex);
    m_stuck = count;
}

void StockDhashModel::on_job_ready(std::function<void(std::uint32_t)> hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

std::vector<std::uint32_t> StockDhashModel::job_ids() const {
    std::lock_guard lock(m_mutex);
    return m_job_ids;
}

std::size_t StockDhashModel::queued() const {
    std::lock_guard lock(m_mutex);
    return m_fifo.size();
}

std::unique_ptr<RegisterBlock> StockDhashModel::page() {
    return std::make_unique<ModelBlock>(shared_from_this(), 0, 4096, "axi_fpga_dev");
}

}  // namespace brovand_hal::sim
