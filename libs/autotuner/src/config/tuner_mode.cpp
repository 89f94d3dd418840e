/*
 * Describes how a tagged configuration value decodes into one of six tuner modes, checks the
 * decoded numbers and prints the mode for diagnostics. The decode_spec overloads are picked by
 * argument type, one per mode plus one that ties each mode to its tag. They cover tags and
 * required fields only; ranges are left to validate_tuner_mode, which works on the finished value.
 * The enum spec and the tag visitor read one shared tag list, so both accept the same spellings.
 */
#include <brovand_autotuner/config/tuner_mode.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <cmath>
#include <ostream>
#include <vector>

namespace brovand_autotuner::config {

namespace {

namespace text = brovand_common::text;
namespace num = brovand_common::num;
using decode::Need;

// Tag values in declaration order.
const std::vector<std::string_view>& tuner_mode_tags() {
    // Position matters: decode_spec binds tags[0] to tags[5] to the alternatives by index, and
    // visit_tuner_mode_tag returns that index. Reordering entries here without changing those
    // bindings would decode one mode as another.
    static const std::vector<std::string_view> tags = {"performance", "power_target", "hashrate_target",
                                                       "manual",      "efficiency",   "heater"};
    return tags;
}

// Heat output to electrical power: 1 W is 3.412 BTU/h.
constexpr double BTU_H_PER_WATT = 3.412;

}  // namespace

namespace tuner_mode {

// Performance carries no data, so its field list is empty. The spec is a function-local static,
// built on the first call and returned by reference after that, as in the overloads below.
const decode::RecordSpec<Performance>& decode_spec(std::type_identity<Performance>) {
    static const auto spec = decode::variant_record<Performance>("TunerMode::Performance", {});
    return spec;
}

const decode::RecordSpec<PowerTarget>& decode_spec(std::type_identity<PowerTarget>) {
    static const auto spec = decode::variant_record<PowerTarget>(
        "TunerMode::PowerTarget", {decode::field<&PowerTarget::watts>("watts", Need::Required)});
    return spec;
}

const decode::RecordSpec<HashrateTarget>& decode_spec(std::type_identity<HashrateTarget>) {
    static const auto spec = decode::variant_record<HashrateTarget>(
        "TunerMode::HashrateTarget", {decode::field<&HashrateTarget::ths>("ths", Need::Required)});
    return spec;
}

const decode::RecordSpec<Manual>& decode_spec(std::type_identity<Manual>) {
    static const auto spec = decode::variant_record<Manual>(
        "TunerMode::Manual", {decode::field<&Manual::freq_mhz>("freq_mhz", Need::Required),
                              decode::field<&Manual::voltage_mv>("voltage_mv", Need::Required)});
    return spec;
}

const decode::RecordSpec<Efficiency>& decode_spec(std::type_identity<Efficiency>) {
    static const auto spec = decode::variant_record<Efficiency>("TunerMode::Efficiency", {});
    return spec;
}

const decode::RecordSpec<Heater>& decode_spec(std::type_identity<Heater>) {
    static const auto spec = decode::variant_record<Heater>(
        "TunerMode::Heater", {decode::field<&Heater::btu_h>("btu_h", Need::Required)});
    return spec;
}

}  // namespace tuner_mode

const decode::TaggedEnumSpec<TunerMode>& decode_spec(std::type_identity<TunerMode>) {
    const auto& tags = tuner_mode_tags();
    // The tags are views of string literals, so they stay valid for as long as this static spec
    // can hold them.
    static const decode::TaggedEnumSpec<TunerMode> spec(
        "TunerMode", "mode",
        {decode::variant<TunerMode, TunerMode::Performance>(tags[0]),
         decode::variant<TunerMode, TunerMode::PowerTarget>(tags[1]),
         decode::variant<TunerMode, TunerMode::HashrateTarget>(tags[2]),
         decode::variant<TunerMode, TunerMode::Manual>(tags[3]),
         decode::variant<TunerMode, TunerMode::Efficiency>(tags[4]),
         decode::variant<TunerMode, TunerMode::Heater>(tags[5])});
    return spec;
}

// Maps a tag node to its index in the tag list, so "manual" gives 3. The comparison is exact, and
// "Manual" would not match. A node that is not a string is a type error, while an unmatched string
// gives an unknown-variant error built with the full tag list.
std::expected<std::size_t, decode::ReadError> visit_tuner_mode_tag(const decode::Context& ctx,
                                                                   const decode::Node& node) {
    const auto& tags = tuner_mode_tags();
    if (node.kind != decode::Kind::String) {
        return std::unexpected(decode::invalid_type(ctx, node, "variant identifier"));
    }
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i] == node.text) return i;
    }
    return std::unexpected(decode::unknown_variant(ctx, node, tags));
}

// Checks the one alternative the mode holds and returns the first broken rule as a message.
// Performance and Efficiency match no branch and pass; a new alternative with limits would pass
// too until it gets a branch here.
std::expected<void, std::string> validate_tuner_mode(const TunerMode& mode) {
    if (const auto* p = std::get_if<TunerMode::PowerTarget>(&mode)) {
        if (p->watts < 1 || p->watts > MAX_TUNER_MODE_WATTS) {
            return std::unexpected(fmt::format("autotuner.tuner_mode power target ({}) must be in [1, {}]", p->watts,
                                               MAX_TUNER_MODE_WATTS));
        }
    } else if (const auto* h = std::get_if<TunerMode::HashrateTarget>(&mode)) {
        // NaN fails the comparison; subnormal positives pass.
        if (!std::isfinite(h->ths) || !(h->ths > 0.0)) {
            return std::unexpected(fmt::format("autotuner.tuner_mode hashrate target ({}) must be a positive "
                                               "finite value",
                                               text::display_f64(h->ths)));
        }
    } else if (const auto* m = std::get_if<TunerMode::Manual>(&mode)) {
        // Tested before the voltage, so a manual mode with both values bad reports the frequency.
        if (m->freq_mhz == 0) return std::unexpected(std::string("autotuner.tuner_mode manual freq_mhz must be > 0"));
        if (m->voltage_mv < 5000 || m->voltage_mv > 20000) {
            return std::unexpected(
                fmt::format("autotuner.tuner_mode manual voltage_mv ({}) must be in [5000, 20000]", m->voltage_mv));
        }
    } else if (const auto* heat = std::get_if<TunerMode::Heater>(&mode)) {
        if (heat->btu_h == 0) return std::unexpected(std::string("autotuner.tuner_mode heater btu_h must be > 0"));
        // Heat is limited by the power it takes, under the same ceiling as a power target. For
        // 10000 BTU/h, 10000 / 3.412 is about 2930.8, which rounds to 2931 W. Rounding comes
        // before the comparison, so a value less than half a watt over the ceiling still passes.
        const auto watts =
            num::saturating_cast<std::uint32_t>(num::round_f64(static_cast<double>(heat->btu_h) / BTU_H_PER_WATT));
        if (watts > MAX_TUNER_MODE_WATTS) {
            return std::unexpected(fmt::format("autotuner.tuner_mode heater target ({} BTU/h ~= {}W) exceeds {}W",
                                               heat->btu_h, watts, MAX_TUNER_MODE_WATTS));
        }
    }
    return {};
}

// std::visit calls the overload for the held alternative, and a new alternative without one fails
// to compile. Modes with no data print just their name; the others list their fields.
std::string debug(const TunerMode& mode) {
    struct Visitor {
        std::string operator()(const TunerMode::Performance&) const { return "Performance"; }
        std::string operator()(const TunerMode::PowerTarget& v) const {
            return text::debug_struct("PowerTarget").field("watts", text::debug(v.watts)).finish();
        }
        std::string operator()(const TunerMode::HashrateTarget& v) const {
            return text::debug_struct("HashrateTarget").field("ths", text::debug(v.ths)).finish();
        }
        std::string operator()(const TunerMode::Manual& v) const {
            return text::debug_struct("Manual")
                .field("freq_mhz", text::debug(v.freq_mhz))
                .field("voltage_mv", text::debug(v.voltage_mv))
                .finish();
        }
        std::string operator()(const TunerMode::Efficiency&) const { return "Efficiency"; }
        std::string operator()(const TunerMode::Heater& v) const {
            return text::debug_struct("Heater").field("btu_h", text::debug(v.btu_h)).finish();
        }
    };
    return std::visit(Visitor{}, mode);
}

std::ostream& operator<<(std::ostream& os, const TunerMode& mode) { return os << debug(mode); }

}  // namespace brovand_autotuner::config
