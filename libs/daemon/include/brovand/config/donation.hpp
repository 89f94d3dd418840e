#pragma once
// [donation]: within every cycle of `cycle_duration_s` seconds, `percent` per
// cent of the time is mined on the donation pool, or on the fallback donation
// pool when that one cannot be reached. On by default.

#include <brovand_common/secret.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

namespace brovand::config {

// Built-in donation targets. Validation checks them like any operator URL
// (an empty file is validated with them), so they must stay well-formed
// "stratum+tcp://host:port" URLs.
inline constexpr std::string_view DONATION_POOL_URL = "stratum+tcp://donate.brovaos.example:3333";
inline constexpr std::string_view DONATION_FALLBACK_POOL_URL = "stratum+tcp://public-pool.example:3333";
inline constexpr std::string_view DONATION_WORKER = "brovaos-donor";

struct DonationConfig {
    bool enabled = true;
    float percent = 2.0F;
    std::string pool_url{DONATION_POOL_URL};
    std::string worker{DONATION_WORKER};
    brovand_common::SecretString password{"x"};
    bool fallback_enabled = true;
    std::string fallback_pool_url{DONATION_FALLBACK_POOL_URL};
    std::string fallback_worker{DONATION_WORKER};
    brovand_common::SecretString fallback_password{"x"};
    std::uint64_t cycle_duration_s = 3600;

    friend bool operator==(const DonationConfig&, const DonationConfig&) = default;
};

const brovand_common::decode::RecordSpec<DonationConfig>& decode_spec(std::type_identity<DonationConfig>);

// Debug form; passwords print as "***".
std::ostream& operator<<(std::ostream& os, const DonationConfig& c);

}  // namespace brovand::config
