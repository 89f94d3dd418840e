#pragma once
// UIO devices of a simulated control board served through the UioOpener
// seam: FPGA chain engines placed at their first device number (common,
// cmd-rx, work-rx, work-tx at n .. n + 3), so a chain opened by number
// reaches the engine model. A number with nothing placed fails like a
// missing "/dev/uioN".

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_hal/uio.hpp>

namespace brovand_hal::sim {

class SimUio final : public uio::UioOpener {
public:
    // Serves `engine` at `first` .. `first` + 3.
    void place_chain(std::uint8_t first, std::shared_ptr<FpgaChainEngine> engine);
    // Every later open of `uio` fails with `errnum` (0 clears).
    void fail_open(std::uint8_t uio, int errnum);

    [[nodiscard]] HalResult<std::unique_ptr<RegisterBlock>> open(std::uint8_t uio) override;

    // Device numbers opened so far, in order.
    [[nodiscard]] std::vector<std::uint8_t> opened() const;

private:
    struct Slot {
        std::shared_ptr<FpgaChainEngine> engine;
        std::uint32_t base = 0;
    };
    mutable std::mutex m_mutex;
    std::map<std::uint8_t, Slot> m_slots;
    std::map<std::uint8_t, int> m_errno;
    std::vector<std::uint8_t> m_opened;
};

}  // namespace brovand_hal::sim
