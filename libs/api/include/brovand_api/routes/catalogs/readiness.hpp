#pragma once
// The competitive readiness document: a static, read-only contract that says
// how far each competitive feature is from promotion, with the
// decentralization gate every promoted feature must carry and the Stratum
// defaults of the firmwares it is compared with. Apart from its two time
// stamps and the SSH set-up state it is fixed content; it probes nothing.

#include <brovand_common/fs.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest {

// The firmware flavors of the Stratum matrix, in matrix order.
enum class FirmwareFamily : std::uint8_t {
    BitmainStockS9,
    VnishS9_39,
    VnishS17_204,
    Vnish127All,
    BitmainStockS19j,
    Luxos138,
    BraiinsOsZynq,
    BrovaOs,
};

enum class StratumSupport : std::uint8_t { No, OptIn, Default };

// Our project's source repository, where the readiness rows point operators.
inline constexpr std::string_view PROJECT_REPOSITORY_URL = "https://git.brovaos.example/brovaos/brovaos";

// What one firmware ships with for Stratum, as it leaves the factory.
struct FirmwareStratumEntry {
    std::string_view stratum_binary;
    std::string_view default_pool_url;
    std::string_view default_worker;
    std::string_view default_password;
    std::uint32_t version_rolling_mask = 0;
    float dev_fee_runtime_pct_low = 0.0F;
    float dev_fee_runtime_pct_high = 0.0F;
    FirmwareFamily flavor = FirmwareFamily::BrovaOs;
    StratumSupport stratum_v1 = StratumSupport::Default;
    StratumSupport stratum_v2 = StratumSupport::No;
    StratumSupport version_rolling = StratumSupport::No;
    StratumSupport suggest_difficulty = StratumSupport::No;
    bool dev_fee_in_factory = false;
    bool dev_fee_runtime = false;
};

inline constexpr std::string_view ANTPOOL_FACTORY_URL = "stratum+tcp://stratum.antpool.com:3333";
inline constexpr std::string_view BRAIINS_FACTORY_URL = "stratum+tcp://stratum.braiins.com:3333";

inline constexpr std::array<FirmwareStratumEntry, 8> FIRMWARE_STRATUM_MATRIX{{
    {"bmminer", ANTPOOL_FACTORY_URL, "antminer_1", "123", 0x00000000, 0.0F, 0.0F, FirmwareFamily::BitmainStockS9,
     StratumSupport::Default, StratumSupport::No, StratumSupport::No, StratumSupport::No, false, false},
    {"bmminer", ANTPOOL_FACTORY_URL, "antminer_1", "123", 0x00000000, 1.5F, 2.5F, FirmwareFamily::VnishS9_39,
     StratumSupport::Default, StratumSupport::No, StratumSupport::No, StratumSupport::No, false, true},
    {"cgminer", "", "", "", 0x00000000, 1.5F, 2.5F, FirmwareFamily::VnishS17_204, StratumSupport::Default,
     StratumSupport::No, StratumSupport::No, StratumSupport::No, false, true},
    {"cgminer", "", "", "", 0x00000000, 2.0F, 3.0F, FirmwareFamily::Vnish127All, StratumSupport::Default,
     StratumSupport::No, StratumSupport::No, StratumSupport::No, false, true},
    {"cgminer", "", "", "", 0x00000000, 0.0F, 0.0F, FirmwareFamily::BitmainStockS19j, StratumSupport::Default,
     StratumSupport::No, StratumSupport::No, StratumSupport::No, false, false},
    {"luxminer", "", "", "", 0x00000000, 0.0F, 0.0F, FirmwareFamily::Luxos138, StratumSupport::Default,
     StratumSupport::No, StratumSupport::OptIn, StratumSupport::No, false, false},
    {"bosminer", BRAIINS_FACTORY_URL, "", "x", 0x1fffe000, 2.0F, 2.5F, FirmwareFamily::BraiinsOsZynq,
     StratumSupport::Default, StratumSupport::OptIn, StratumSupport::Default, StratumSupport::Default, false, true},
    {"brovand", "", "", "x", 0x1fffe000, 0.0F, 5.0F, FirmwareFamily::BrovaOs, StratumSupport::Default,
     StratumSupport::OptIn, StratumSupport::Default, StratumSupport::Default, false, true},
}};

// "bitmain_stock_s9", ..., "brova_os" as a JSON string.
[[nodiscard]] nlohmann::json firmware_family_slug(FirmwareFamily family);
// "no", "opt_in" or "default" as a JSON string.
[[nodiscard]] nlohmann::json stratum_support_slug(StratumSupport support);

// The fourteen texts of one feature row.
struct ReadinessRowTexts {
    std::string_view id;
    std::string_view label;
    std::string_view status;
    std::string_view priority;
    std::string_view competitor_reference;
    std::string_view home_miner_value;
    std::string_view current_behavior;
    std::string_view risk;
    std::string_view clean_room_path;
    std::string_view acceptance_test;
    std::string_view source_basis;
    std::string_view telemetry_source;
    std::string_view confidence;
    std::string_view docs_link;
};

// One feature row; its recovery link is its docs link and its gate object
// names the row's own source basis.
[[nodiscard]] nlohmann::json readiness_gate_rows(const ReadinessRowTexts& texts,
                                                 std::span<const std::string_view> blockers);

// "disabled" without "/data/brova/.ssh-enabled"; with it "enabled-by-keys"
// when "/data/brova/authorized_keys" is not empty, else "enabled-by-wizard"
// when "/data/brova/auth.json" exists, else "disabled". A file whose
// metadata cannot be read counts as missing.
[[nodiscard]] std::string_view setup_ssh_state(const brovand_common::fs::Root& root);

// The whole document for a fetch at `fetched_at_ms` (Unix milliseconds).
// Never fails.
[[nodiscard]] nlohmann::json competitive_readiness_document(const brovand_common::fs::Root& root,
                                                            std::uint64_t fetched_at_ms);

}  // namespace brovand_api::rest
