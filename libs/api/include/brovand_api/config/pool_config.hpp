#pragma once
// The request records in which every pool change arrives (the dashboard's
// pool form, the cgminer-compatible pool commands, the gRPC write call) and
// the rules by which a JSON body is read into them.

#include <brovand_api_grpc/messages.hpp>
#include <brovand_common/json_reader.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest {

struct PoolRequest {
    std::string url;
    std::string worker;
    std::string password;
    std::optional<std::uint8_t> priority;
    std::optional<std::string> protocol;
    std::optional<std::string> sv2_url;
    std::optional<std::uint16_t> split_bps;

    friend bool operator==(const PoolRequest&, const PoolRequest&) = default;
};

struct HashrateSplitRequest {
    std::optional<bool> enabled;
    std::optional<std::uint32_t> secondary_pool_index;
    std::optional<std::uint8_t> secondary_pct;
    std::optional<std::uint64_t> cycle_duration_s;

    friend bool operator==(const HashrateSplitRequest&, const HashrateSplitRequest&) = default;
};

// Either form of a pool-configuration body, as the save takes it: one pool
// and no split for the single-pool form.
struct PoolConfigRequest {
    std::vector<PoolRequest> pools;
    std::optional<HashrateSplitRequest> hashrate_split;
    bool single = false;

    friend bool operator==(const PoolConfigRequest&, const PoolConfigRequest&) = default;
};

// Readers: unknown keys skipped, duplicates refused, the array form in
// declared order ("struct PoolRequest with 7 elements").
[[nodiscard]] const brovand_common::decode::RecordSpec<PoolRequest>& decode_spec(std::type_identity<PoolRequest>);
[[nodiscard]] const brovand_common::decode::RecordSpec<HashrateSplitRequest>& decode_spec(
    std::type_identity<HashrateSplitRequest>);
// A single pool first; else {"pools": [...], "hashrate_split": ...}; else
// "data did not match any variant of untagged enum PoolConfigRequest".
[[nodiscard]] const brovand_common::decode::UntaggedSpec<PoolConfigRequest>& decode_spec(
    std::type_identity<PoolConfigRequest>);

// One pool from an already buffered JSON value.
[[nodiscard]] std::expected<PoolRequest, brovand_common::json::ReadError> read_pool_entry_content(
    const nlohmann::json& value);
[[nodiscard]] std::expected<PoolConfigRequest, brovand_common::json::ReadError> read_pool_config_request(
    const nlohmann::json& value);

// A remote caller's list as pool requests, in order: priority capped at 255,
// no protocol, SV2 URL or split.
[[nodiscard]] std::vector<PoolRequest> remote_pool_requests(const std::vector<brovand_api_grpc::Pool>& pools);

}  // namespace brovand_api::rest
