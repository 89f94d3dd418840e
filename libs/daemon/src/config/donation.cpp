#include <brovand/config/donation.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/text.hpp>

#include "debug_forms.hpp"

#include <ostream>

namespace brovand::config {

namespace d = brovand_common::decode;
namespace text = brovand_common::text;

using detail::debug_secret;

const d::RecordSpec<DonationConfig>& decode_spec(std::type_identity<DonationConfig>) {
    static const d::RecordSpec<DonationConfig> spec = d::record<DonationConfig>(
        "DonationConfig", d::UnknownKeys::Refuse,
        {d::field<&DonationConfig::enabled>("enabled"), d::field<&DonationConfig::percent>("percent"),
         d::field<&DonationConfig::pool_url>("pool_url"), d::field<&DonationConfig::worker>("worker"),
         d::field<&DonationConfig::password>("password"),
         d::field<&DonationConfig::fallback_enabled>("fallback_enabled"),
         d::field<&DonationConfig::fallback_pool_url>("fallback_pool_url"),
         d::field<&DonationConfig::fallback_worker>("fallback_worker"),
         d::field<&DonationConfig::fallback_password>("fallback_password"),
         d::field<&DonationConfig::cycle_duration_s>("cycle_duration_s")});
    return spec;
}

std::ostream& operator<<(std::ostream& os, const DonationConfig& c) {
    return os << text::debug_struct("DonationConfig")
                     .field("enabled", text::debug(c.enabled))
                     .field("percent", text::debug(c.percent))
                     .field("pool_url", text::debug(c.pool_url))
                     .field("worker", text::debug(c.worker))
                     .field("password", debug_secret(c.password))
                     .field("fallback_enabled", text::debug(c.fallback_enabled))
                     .field("fallback_pool_url", text::debug(c.fallback_pool_url))
                     .field("fallback_worker", text::debug(c.fallback_worker))
                     .field("fallback_password", debug_secret(c.fallback_password))
                     .field("cycle_duration_s", text::debug(c.cycle_duration_s))
                     .finish();
}

}  // namespace brovand::config
