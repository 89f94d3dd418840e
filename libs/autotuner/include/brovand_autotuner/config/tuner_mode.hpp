#pragma once
// The operator's target for the autotuner: a fixed operating point, a power,
// hashrate or heat-output target, or one of the two goals without a number.
// Written in [autotuner] as `tuner_mode = { mode = "power_target", watts = 1200 }`
// (or as an array: ["power_target", 1200]); also set through the REST, gRPC
// and live-command paths, which all apply validate_tuner_mode.

#include <brovand_common/decode_fwd.hpp>
#include <brovand_common/decode_tree.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <variant>

namespace brovand_autotuner::config {

namespace decode = brovand_common::decode;

// Highest power, in watts, that a power or heater target may ask for.
inline constexpr std::uint32_t MAX_TUNER_MODE_WATTS = 1800;

namespace tuner_mode {
struct Performance {
    friend bool operator==(const Performance&, const Performance&) = default;
};
struct PowerTarget {
    std::uint32_t watts = 0;
    friend bool operator==(const PowerTarget&, const PowerTarget&) = default;
};
struct HashrateTarget {
    double ths = 0.0;
    friend bool operator==(const HashrateTarget&, const HashrateTarget&) = default;
};
struct Manual {
    std::uint16_t freq_mhz = 0;
    std::uint32_t voltage_mv = 0;
    friend bool operator==(const Manual&, const Manual&) = default;
};
struct Efficiency {
    friend bool operator==(const Efficiency&, const Efficiency&) = default;
};
struct Heater {
    std::uint32_t btu_h = 0;
    friend bool operator==(const Heater&, const Heater&) = default;
};
}  // namespace tuner_mode

// Alternatives in declaration order; index() is the variant's index.
struct TunerMode : std::variant<tuner_mode::Performance, tuner_mode::PowerTarget, tuner_mode::HashrateTarget,
                                tuner_mode::Manual, tuner_mode::Efficiency, tuner_mode::Heater> {
    using variant::variant;
    using Performance = tuner_mode::Performance;
    using PowerTarget = tuner_mode::PowerTarget;
    using HashrateTarget = tuner_mode::HashrateTarget;
    using Manual = tuner_mode::Manual;
    using Efficiency = tuner_mode::Efficiency;
    using Heater = tuner_mode::Heater;

    friend bool operator==(const TunerMode&, const TunerMode&) = default;
};

// The value under the tag key "mode": one of "performance", "power_target",
// "hashrate_target", "manual", "efficiency", "heater" (exact) gives the
// variant's index; another string is an unknown variant, any other item an
// invalid type ("variant identifier").
[[nodiscard]] std::expected<std::size_t, decode::ReadError> visit_tuner_mode_tag(const decode::Context& ctx,
                                                                                 const decode::Node& node);

// The one rule set every path that accepts a target mode applies. The error
// is the operator-facing text, e.g. "autotuner.tuner_mode manual freq_mhz
// must be > 0".
[[nodiscard]] std::expected<void, std::string> validate_tuner_mode(const TunerMode& mode);

// "Performance", "PowerTarget { watts: 1200 }", "Manual { freq_mhz: 600, voltage_mv: 13800 }".
[[nodiscard]] std::string debug(const TunerMode& mode);
std::ostream& operator<<(std::ostream& os, const TunerMode& mode);

// Reader: the tagged table or array described above.
[[nodiscard]] const decode::TaggedEnumSpec<TunerMode>& decode_spec(std::type_identity<TunerMode>);

namespace tuner_mode {
// The variants' own fields ("struct variant TunerMode::Manual").
[[nodiscard]] const decode::RecordSpec<Performance>& decode_spec(std::type_identity<Performance>);
[[nodiscard]] const decode::RecordSpec<PowerTarget>& decode_spec(std::type_identity<PowerTarget>);
[[nodiscard]] const decode::RecordSpec<HashrateTarget>& decode_spec(std::type_identity<HashrateTarget>);
[[nodiscard]] const decode::RecordSpec<Manual>& decode_spec(std::type_identity<Manual>);
[[nodiscard]] const decode::RecordSpec<Efficiency>& decode_spec(std::type_identity<Efficiency>);
[[nodiscard]] const decode::RecordSpec<Heater>& decode_spec(std::type_identity<Heater>);
}  // namespace tuner_mode

}  // namespace brovand_autotuner::config
