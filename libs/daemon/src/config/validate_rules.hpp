#pragma once
// Rule groups of the configuration check that live in their own source
// files; validate() runs them at their place in the order.

#include <brovand/config/config.hpp>
#include <brovand_common/error.hpp>

#include <string_view>

namespace brovand::config::detail {

// Text is blank when nothing but Unicode white space remains.
[[nodiscard]] bool is_blank(std::string_view s);

// Mining switched on: the primary pool is configured and the model is not
// one that must stay management-only.
[[nodiscard]] brovand_common::Status check_mining_gate(const BrovandConfig& cfg);
// URL forms of every pool entry, then the gap in the fail-over list.
[[nodiscard]] brovand_common::Status check_pool_entries(const PoolConfig& pool);
// The routing mode and, for a weighted split, its two routes.
[[nodiscard]] brovand_common::Status check_pool_routing(const PoolConfig& pool);
// The donation pools, when donation (and its fallback) is on.
[[nodiscard]] brovand_common::Status check_donation_pools(const DonationConfig& donation);

}  // namespace brovand::config::detail
