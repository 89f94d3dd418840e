#include <brovand/config/config.hpp>

#include <brovand_common/toml.hpp>

#include <algorithm>
#include <cstdint>
#include <span>

namespace brovand::config {

namespace d = brovand_common::decode;
namespace toml = brovand_common::toml;

namespace {

// Written by the management API beside the sections; read apart from them
// (home_target), and not one of the names the unknown-section error offers.
constexpr std::string_view IGNORED_ROOT_KEY = "home";

const d::RecordSpec<BrovandConfig>& root_spec() {
    using C = BrovandConfig;
    static const d::RecordSpec<C> spec = d::record<C>(
        "BrovandConfig", d::UnknownKeys::Refuse,
        {d::field<&C::general>("general"),
         d::field<&C::logging>("logging"),
         d::field<&C::pool>("pool"),
         d::field<&C::mining>("mining"),
         d::field<&C::power>("power"),
         d::field<&C::thermal>("thermal"),
         d::field<&C::api>("api"),
         d::field<&C::network_block>("network_block"),
         d::field<&C::donation>("donation"),
         d::field<&C::mqtt>("mqtt"),
         d::field<&C::watchdog>("watchdog"),
         d::field<&C::hash_on_disconnect>("hash_on_disconnect"),
         d::field<&C::mode>("mode"),
         d::field<&C::heater>("heater"),
         d::field<&C::autotuner>("autotuner"),
         d::field<&C::autotune>("autotune"),
         d::field<&C::led>("led"),
         d::field<&C::sv2>("sv2"),
         d::field<&C::job_declaration>("job_declaration"),
         d::field<&C::webhook>("webhook"),
         d::field<&C::psu>("psu"),
         d::field<&C::hashboard>("hashboard"),
         d::field<&C::stratum_proxy>("stratum_proxy"),
         d::field<&C::bridge>("bridge")});
    return spec;
}

bool is_ignored(const d::Entry& e) { return e.key == IGNORED_ROOT_KEY; }

// The last `home` entry wins, as a TOML reader that merged them would give.
HomeTargetConfig home_target(const d::Node& root) {
    HomeTargetConfig home;
    for (const d::Entry& e : root.entries) {
        if (!is_ignored(e) || e.value.kind != d::Kind::Table) continue;
        home = {};
        for (const d::Entry& key : e.value.entries) {
            if (key.key == "target_watts" && key.value.kind == d::Kind::Integer && !key.value.integer_is_u64 &&
                key.value.integer > 0) {
                home.target_watts =
                    static_cast<std::uint32_t>(std::min<std::int64_t>(key.value.integer, UINT32_MAX));
            } else if (key.key == "preset" && key.value.kind == d::Kind::String) {
                home.preset = key.value.text;
            }
        }
    }
    return home;
}

void drop_ignored(d::Node& root) { std::erase_if(root.entries, is_ignored); }

d::ReadResult<BrovandConfig> with_home(d::ReadResult<BrovandConfig> read, HomeTargetConfig home) {
    if (read) read->home = std::move(home);
    return read;
}

}  // namespace

d::ReadResult<BrovandConfig> decode_value(std::type_identity<BrovandConfig>, const d::Context& ctx,
                                          const d::Node& node) {
    if (node.kind == d::Kind::Table && std::ranges::any_of(node.entries, is_ignored)) {
        d::Node copy = node;
        drop_ignored(copy);
        return with_home(d::detail::read_via_spec(ctx, copy, root_spec()), home_target(node));
    }
    return d::detail::read_via_spec(ctx, node, root_spec());
}

std::expected<BrovandConfig, ConfigReadError> parse_toml(std::string_view text, RecordForms forms) {
    auto doc = toml::parse(text);
    if (!doc) {
        ConfigReadError err;
        err.message = doc.error().message;
        err.report = doc.error().report();
        return std::unexpected(std::move(err));
    }
    // The tree is ours: take `home` out here rather than copy the tree later.
    HomeTargetConfig home = home_target(*doc);
    drop_ignored(*doc);
    d::Context ctx;
    ctx.positional_records = forms == RecordForms::TableOrArray;
    d::ReadResult<BrovandConfig> cfg = with_home(d::read<BrovandConfig>(ctx, *doc), std::move(home));
    if (!cfg) {
        d::ReadError& e = cfg.error();
        ConfigReadError err;
        err.report = toml::format_report(e.message, e.span, std::span<const std::string>(e.path), text);
        err.message = std::move(e.message);
        err.key_path = std::move(e.path);
        return std::unexpected(std::move(err));
    }
    return std::move(*cfg);
}

}  // namespace brovand::config
