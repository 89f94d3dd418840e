#pragma once
// Solar provider names and what the system says about each: the solar routes
// show the record to the operator, and the configuration check refuses to
// enable a provider whose backend cannot drive the miner yet.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api::rest {

struct SolarProviderSupport {
    // The trimmed name the record is about.
    std::string provider;
    // "live", "limited" or "unsupported".
    std::string_view stage;
    // One sentence per payload shape the provider accepts; only "ecoflow"
    // lists any.
    std::vector<std::string_view> accepted_payload_shapes;
    // Why the provider has its stage; the note shown when it may not be
    // enabled.
    std::optional<std::string_view> stage_reason;
    // No provider recommends another today.
    std::optional<std::string_view> recommended_provider;
    std::optional<std::string_view> backend_scope;
    // Whether the provider may be enabled for active control.
    bool live_backend = false;

    // False for a name the parser does not know.
    [[nodiscard]] bool recognized() const { return stage != "unsupported"; }

    friend bool operator==(const SolarProviderSupport&, const SolarProviderSupport&) = default;
};

// The provider names: "manual", "victron", "bridge", "ecoflow", "enphase",
// "solaredge", "tesla", exact lower-case words.
struct SolarProvider {
    // The name is trimmed of white space, then compared byte for byte; any
    // other text gives the "unsupported" record. Never fails.
    [[nodiscard]] static SolarProviderSupport parse(std::string_view name);
    // The record of a known name, or "Unknown solar provider. Use manual,
    // victron, bridge, ecoflow, enphase, solaredge, or tesla."
    [[nodiscard]] static std::expected<SolarProviderSupport, std::string_view> parse_known(std::string_view name);
};

}  // namespace brovand_api::rest
