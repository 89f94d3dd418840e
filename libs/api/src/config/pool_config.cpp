#include <brovand_api/config/pool_config.hpp>

#include <brovand_common/decode.hpp>

#include <algorithm>

namespace brovand_api::rest {

namespace decode = brovand_common::decode;

namespace {

// The body's second form, before it becomes a PoolConfigRequest.
struct MultiplePools {
    std::vector<PoolRequest> pools;
    std::optional<HashrateSplitRequest> hashrate_split;
};

const decode::RecordSpec<MultiplePools>& decode_spec(std::type_identity<MultiplePools>) {
    static const decode::RecordSpec<MultiplePools> spec = decode::record<MultiplePools>(
        "Multiple", decode::UnknownKeys::Skip,
        {decode::field<&MultiplePools::pools>("pools", decode::Need::Required),
         decode::field<&MultiplePools::hashrate_split>("hashrate_split")});
    return spec;
}

decode::ReadResult<PoolConfigRequest> read_single(const decode::Context& ctx, const decode::Node& node) {
    auto pool = decode::read<PoolRequest>(ctx, node);
    if (!pool) return std::unexpected(std::move(pool.error()));
    return PoolConfigRequest{{std::move(*pool)}, std::nullopt, true};
}

decode::ReadResult<PoolConfigRequest> read_multiple(const decode::Context& ctx, const decode::Node& node) {
    auto multiple = decode::read<MultiplePools>(ctx, node);
    if (!multiple) return std::unexpected(std::move(multiple.error()));
    return PoolConfigRequest{std::move(multiple->pools), std::move(multiple->hashrate_split), false};
}

}  // namespace

const decode::RecordSpec<PoolRequest>& decode_spec(std::type_identity<PoolRequest>) {
    static const decode::RecordSpec<PoolRequest> spec = decode::record<PoolRequest>(
        "PoolRequest", decode::UnknownKeys::Skip,
        {decode::field<&PoolRequest::url>("url", decode::Need::Required),
         decode::field<&PoolRequest::worker>("worker", decode::Need::Required),
         decode::field<&PoolRequest::password>("password", decode::Need::Required),
         decode::field<&PoolRequest::priority>("priority"), decode::field<&PoolRequest::protocol>("protocol"),
         decode::field<&PoolRequest::sv2_url>("sv2_url"), decode::field<&PoolRequest::split_bps>("split_bps")});
    return spec;
}

const decode::RecordSpec<HashrateSplitRequest>& decode_spec(std::type_identity<HashrateSplitRequest>) {
    static const decode::RecordSpec<HashrateSplitRequest> spec = decode::record<HashrateSplitRequest>(
        "HashrateSplitRequest", decode::UnknownKeys::Skip,
        {decode::field<&HashrateSplitRequest::enabled>("enabled"),
         decode::field<&HashrateSplitRequest::secondary_pool_index>("secondary_pool_index"),
         decode::field<&HashrateSplitRequest::secondary_pct>("secondary_pct"),
         decode::field<&HashrateSplitRequest::cycle_duration_s>("cycle_duration_s")});
    return spec;
}

const decode::UntaggedSpec<PoolConfigRequest>& decode_spec(std::type_identity<PoolConfigRequest>) {
    static const decode::UntaggedSpec<PoolConfigRequest> spec("PoolConfigRequest", {&read_single, &read_multiple});
    return spec;
}

std::expected<PoolRequest, brovand_common::json::ReadError> read_pool_entry_content(const nlohmann::json& value) {
    return brovand_common::json::from_value<PoolRequest>(value);
}

std::expected<PoolConfigRequest, brovand_common::json::ReadError> read_pool_config_request(
    const nlohmann::json& value) {
    return brovand_common::json::from_value<PoolConfigRequest>(value);
}

std::vector<PoolRequest> remote_pool_requests(const std::vector<brovand_api_grpc::Pool>& pools) {
    std::vector<PoolRequest> out;
    out.reserve(pools.size());
    for (const auto& p : pools) {
        PoolRequest r;
        r.url = p.url;
        r.worker = p.worker;
        r.password = p.password.expose();
        r.priority = static_cast<std::uint8_t>(std::min<std::uint32_t>(p.priority, 255));
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace brovand_api::rest
