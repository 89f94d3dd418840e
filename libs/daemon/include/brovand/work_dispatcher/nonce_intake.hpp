#pragma once
// Nonce intake: drains a chain's nonce FIFO, decodes each response through
// the chip driver, works out chip, work id and midstate, counts it and
// matches it to its DispatchedWork. Stale and duplicate nonces end here;
// fresh ones are handed back to the caller for share validation, which then
// decides whether draining goes on.

#include <brovand/work_dispatcher/dispatch_chain.hpp>
#include <brovand/work_dispatcher/counters.hpp>
#include <brovand/work_dispatcher/work_ring.hpp>

#include <brovand_asic/drivers/driver.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace brovand_autotuner::chip_stats {
class ChipStats;
}
namespace brovand_common::clock {
class Clock;
}

namespace brovand::work_dispatcher {

// Responses read from one chain in one pass before the chain is left: a
// status register stuck at 0 never shows RX_EMPTY.
inline constexpr std::uint32_t MAX_RESPONSES_PER_CHAIN_PASS = 1001;
// Fresh nonces after which an accepted share moves the pass on.
inline constexpr std::uint32_t PASS_NONCES_BEFORE_YIELD = 100;

// Generations after which a work is stale: work_id_space / divisor, at least 1.
[[nodiscard]] std::uint64_t stale_window(std::uint32_t work_id_space, std::uint32_t stale_age_divisor) noexcept;

struct ChipIndex {
    std::uint8_t index = 0;
    bool valid = false;
    friend bool operator==(const ChipIndex&, const ChipIndex&) = default;
};
// The chip's position on the chain from the decoded chip address.
[[nodiscard]] inline ChipIndex chip_index_of(std::uint16_t chip_id, std::uint8_t chip_address, std::uint8_t chip_count) {
    if (chip_count == 0) return ChipIndex{0, false};
    std::uint32_t index = chip_address;
    // These families spread the chips' addresses over the whole byte.
    if (chip_id == 0x1366 || chip_id == 0x1368 || chip_id == 0x1370 || chip_id == 0x1397 || chip_id == 0x1398)
        index = chip_address / (256u / chip_count);
    return ChipIndex{static_cast<std::uint8_t>(index), index < chip_count};
}

struct WorkField {
    std::uint16_t work_id = 0;
    std::uint8_t midstate_idx = 0;
    friend bool operator==(const WorkField&, const WorkField&) = default;
};
// Work id and midstate index from the descriptor word w1.
[[nodiscard]] inline WorkField split_work_field(std::uint16_t chip_id, std::uint8_t midstate_bits, std::uint32_t w1) {
    const unsigned m = midstate_bits < 3 ? midstate_bits : 3;
    const std::uint32_t f = (w1 >> 8) & 0xFFFF;
    std::uint32_t work_id = f >> m;
    if (rolls_by_midstate(chip_id)) work_id &= 0xFF;
    const std::uint32_t midstate = f & ((1u << m) - 1u);
    return WorkField{static_cast<std::uint16_t>(work_id), static_cast<std::uint8_t>(midstate)};
}

// A nonce matched to live work it was not seen for before.
struct FreshNonce {
    // work_id and midstate_index replaced by the dispatcher's values.
    brovand_asic::drivers::DecodedNonce nonce;
    std::uint32_t w0 = 0;
    std::uint32_t w1 = 0;
    ChipIndex chip;
    std::shared_ptr<const DispatchedWork> work;
};

enum class ChainExit : std::uint8_t {
    Empty,
    Paused,
    // MAX_RESPONSES_PER_CHAIN_PASS reached.
    DrainCap,
};

using IntakeStep = std::variant<FreshNonce, ChainExit>;

// What intake reads and writes of the dispatcher's state during one pass.
struct NonceIntakeContext {
    const brovand_asic::drivers::AsicDriver& driver;
    const WorkRing& ring;
    DispatcherCounters& counters;
    HashrateTracker& tracker;
    BurstCounters& bursts;
    // Present only when the autotuner takes statistics.
    brovand_autotuner::chip_stats::ChipStats* chip_stats = nullptr;
    const std::atomic<bool>& hardware_pause;
    const brovand_common::clock::Clock& clock;
    // The dispatcher task's start, for the first-nonce report.
    Instant started_at;
    std::optional<Instant>& last_nonce_at;
    std::uint64_t generation = 0;
    // stale_window()
    std::uint64_t stale_window = 1;
    // Hardware errors by chain position; none: not kept.
    std::vector<std::uint64_t>* chain_hw_errors = nullptr;
};

class NonceIntake {
public:
    // Starts draining a chain in this pass.
    void begin_chain() noexcept {
        m_pass_nonces = 0;
        m_responses = 0;
    }
    // Reads the FIFO of `chain` (at `position` in the chain list) until a
    // fresh nonce turns up or the chain is done for this pass.
    [[nodiscard]] IntakeStep next(const DispatchChain& chain, std::size_t position, NonceIntakeContext& ctx);
    // The same into `out`: nothing when `out` now holds a fresh nonce, else
    // why the chain is done. `out` is untouched at the chain's end.
    [[nodiscard]] std::optional<ChainExit> next_into(FreshNonce& out, const DispatchChain& chain,
                                                     std::size_t position, NonceIntakeContext& ctx);

    [[nodiscard]] std::uint32_t pass_nonces() const noexcept { return m_pass_nonces; }
    [[nodiscard]] bool first_nonce_logged() const noexcept { return m_first_nonce_logged; }
    [[nodiscard]] const NonceDedupSet& dedup() const noexcept { return m_dedup; }

private:
    void undecodable(const DispatchChain& chain, std::size_t position, std::uint32_t w0, std::uint32_t w1,
                     std::string_view error, NonceIntakeContext& ctx);

    // chip_index_of() of the chain's chip addresses, filled for the family
    // and chip count last drained: two divisions per nonce cost more than
    // the rest of its decoding.
    [[nodiscard]] ChipIndex chip_of(const DispatchChain& chain, std::uint8_t chip_address) {
        if (!m_chip_of_filled || m_chip_of_id != chain.chip_id || m_chip_of_count != chain.chip_count)
            fill_chip_of(chain);
        return m_chip_of[chip_address];
    }
    void fill_chip_of(const DispatchChain& chain);

    NonceDedupSet m_dedup;
    std::array<ChipIndex, 256> m_chip_of{};
    std::uint16_t m_chip_of_id = 0;
    std::uint8_t m_chip_of_count = 0;
    bool m_chip_of_filled = false;
    std::uint32_t m_pass_nonces = 0;
    std::uint32_t m_responses = 0;
    bool m_first_nonce_logged = false;
};

}  // namespace brovand::work_dispatcher
