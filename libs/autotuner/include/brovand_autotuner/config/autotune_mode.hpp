#pragma once
// The strategy of the [autotune] section (its key `mode`): how the autotuner
// sets chip frequency and voltage, with that strategy's parameters. Written
// as a table whose key "mode" holds a hyphenated tag ("power-target") beside
// the variant's keys, or as an array [tag, keys in order...]. Its reading
// errors call it "TunerMode", the word operators' tools already match on.

#include <brovand_common/decode_fwd.hpp>
#include <brovand_common/decode_tree.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace brovand_autotuner::config {

namespace decode = brovand_common::decode;

// Defaults shared by every variant that has the key.
inline constexpr std::uint16_t AUTOTUNE_FREQ_MIN_MHZ = 400;
inline constexpr std::uint16_t AUTOTUNE_FREQ_MAX_MHZ = 800;
inline constexpr std::uint16_t AUTOTUNE_VOLTAGE_MV = 13700;

namespace autotune_mode {
struct Performance {
    std::uint16_t freq_min_mhz = AUTOTUNE_FREQ_MIN_MHZ;
    std::uint16_t freq_max_mhz = AUTOTUNE_FREQ_MAX_MHZ;
    std::uint16_t voltage_mv = AUTOTUNE_VOLTAGE_MV;
    friend bool operator==(const Performance&, const Performance&) = default;
};
struct PowerTarget {
    std::uint32_t target_watts = 0;  // must be written
    bool home_mode = false;
    friend bool operator==(const PowerTarget&, const PowerTarget&) = default;
};
struct HashrateTarget {
    double target_ths = 0.0;  // must be written
    std::uint16_t freq_min_mhz = AUTOTUNE_FREQ_MIN_MHZ;
    std::uint16_t freq_max_mhz = AUTOTUNE_FREQ_MAX_MHZ;
    std::uint16_t voltage_mv = AUTOTUNE_VOLTAGE_MV;
    friend bool operator==(const HashrateTarget&, const HashrateTarget&) = default;
};
// A fixed operating point. Frequency and voltage must be written; the
// zeroes here are the [autotune] section's placeholder for "no mode given".
struct Manual {
    std::uint16_t freq_mhz = 0;
    std::uint16_t voltage_mv = 0;
    std::uint16_t freq_min_mhz = AUTOTUNE_FREQ_MIN_MHZ;
    std::uint16_t freq_max_mhz = AUTOTUNE_FREQ_MAX_MHZ;
    friend bool operator==(const Manual&, const Manual&) = default;
};
struct Efficiency {
    std::uint16_t freq_min_mhz = AUTOTUNE_FREQ_MIN_MHZ;
    std::uint16_t freq_max_mhz = AUTOTUNE_FREQ_MAX_MHZ;
    std::uint16_t voltage_mv = AUTOTUNE_VOLTAGE_MV;
    friend bool operator==(const Efficiency&, const Efficiency&) = default;
};
struct Heater {
    std::uint32_t target_watts = 0;  // must be written
    std::uint16_t freq_min_mhz = AUTOTUNE_FREQ_MIN_MHZ;
    std::uint16_t freq_max_mhz = AUTOTUNE_FREQ_MAX_MHZ;
    std::uint16_t voltage_mv = AUTOTUNE_VOLTAGE_MV;
    friend bool operator==(const Heater&, const Heater&) = default;
};
// A hashrate cap below the rated maximum; `fraction` and `absolute_ths` are
// kept as written, either, both or neither.
struct HashrateQuota {
    std::optional<float> fraction;
    std::optional<float> absolute_ths;
    float rated_max_ths = 14.0F;
    std::uint32_t rated_max_watts = 1400;
    bool home_mode = true;
    friend bool operator==(const HashrateQuota&, const HashrateQuota&) = default;
};
}  // namespace autotune_mode

// Alternatives in declaration order; index() is the variant's index.
struct AutotuneMode
    : std::variant<autotune_mode::Performance, autotune_mode::PowerTarget, autotune_mode::HashrateTarget,
                   autotune_mode::Manual, autotune_mode::Efficiency, autotune_mode::Heater,
                   autotune_mode::HashrateQuota> {
    using variant::variant;
    using Performance = autotune_mode::Performance;
    using PowerTarget = autotune_mode::PowerTarget;
    using HashrateTarget = autotune_mode::HashrateTarget;
    using Manual = autotune_mode::Manual;
    using Efficiency = autotune_mode::Efficiency;
    using Heater = autotune_mode::Heater;
    using HashrateQuota = autotune_mode::HashrateQuota;

    // Reads the value of autotune.mode (the same as decode::read<AutotuneMode>).
    [[nodiscard]] static std::expected<AutotuneMode, decode::ReadError> deserialize(const decode::Context& ctx,
                                                                                    const decode::Node& node);

    friend bool operator==(const AutotuneMode&, const AutotuneMode&) = default;
};

// The value under the tag key "mode": one of "performance", "power-target",
// "hashrate-target", "manual", "efficiency", "heater", "hashrate-quota"
// (exact) gives the variant's index; another string is an unknown variant,
// any other item an invalid type ("variant identifier").
[[nodiscard]] std::expected<std::size_t, decode::ReadError> visit_autotune_mode_tag(const decode::Context& ctx,
                                                                                    const decode::Node& node);

// "PowerTarget { target_watts: 3000, home_mode: false }".
[[nodiscard]] std::string debug(const AutotuneMode& mode);
std::ostream& operator<<(std::ostream& os, const AutotuneMode& mode);

[[nodiscard]] const decode::TaggedEnumSpec<AutotuneMode>& decode_spec(std::type_identity<AutotuneMode>);

namespace autotune_mode {
// The variants' own fields ("struct variant TunerMode::Manual").
[[nodiscard]] const decode::RecordSpec<Performance>& decode_spec(std::type_identity<Performance>);
[[nodiscard]] const decode::RecordSpec<PowerTarget>& decode_spec(std::type_identity<PowerTarget>);
[[nodiscard]] const decode::RecordSpec<HashrateTarget>& decode_spec(std::type_identity<HashrateTarget>);
[[nodiscard]] const decode::RecordSpec<Manual>& decode_spec(std::type_identity<Manual>);
[[nodiscard]] const decode::RecordSpec<Efficiency>& decode_spec(std::type_identity<Efficiency>);
[[nodiscard]] const decode::RecordSpec<Heater>& decode_spec(std::type_identity<Heater>);
[[nodiscard]] const decode::RecordSpec<HashrateQuota>& decode_spec(std::type_identity<HashrateQuota>);
}  // namespace autotune_mode

}  // namespace brovand_autotuner::config
