#pragma once
// Chip frequencies as the dispatcher applies them: the family floor, the
// chip-address spacing, the read-back check, the per-source ceiling tables
// with their application to the chips, the FPGA work time that follows each
// change, and the per-chain ceiling summary.
//
// The application operations call the chip driver, which blocks; the
// dispatcher runs them one at a time off its reactor, so the tables need no
// lock.

#include <brovand/work_dispatcher/dispatch_chain.hpp>

#include <brovand_api_types/dispatcher.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_asic::drivers {
class AsicDriver;
}

namespace brovand::work_dispatcher {

using brovand_api_types::dispatcher::CeilingArray;
using brovand_api_types::dispatcher::ChainLimiterReport;
using brovand_api_types::dispatcher::FrequencyLimitSource;

// The chip address that reaches every chip of a chain.
inline constexpr std::uint8_t BROADCAST_CHIP_ADDRESS = 255;

// The family's frequency grid, ascending.
[[nodiscard]] std::span<const std::uint16_t> frequency_grid(std::uint16_t chip_id);
// The lowest grid value of 200 MHz or more; 200 when there is none.
[[nodiscard]] std::uint16_t frequency_floor(std::uint16_t chip_id);
// Chip index i on a chain of n chips of family `chip_id`: i x (256 / n); 0
// for n = 0. A BM1387 chain's chips sit 4 apart however many answered, as
// the bring-up addressed them and as their nonces name them (address / 4).
[[nodiscard]] std::uint8_t chip_address(std::size_t index, std::uint8_t chip_count, std::uint16_t chip_id);

struct ReadBack {
    // The frequency to record.
    std::uint16_t mhz = 0;
    // Set on a mismatch or a failed read.
    std::optional<std::string> note;
    friend bool operator==(const ReadBack&, const ReadBack&) = default;
};
// Reads the frequency of chip `address` back after `requested` was set.
[[nodiscard]] ReadBack verify_chip_frequency(const brovand_asic::drivers::AsicDriver& driver,
                                             const DispatchChain& chain, std::uint8_t address, std::uint16_t requested);

// Every frequency table of the dispatcher, by chain position.
struct FrequencyTables {
    // Asked for by the autotuner and the frequency commands, per chip.
    std::vector<std::vector<std::uint16_t>> requested;
    // Last applied and verified, per chip.
    std::vector<std::vector<std::uint16_t>> applied;
    std::vector<CeilingArray> chain_ceilings;
    std::vector<std::vector<CeilingArray>> chip_ceilings;
    // Per chain, 1 while its last apply could not send a chip its frequency:
    // a ceiling sent again unchanged (the thermal and power-cap loops resend
    // theirs) then tries once more instead of being taken as in force.
    std::vector<std::uint8_t> unsent;

    // Empty ceilings and one zeroed entry per chip for every chain.
    [[nodiscard]] static FrequencyTables for_chains(std::span<const DispatchChain> chains);
};

// The lowest ceiling over the chain's and the chip's slots; none when unset.
[[nodiscard]] std::optional<std::uint16_t> effective_ceiling(const FrequencyTables& tables, std::size_t position,
                                                             std::size_t chip);

using ApplyResult = std::expected<void, std::string>;

// Recomputes every chip of the chain at `position` from targets and
// ceilings, sends what changed (one broadcast when all chips agree), reads it
// back and updates the applied table, frequency_mhz and the work time.
ApplyResult apply_chain_frequency(const brovand_asic::drivers::AsicDriver& driver, FrequencyTables& tables,
                                  std::span<DispatchChain> chains, std::size_t position, std::string_view reason);
// Sets (a value) or removes (none) one source's chain ceiling and applies
// the result when it changed, or when the chain's last apply failed to send.
ApplyResult apply_chain_ceiling(const brovand_asic::drivers::AsicDriver& driver, FrequencyTables& tables,
                                std::span<DispatchChain> chains, std::size_t position, FrequencyLimitSource source,
                                std::optional<std::uint16_t> ceiling_mhz, std::string_view reason);
// The same for one chip's ceiling.
ApplyResult apply_chip_ceiling(const brovand_asic::drivers::AsicDriver& driver, FrequencyTables& tables,
                               std::span<DispatchChain> chains, std::size_t position, std::size_t chip,
                               FrequencyLimitSource source, std::optional<std::uint16_t> ceiling_mhz,
                               std::string_view reason);

// The frequencies apply_chain_frequency would give the chips of the chain at
// `position` if `source` set no ceiling there (chain or chip); empty when
// the chain has no request table.
[[nodiscard]] std::vector<std::uint16_t> chain_frequencies_without(const FrequencyTables& tables,
                                                                   std::span<const DispatchChain> chains,
                                                                   std::size_t position, FrequencyLimitSource source);

// The WORK_TIME value for the chain's family, chip count, midstate shift and
// minimum frequency.
[[nodiscard]] std::uint32_t work_time_value(std::uint16_t chip_id, std::uint8_t chip_count,
                                            std::uint8_t midstate_bits, std::uint16_t min_freq_mhz);
// Writes work_time_value to the chain's WORK_TIME register and logs it.
void update_work_time(const DispatchChain& chain, std::uint16_t min_freq_mhz);

// One report per chain position inside `chains` with a ceiling set.
[[nodiscard]] std::vector<ChainLimiterReport> chain_limiter_reports(const FrequencyTables& tables,
                                                                   std::span<const DispatchChain> chains);

// What one chain runs after every ceiling, as the API reports it.
struct RunningFrequency {
    // The mean over the chips, rounded; the chain's own value without chips.
    std::uint16_t mean_mhz = 0;
    std::vector<std::uint16_t> chip_mhz;
    // The dominant ceiling source while a ceiling holds some chip below
    // what was asked for it.
    std::optional<std::string> limited_by;
    friend bool operator==(const RunningFrequency&, const RunningFrequency&) = default;
};
// One entry per chain position, from the applied table.
[[nodiscard]] std::vector<RunningFrequency> running_frequencies(const FrequencyTables& tables,
                                                                std::span<const DispatchChain> chains);

}  // namespace brovand::work_dispatcher
