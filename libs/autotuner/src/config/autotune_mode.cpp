#include <brovand_autotuner/config/autotune_mode.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/text.hpp>

#include <ostream>
#include <vector>

namespace brovand_autotuner::config {

namespace {

namespace text = brovand_common::text;
using decode::Need;

// Tag values in declaration order.
const std::vector<std::string_view>& autotune_mode_tags() {
    static const std::vector<std::string_view> tags = {"performance", "power-target", "hashrate-target", "manual",
                                                       "efficiency",  "heater",       "hashrate-quota"};
    return tags;
}

// The band and voltage fields, in the order each variant writes them.
text::DebugStruct& band(text::DebugStruct& d, std::uint16_t min_mhz, std::uint16_t max_mhz) {
    return d.field("freq_min_mhz", text::debug(min_mhz)).field("freq_max_mhz", text::debug(max_mhz));
}

}  // namespace

namespace autotune_mode {

const decode::RecordSpec<Performance>& decode_spec(std::type_identity<Performance>) {
    static const auto spec = decode::variant_record<Performance>(
        "TunerMode::Performance",
        {decode::field<&Performance::freq_min_mhz>("freq_min_mhz"),
         decode::field<&Performance::freq_max_mhz>("freq_max_mhz"),
         decode::field<&Performance::voltage_mv>("voltage_mv")});
    return spec;
}

const decode::RecordSpec<PowerTarget>& decode_spec(std::type_identity<PowerTarget>) {
    static const auto spec = decode::variant_record<PowerTarget>(
        "TunerMode::PowerTarget", {decode::field<&PowerTarget::target_watts>("target_watts", Need::Required),
                                   decode::field<&PowerTarget::home_mode>("home_mode")});
    return spec;
}

const decode::RecordSpec<HashrateTarget>& decode_spec(std::type_identity<HashrateTarget>) {
    static const auto spec = decode::variant_record<HashrateTarget>(
        "TunerMode::HashrateTarget",
        {decode::field<&HashrateTarget::target_ths>("target_ths", Need::Required),
         decode::field<&HashrateTarget::freq_min_mhz>("freq_min_mhz"),
         decode::field<&HashrateTarget::freq_max_mhz>("freq_max_mhz"),
         decode::field<&HashrateTarget::voltage_mv>("voltage_mv")});
    return spec;
}

const decode::RecordSpec<Manual>& decode_spec(std::type_identity<Manual>) {
    static const auto spec = decode::variant_record<Manual>(
        "TunerMode::Manual",
        {decode::field<&Manual::freq_mhz>("freq_mhz", Need::Required),
         decode::field<&Manual::voltage_mv>("voltage_mv", Need::Required),
         decode::field<&Manual::freq_min_mhz>("freq_min_mhz"), decode::field<&Manual::freq_max_mhz>("freq_max_mhz")});
    return spec;
}

const decode::RecordSpec<Efficiency>& decode_spec(std::type_identity<Efficiency>) {
    static const auto spec = decode::variant_record<Efficiency>(
        "TunerMode::Efficiency",
        {decode::field<&Efficiency::freq_min_mhz>("freq_min_mhz"),
         decode::field<&Efficiency::freq_max_mhz>("freq_max_mhz"),
         decode::field<&Efficiency::voltage_mv>("voltage_mv")});
    return spec;
}

const decode::RecordSpec<Heater>& decode_spec(std::type_identity<Heater>) {
    static const auto spec = decode::variant_record<Heater>(
        "TunerMode::Heater",
        {decode::field<&Heater::target_watts>("target_watts", Need::Required),
         decode::field<&Heater::freq_min_mhz>("freq_min_mhz"), decode::field<&Heater::freq_max_mhz>("freq_max_mhz"),
         decode::field<&Heater::voltage_mv>("voltage_mv")});
    return spec;
}

const decode::RecordSpec<HashrateQuota>& decode_spec(std::type_identity<HashrateQuota>) {
    static const auto spec = decode::variant_record<HashrateQuota>(
        "TunerMode::HashrateQuota",
        {decode::field<&HashrateQuota::fraction>("fraction"),
         decode::field<&HashrateQuota::absolute_ths>("absolute_ths"),
         decode::field<&HashrateQuota::rated_max_ths>("rated_max_ths"),
         decode::field<&HashrateQuota::rated_max_watts>("rated_max_watts"),
         decode::field<&HashrateQuota::home_mode>("home_mode")});
    return spec;
}

}  // namespace autotune_mode

const decode::TaggedEnumSpec<AutotuneMode>& decode_spec(std::type_identity<AutotuneMode>) {
    const auto& tags = autotune_mode_tags();
    static const decode::TaggedEnumSpec<AutotuneMode> spec(
        "TunerMode", "mode",
        {decode::variant<AutotuneMode, AutotuneMode::Performance>(tags[0]),
         decode::variant<AutotuneMode, AutotuneMode::PowerTarget>(tags[1]),
         decode::variant<AutotuneMode, AutotuneMode::HashrateTarget>(tags[2]),
         decode::variant<AutotuneMode, AutotuneMode::Manual>(tags[3]),
         decode::variant<AutotuneMode, AutotuneMode::Efficiency>(tags[4]),
         decode::variant<AutotuneMode, AutotuneMode::Heater>(tags[5]),
         decode::variant<AutotuneMode, AutotuneMode::HashrateQuota>(tags[6])});
    return spec;
}

std::expected<AutotuneMode, decode::ReadError> AutotuneMode::deserialize(const decode::Context& ctx,
                                                                         const decode::Node& node) {
    return decode::read<AutotuneMode>(ctx, node);
}

std::expected<std::size_t, decode::ReadError> visit_autotune_mode_tag(const decode::Context& ctx,
                                                                      const decode::Node& node) {
    const auto& tags = autotune_mode_tags();
    if (node.kind != decode::Kind::String) {
        return std::unexpected(decode::invalid_type(ctx, node, "variant identifier"));
    }
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i] == node.text) return i;
    }
    return std::unexpected(decode::unknown_variant(ctx, node, tags));
}

std::string debug(const AutotuneMode& mode) {
    struct Visitor {
        std::string operator()(const AutotuneMode::Performance& v) const {
            auto d = text::debug_struct("Performance");
            return band(d, v.freq_min_mhz, v.freq_max_mhz).field("voltage_mv", text::debug(v.voltage_mv)).finish();
        }
        std::string operator()(const AutotuneMode::PowerTarget& v) const {
            return text::debug_struct("PowerTarget")
                .field("target_watts", text::debug(v.target_watts))
                .field("home_mode", text::debug(v.home_mode))
                .finish();
        }
        std::string operator()(const AutotuneMode::HashrateTarget& v) const {
            auto d = text::debug_struct("HashrateTarget");
            d.field("target_ths", text::debug(v.target_ths));
            return band(d, v.freq_min_mhz, v.freq_max_mhz).field("voltage_mv", text::debug(v.voltage_mv)).finish();
        }
        std::string operator()(const AutotuneMode::Manual& v) const {
            auto d = text::debug_struct("Manual");
            d.field("freq_mhz", text::debug(v.freq_mhz)).field("voltage_mv", text::debug(v.voltage_mv));
            return band(d, v.freq_min_mhz, v.freq_max_mhz).finish();
        }
        std::string operator()(const AutotuneMode::Efficiency& v) const {
            auto d = text::debug_struct("Efficiency");
            return band(d, v.freq_min_mhz, v.freq_max_mhz).field("voltage_mv", text::debug(v.voltage_mv)).finish();
        }
        std::string operator()(const AutotuneMode::Heater& v) const {
            auto d = text::debug_struct("Heater");
            d.field("target_watts", text::debug(v.target_watts));
            return band(d, v.freq_min_mhz, v.freq_max_mhz).field("voltage_mv", text::debug(v.voltage_mv)).finish();
        }
        std::string operator()(const AutotuneMode::HashrateQuota& v) const {
            return text::debug_struct("HashrateQuota")
                .field("fraction", text::debug(v.fraction))
                .field("absolute_ths", text::debug(v.absolute_ths))
                .field("rated_max_ths", text::debug(v.rated_max_ths))
                .field("rated_max_watts", text::debug(v.rated_max_watts))
                .field("home_mode", text::debug(v.home_mode))
                .finish();
        }
    };
    return std::visit(Visitor{}, mode);
}

std::ostream& operator<<(std::ostream& os, const AutotuneMode& mode) { return os << debug(mode); }

}  // namespace brovand_autotuner::config
