#pragma once
// The custom job that Job Declaration assembles from one probe: everything a
// SetCustomMiningJob needs, taken from the template provider's NewTemplate
// and SetNewPrevHash and from the job declarator's token.

#include <brovand_stratum/v2/framing.hpp>

#include <cstdint>
#include <vector>

namespace brovand_stratum::v2::jd {

struct CustomJobCandidate {
    // From NewTemplate.
    std::uint64_t template_id = 0;
    std::uint32_t version = 0;
    std::uint32_t coinbase_tx_version = 0;
    framing::Bytes coinbase_prefix;
    std::uint32_t coinbase_tx_input_sequence = 0;
    std::uint32_t coinbase_tx_locktime = 0;
    std::vector<framing::U256> merkle_path;
    // From SetNewPrevHash; prev_hash in header order.
    framing::U256 prev_hash{};
    std::uint32_t header_timestamp = 0;
    std::uint32_t n_bits = 0;
    // From the job declarator.
    framing::Bytes mining_job_token;
    // CompactSize count, then the serialised outputs.
    framing::Bytes coinbase_tx_outputs;
    std::uint64_t coinbase_tx_outputs_count = 0;

    friend bool operator==(const CustomJobCandidate&, const CustomJobCandidate&) = default;
};

}  // namespace brovand_stratum::v2::jd
