#pragma once
// The live runtime state every API surface serves. Producers publish it on a
// latest-value channel; the API reads the newest copy.

#include <brovand_api_types/operating_mode.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brovand_api {

// Where a group of figures comes from; "honest_default" until a producer
// measured it.
inline constexpr const char* HONEST_DEFAULT = "honest_default";

struct DataSourceTags {
    std::string hashrate = HONEST_DEFAULT;
    std::string power = HONEST_DEFAULT;
    std::string temperature = HONEST_DEFAULT;
    std::string fans = HONEST_DEFAULT;

    friend bool operator==(const DataSourceTags&, const DataSourceTags&) = default;
};

struct PoolState {
    std::string url;
    std::string status = "connecting";
    std::string protocol = "sv1";
    std::string worker;
    // Whether the pool is spoken to over Stratum V2, and where that belief
    // comes from ("config" when the configuration asks for it).
    bool sv2_active = false;
    std::string sv2_source = HONEST_DEFAULT;

    friend bool operator==(const PoolState&, const PoolState&) = default;
};

// One hash chain as the API shows it.
struct ChainState {
    std::uint8_t chain_id = 0;
    // "Active" or "Idle".
    std::string status = "Idle";
    std::uint16_t frequency_mhz = 0;
    std::uint8_t chip_count = 0;
    // Measurements; empty until a producer measured them.
    std::optional<float> temp_c;
    // Where temp_c comes from: "board_sensor" or "soc_die_fallback".
    std::optional<std::string> temp_source{};
    // Written by the work dispatcher: the chain's hashrate (GH/s) and its
    // CRC error count.
    double hashrate_ghs = 0.0;
    std::uint32_t errors = 0;

    friend bool operator==(const ChainState&, const ChainState&) = default;
};

// One fan as the thermal task last read it.
struct FanEntry {
    std::uint8_t id = 0;
    std::uint32_t rpm = 0;
    std::uint8_t pwm = 0;

    friend bool operator==(const FanEntry&, const FanEntry&) = default;
};

// The fans as a whole.
struct FanState {
    std::uint32_t rpm = 0;
    std::uint8_t pwm_percent = 0;
    // Per fan, in fan order; empty without a fan controller.
    std::vector<FanEntry> per_fan{};

    friend bool operator==(const FanState&, const FanState&) = default;
};

struct MinerState {
    PoolState pool;
    std::string version = "0.9.0";
    // Whole-unit figures: averaged hashrate (GH/s), share counts, seconds
    // since the run started, fans.
    double hashrate_ghs = 0.0;
    // The hashrate of the last 5-second window (GH/s).
    double hashrate_5s_ghs = 0.0;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t uptime_secs = 0;
    FanState fans{};
    // Nonzero while the unit mines; the bridge reports "mining" while it is
    // set and an idle "mining_heating" while it is clear.
    std::uint8_t mining_flag = 0;
    DataSourceTags data_sources;
    std::vector<ChainState> chains;
    brovand_api_types::OperatingMode operating_mode = brovand_api_types::OperatingMode::Standard;

    friend bool operator==(const MinerState&, const MinerState&) = default;
};

}  // namespace brovand_api
