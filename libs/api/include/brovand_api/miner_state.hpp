#pragma once
// The live runtime state every API surface serves. Producers publish it on a
// latest-value channel; the API reads the newest copy.

#include <string>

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

    friend bool operator==(const PoolState&, const PoolState&) = default;
};

struct MinerState {
    PoolState pool;
    std::string version = "0.9.0";
    DataSourceTags data_sources;

    friend bool operator==(const MinerState&, const MinerState&) = default;
};

}  // namespace brovand_api
