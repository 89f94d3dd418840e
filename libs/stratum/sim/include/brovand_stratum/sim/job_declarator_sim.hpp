#pragma once
// A scripted job declarator on loopback (see template_provider_sim.hpp for
// how connections are served): its replies to AllocateMiningJobToken are the
// scripted frames.

#include <brovand_stratum/sim/template_provider_sim.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace brovand_stratum::sim {

// Payloads a job declarator sends, in the wire layout.
namespace jdmsg {

// AllocateMiningJobToken.Success (0x51).
[[nodiscard]] std::vector<std::uint8_t> token_success(std::uint32_t request_id, const std::vector<std::uint8_t>& token,
                                                      const std::vector<std::uint8_t>& coinbase_outputs);
// The token allocation error (0x59).
[[nodiscard]] std::vector<std::uint8_t> token_error(std::uint32_t request_id, std::string_view error_code);
// One serialised output: value (8 bytes, little-endian), then the script
// with its CompactSize length.
[[nodiscard]] std::vector<std::uint8_t> output(std::uint64_t value, const std::vector<std::uint8_t>& script);

}  // namespace jdmsg

class JobDeclaratorSim final : public JdEndpointSim {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<JobDeclaratorSim>, std::string> start(
        brovand_common::runtime::Executor executor, brovand_common::clock::Clock& clock, JdEndpointSimOptions options);

    // "jd+tcp://127.0.0.1:PORT".
    [[nodiscard]] std::string jd_url() const { return url("jd+tcp"); }

private:
    using JdEndpointSim::JdEndpointSim;
};

}  // namespace brovand_stratum::sim
