#include <brovand_api/routes/status/status.hpp>

#include <brovand_api/config/config_cache.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_api/routes/pools/pools.hpp>
#include <brovand_api/routes/status/power_summary.hpp>
#include <brovand_api/state.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/wallet_mask.hpp>
#include <brovand_stratum/events.hpp>

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <mutex>
#include <cmath>

namespace brovand_api::rest {

namespace {

using brovand_common::json::Writer;
using brovand_common::decode::Kind;
using brovand_common::decode::Node;

constexpr std::uint16_t FALLBACK_CHIP_ID = 0x1387;
constexpr std::uint16_t MAX_MEASURED_MV = 15140;

constexpr std::string_view DONATION_FALLBACK_POLICY = "primary_donation_pool_then_visible_braiins_account";
constexpr std::string_view DONATION_NOTE =
    "Voluntary, transparent, fully disableable. The fallback routes the donation slice to a visible Braiins Pool "
    "worker only when the primary donation endpoint is unavailable; it never extends the configured percentage and "
    "is excluded from user-pool failover.";

void take_bool(const Node& table, std::string_view key, bool& out) {
    const Node* n = table_member(table, key);
    if (n != nullptr && n->kind == Kind::Bool) out = n->boolean;
}

void take_string(const Node& table, std::string_view key, std::string& out) {
    const Node* n = table_member(table, key);
    if (n != nullptr && n->kind == Kind::String) out = n->text;
}

void write_chains(Writer& w, const StatusInputs& in, const brovand_asic::drivers::ChipSpec& row) {
    const MinerState& m = in.miner;
    bool per_chain = false;
    std::uint32_t total_chips = 0;
    for (const ChainState& c : m.chains) {
        per_chain = per_chain || c.hashrate_ghs > 0.0;
        total_chips += c.chips;
    }
    const double total = m.hashrate_ghs;
    w.key("chains").begin_array();
    for (const ChainState& c : m.chains) {
        double hashrate = 0.0;
        std::string_view hashrate_source = "idle";
        if (total > 0.0 && !per_chain) {
            if (c.chips != 0 && total_chips != 0) {
                hashrate = total * c.chips / total_chips;
                hashrate_source = "derived_topline_split";
            }
        } else {
            hashrate = c.hashrate_ghs > 0.0 ? c.hashrate_ghs : 0.0;
            if (per_chain) hashrate_source = "per_chain";
        }
        // No default stands in for a chain that does not hash and has no
        // set-point (switched off, asleep, or left off by bring-up): its rail
        // is off.
        std::uint16_t voltage = 0;
        std::string_view voltage_source = "unknown";
        const auto readback = in.fresh_readbacks.find(c.id);
        if (readback != in.fresh_readbacks.end() && readback->second >= 1 && readback->second <= MAX_MEASURED_MV) {
            voltage = readback->second;
            voltage_source = "measured";
        } else if (c.voltage_mv != 0) {
            voltage = c.voltage_mv;
            voltage_source = "commanded_not_measured";
        } else if (row.default_voltage_mv != 0 && chain_alive(c)) {
            voltage = row.default_voltage_mv;
            voltage_source = "commanded_default";
        }
        w.begin_object()
            .member("chips", c.chips)
            .member("errors", c.errors)
            .member("frequency_limited_by", c.frequency_limited_by)
            .member("frequency_mhz", c.frequency_mhz)
            .member("frequency_source", chain_frequency_source(c))
            .member("hashrate_ghs", hashrate)
            .member("hashrate_source", hashrate_source)
            .member("id", c.id);
        if (c.reason) w.member("reason", *c.reason);
        w.member("status", c.status)
            .member("temp_c", chain_temp_c(c))
            .member("temp_source", c.temp_source)
            .member("voltage_mv", voltage)
            .member("voltage_source", voltage_source)
            .end_object();
    }
    w.end_array();
}

void write_donation(Writer& w, const StatusInputs& in) {
    const StatusDonationSettings& d = in.donation;
    // The URLs come from the file as written; user information in them is
    // never shown.
    w.key("donation")
        .begin_object()
        .member("active", in.miner.pool.donating)
        .member("disable_supported", true)
        .member("enabled", d.enabled)
        .member("fallback_enabled", d.fallback_enabled)
        .member("fallback_policy", DONATION_FALLBACK_POLICY)
        .member("fallback_pool_url", brovand_stratum::redact_url(d.fallback_pool_url))
        .member("fallback_worker_redacted", abbreviate_identifier(d.fallback_worker))
        .member("is_devfee", false)
        .member("label", "donation")
        .member("note", DONATION_NOTE)
        .member("percent", d.percent)
        .member("pool_url", brovand_stratum::redact_url(d.pool_url))
        .member("worker_redacted", abbreviate_identifier(d.worker))
        .end_object();
}

void write_fans(Writer& w, const FanState& fans) {
    w.key("fans").begin_object().key("per_fan").begin_array();
    for (const FanEntry& f : fans.per_fan) {
        w.begin_object().member("id", f.id).member("pwm_percent", f.pwm).member("rpm", f.rpm).end_object();
    }
    w.end_array().member("pwm", fans.pwm_percent).member("rpm", fans.rpm).end_object();
}

void write_acceptance_count(Writer& w, const PoolState& p) {
    w.begin_array()
        .value(p.rolling_acceptance_accepted_30min)
        .value(p.rolling_acceptance_count_30min)
        .end_array();
}

void write_pool(Writer& w, const StatusInputs& in) { write_pool_block(w, in.miner, in.now_unix_s, PoolBlock::Status); }

std::uint64_t unix_seconds(brovand_common::clock::SystemTime t) {
    const auto since = t.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

std::string_view chain_frequency_source(const ChainState& c) {
    if (c.frequency_mhz != 0 && !c.frequency_source.empty()) return c.frequency_source;
    if (c.frequency_mhz != 0) return "chain_state";
    if (c.chips != 0) return "unreported_active_chain";
    return "unavailable";
}

std::optional<double> chain_temp_c(const ChainState& c) {
    if (!c.temp_c) return std::nullopt;
    return static_cast<double>(*c.temp_c);
}

StatusDonationSettings read_status_donation_settings(const Node& root) {
    StatusDonationSettings s;
    const Node* donation = table_member(root, "donation");
    if (donation == nullptr || donation->kind != Kind::Table) return s;
    take_bool(*donation, "enabled", s.enabled);
    if (const Node* percent = table_member(*donation, "percent"); percent != nullptr && percent->kind == Kind::Float) {
        s.percent = percent->number;
    }
    take_string(*donation, "pool_url", s.pool_url);
    take_string(*donation, "worker", s.worker);
    take_bool(*donation, "fallback_enabled", s.fallback_enabled);
    take_string(*donation, "fallback_pool_url", s.fallback_pool_url);
    take_string(*donation, "fallback_worker", s.fallback_worker);
    return s;
}

namespace {

// The document's wall second, on the state's clock where it has one.
std::uint64_t wall_unix_seconds(const AppState& state) {
    const brovand_common::clock::RealClock system_clock;
    const brovand_common::clock::Clock& clock =
        state.clock ? *state.clock : static_cast<const brovand_common::clock::Clock&>(system_clock);
    return unix_seconds(clock.wall_now());
}

}  // namespace

StatusInputs take_status_inputs(const AppState& state, const brovand_common::misc::ChainSetpointRegistry& registry,
                                brovand_common::clock::Instant monotonic_now) {
    StatusInputs in;
    // One lock at a time, each held only for its copy.
    in.miner = *state.runtime_rx.borrow();
    in.mode = state.operating_mode ? state.operating_mode->get() : in.miner.operating_mode;
    if (state.live_power) in.live = *state.live_power->borrow();
    if (state.hardware_info) {
        if (auto info = state.hardware_info->get()) in.chip_type = std::move(info->chip_type);
    }
    in.power = cgminer_luxos::classify_power_source(in.live, in.miner, in.chip_type);
    for (const auto& [id, setpoint] : registry.fresh(monotonic_now)) in.fresh_readbacks.emplace(id, setpoint.value_mv);

    in.now_unix_s = wall_unix_seconds(state);
    // One cached table serves the donation settings and the power target: the
    // dashboard polls every second and the file rarely changes.
    const WallPowerReading wall{in.power.wall_watts, in.power.live_power_available, in.power.source_detail};
    const TomlValue table = state.config_cache ? load_daemon_config(state.root, *state.config_cache) : toml_table();
    in.donation = read_status_donation_settings(table);
    in.targeting = evaluate_power_target(&table, in.mode, static_cast<std::int64_t>(in.now_unix_s), wall);
    return in;
}

std::string status_answer(const StatusInputs& in) {
    const MinerState& m = in.miner;
    const PoolState& p = m.pool;
    // None until the identity names the chips (management-only boots, the
    // first seconds of a bring-up): the fallback family stands in for the
    // voltages, but its nameplate would show an S9's rate on any board.
    const brovand_asic::drivers::ChipSpec* known = cgminer_luxos::chip_profile_for(in.chip_type);
    const brovand_asic::drivers::ChipSpec& row =
        known != nullptr ? *known : *brovand_asic::drivers::chip_spec_for(FALLBACK_CHIP_ID);

    std::uint64_t chips = 0;
    for (const ChainState& c : m.chains) chips += c.chips;
    if (chips == 0) chips = static_cast<std::uint64_t>(row.chips_per_chain) * row.chain_count;
    std::optional<double> nominal_ths;
    if (known != nullptr) {
        nominal_ths = row.ghs_per_mhz * row.default_freq * static_cast<double>(chips) / 1000.0;
    }

    std::string out;
    out.reserve(4096);
    Writer w(out);
    w.begin_object();
    w.key("acceptance_count_30min");
    write_acceptance_count(w, p);
    w.member("acceptance_pct_30min", p.rolling_acceptance_pct_30min)
        .member("acceptance_source_30min", p.rolling_acceptance_source)
        .member("accepted", m.accepted);
    write_chains(w, in, row);
    write_donation(w, in);
    w.member("effective_hashrate_ths", (m.hashrate_ghs / 1000.0) * (p.rolling_acceptance_pct_30min / 100.0));
    write_fans(w, m.fans);
    w.member("firmware_version", m.version)
        .member("hashrate_5s_ghs", m.hashrate_5s_ghs)
        .member("hashrate_ghs", m.hashrate_ghs)
        .member("mining_stopped_reason", m.mining_stopped_reason)
        .member("mode", brovand_api_types::to_string(in.mode))
        .member("nominal_hashrate_ths", nominal_ths);
    write_pool(w, in);
    w.key("power");
    brovand_common::json::write(
        w, live_power_summary(in.power, in.live.per_chain_watts, in.live.runtime_limits, m.watt_cap, in.targeting));
    w.member("rejected", m.rejected);
    w.key("share_efficiency");
    serialize_share_efficiency(w, p.share_efficiency);
    w.member("uptime_s", m.uptime_s).member("worst_chip_hw_err_rate", m.worst_chip_hw_err_rate);
    w.end_object();
    return out;
}

std::string get_status(const AppState& state) {
    // The read-back registry stamps its entries on the monotonic clock.
    return status_answer(take_status_inputs(state, brovand_common::misc::chain_setpoint_registry(),
                                            std::chrono::steady_clock::now()));
}

namespace {

void append_key_number(std::string& key, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    key.append(digits, end);
    key += ',';
}

// The fingerprint of everything take_status_inputs copies. The versions are
// read before the values are copied, so a document rendered after this key
// was taken is at least as new as the key.
std::string status_key(const AppState& state, const std::map<std::uint8_t, brovand_common::misc::ChainSetpoint>& fresh) {
    std::string key;
    key.reserve(128);
    append_key_number(key, state.runtime_rx.version());
    append_key_number(key, state.live_power ? state.live_power->version() + 1 : 0);
    append_key_number(key, state.operating_mode ? static_cast<std::uint64_t>(state.operating_mode->get()) + 1 : 0);
    for (const auto& [id, setpoint] : fresh) {
        append_key_number(key, id);
        append_key_number(key, setpoint.value_mv);
    }
    key += ';';
    append_key_number(key, wall_unix_seconds(state));
    if (state.config_cache) {
        const DaemonConfigStamp config = daemon_config_stamp(state.root);
        append_key_number(key, config.generation);
        append_key_number(key, config.size);
        append_key_number(key, config.modified ? static_cast<std::uint64_t>(*config.modified) : 0);
        key += config.modified ? '1' : '0';
    }
    key += ';';
    // Only the chip type counts: read in place rather than copying the whole
    // record on every poll.
    if (state.hardware_info) state.hardware_info->append_chip_type(key);
    return key;
}

// The whole answer, rendered again only when its fingerprint changed: every
// open dashboard polls it, and most polls find nothing new.
std::string cached_status(const AppState& state) {
    const auto& registry = brovand_common::misc::chain_setpoint_registry();
    const auto now = std::chrono::steady_clock::now();
    std::string key = status_key(state, registry.fresh(now));
    StatusDocumentCache* cache = state.status_cache.get();
    if (cache != nullptr) {
        const std::lock_guard lock(cache->mutex);
        if (cache->key == key) return cache->document;
    }
    std::string document = status_answer(take_status_inputs(state, registry, now));
    // Kept only when nothing changed while it was rendered: a value that
    // moved and came back would otherwise match the key with newer bytes.
    if (cache != nullptr && status_key(state, registry.fresh(now)) == key) {
        const std::lock_guard lock(cache->mutex);
        cache->key = std::move(key);
        cache->document = document;
    }
    return document;
}

brovand_common::runtime::Task<http::Response> get_status_route(http::Request request,
                                                               std::shared_ptr<AppState> state) {
    (void)request;
    co_return http::Response::json(200, cached_status(*state));
}

}  // namespace

http::RouteList status_routes() {
    return {http::Binding{.method = http::Method::Get, .path = "/api/status", .handler = get_status_route}};
}

}  // namespace brovand_api::rest
