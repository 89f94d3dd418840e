#include <brovand_api/routes/diagnostics/handoff.hpp>

#include "ascii_case.hpp"
#include "routes/setup/answers.hpp"

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/routes/diagnostics/system_health.hpp>
#include <brovand_api/state.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace brovand_api::rest {

namespace {

using brovand_common::runtime::Task;

constexpr std::uint8_t FALLBACK_CHIPS_PER_CHAIN = 63;
constexpr std::uint16_t FALLBACK_TARGET_MV = 13700;

std::string read_trimmed(const brovand_common::fs::Root& root, std::string_view path, bool& ok) {
    auto text = brovand_common::fs::read_to_string(root, path);
    ok = text.has_value();
    return ok ? std::string(brovand_common::text::trim(*text)) : std::string();
}

bool switch_on(std::string_view name) {
    const std::optional<std::string> value = brovand_common::env::var(name);
    return value && env_flag_enabled(*value);
}

nlohmann::json text_or_null(const std::string& text) { return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text); }

}  // namespace

bool env_flag_enabled(std::string_view value) { return brovand_common::text::is_truthy(value); }

BoardIdentity read_board_identity(const brovand_common::fs::Root& root) {
    BoardIdentity identity;
    bool ok = false;
    identity.platform = read_trimmed(root, "/etc/brovaos/platform", ok);
    if (!ok) identity.platform = read_trimmed(root, "/etc/rur_platform", ok);
    identity.board_target = read_trimmed(root, "/etc/brovaos/board_target", ok);
    std::string variant = read_trimmed(root, "/etc/brovaos/psu_hardware_variant", ok);
    if (!variant.empty()) identity.psu_hardware_variant = std::move(variant);
    return identity;
}

bool is_xil_25_class(const BoardIdentity& identity) {
    return identity.platform == "zynq-bm3-am2" && identity.board_target.size() >= 6 &&
           identity.board_target.ends_with("xil-25") &&
           (!identity.psu_hardware_variant || ascii_case::equals_ignoring_case(*identity.psu_hardware_variant, "kovu"));
}

BosminerSnapshot bosminer_snapshot(const brovand_common::sync::OnceCell<serde_types::RuntimeHealthReceiver>& slot) {
    const serde_types::RuntimeHealthReceiver* receiver = slot.get();
    if (receiver == nullptr) return BosminerSnapshot{};
    return *receiver->borrow();
}

BosminerSnapshot bosminer_snapshot() { return bosminer_snapshot(serde_types::runtime_health_slot()); }

bool mining_active(const MinerState& state) {
    // A stopped run keeps its chains' chip counts for the record; nothing of
    // it mines.
    if (state.mining_stopped_reason) return false;
    if (state.hashrate_5s_ghs > 0.0) return true;
    // Chips on a board that is off, asleep or waking mine nothing either.
    for (const ChainState& chain : state.chains) {
        if (chain.hashrate_ghs > 0.0 || chain_alive(chain)) return true;
    }
    return false;
}

nlohmann::json handoff_state_document(const MinerState& state, const BosminerSnapshot& bosminer,
                                      const BoardIdentity& identity) {
    const bool mining = mining_active(state);
    const bool engaged = bosminer.bosminer_alive;
    const bool xil_25 = is_xil_25_class(identity);
    std::string_view mode = "standalone";
    if (xil_25 && mining && engaged) {
        mode = "handoff_mining";
    } else if (!mining && engaged) {
        mode = "bosminer_only";
    } else if (engaged || !mining) {
        mode = "idle";
    }
    bool ac_cycle = false;
    if (xil_25) {
        for (std::string_view name : FORBIDDEN_ENV_SWITCHES) {
            if (switch_on(name)) {
                ac_cycle = true;
                break;
            }
        }
    }
    nlohmann::json body;
    body["ac_cycle_recommended"] = ac_cycle;
    body["bosminer_was_engaged"] = engaged;
    body["last_handoff_ms"] = nullptr;
    body["mode"] = mode;
    return body;
}

nlohmann::json chain_presence_document(const MinerState& state, std::string_view chip_type) {
    std::uint32_t expected = FALLBACK_CHIPS_PER_CHAIN;
    std::uint32_t target_mv = FALLBACK_TARGET_MV;
    std::string_view source = "fallback_am2_default";
    if (const brovand_asic::drivers::ChipSpec* spec = cgminer_luxos::chip_profile_for(chip_type)) {
        expected = spec->chips_per_chain;
        target_mv = spec->default_voltage_mv;
        source = "chip_profile";
    }
    // Once the run has stopped its rails are off: no chip answers, and the
    // commanded voltage the chains keep is not on them.
    const bool stopped = state.mining_stopped_reason.has_value();
    nlohmann::json chains = nlohmann::json::array();
    for (std::size_t idx = 0; idx < state.chains.size(); ++idx) {
        const ChainState& chain = state.chains[idx];
        nlohmann::json entry;
        entry["chips_expected"] = expected;
        entry["chips_responding"] = stopped ? 0 : chain.chips;
        entry["idx"] = idx;
        entry["mv_actual"] =
            stopped || chain.voltage_mv == 0 ? nlohmann::json(nullptr) : nlohmann::json(chain.voltage_mv);
        entry["mv_target"] = target_mv;
        chains.push_back(std::move(entry));
    }
    nlohmann::json body;
    body["chains"] = std::move(chains);
    body["presence_source"] = source;
    return body;
}

nlohmann::json env_recipe_document(const BoardIdentity& identity) {
    nlohmann::json applied = nlohmann::json::object();
    nlohmann::json missing = nlohmann::json::array();
    for (std::string_view name : RECIPE_ENV_SWITCHES) {
        const std::optional<std::string> value = brovand_common::env::var(name);
        if (value && env_flag_enabled(*value)) {
            applied[std::string(name)] = *value;
        } else {
            missing.push_back(name);
        }
    }
    nlohmann::json forbidden = nlohmann::json::array();
    for (std::string_view name : FORBIDDEN_ENV_SWITCHES) {
        if (switch_on(name)) forbidden.push_back(name);
    }
    const bool intact = missing.empty() && forbidden.empty();
    nlohmann::json body;
    body["applied"] = std::move(applied);
    body["fingerprint"] = {
        {"board_target", text_or_null(identity.board_target)},
        {"platform", text_or_null(identity.platform)},
        {"psu_hardware_variant",
         identity.psu_hardware_variant ? nlohmann::json(*identity.psu_hardware_variant) : nlohmann::json(nullptr)},
    };
    body["forbidden_detected"] = std::move(forbidden);
    body["is_xil_25_class"] = is_xil_25_class(identity);
    body["missing"] = std::move(missing);
    body["wave54_recipe_intact"] = intact;
    return body;
}

// The fingerprint files are a few bytes each: read inline, as the other
// small sysfs readers of the API are.
http::Response mining_handoff_state(http::Request /*request*/, std::shared_ptr<AppState> state) {
    const MinerState runtime = *state->runtime_rx.borrow();
    return answers::json(200, handoff_state_document(runtime, bosminer_snapshot(), read_board_identity(state->root)));
}

http::Response mining_chain_presence(http::Request /*request*/, std::shared_ptr<AppState> state) {
    const MinerState runtime = *state->runtime_rx.borrow();
    std::string chip_type;
    if (auto info = state->hardware_info->get()) chip_type = std::move(info->chip_type);
    return answers::json(200, chain_presence_document(runtime, chip_type));
}

http::Response env_recipe(http::Request /*request*/, std::shared_ptr<AppState> state) {
    return answers::json(200, env_recipe_document(read_board_identity(state->root)));
}

http::RouteList diagnostics_routes() {
    using http::Method;
    auto bind = [](std::string path, http::Handler handler) {
        return http::Binding{.method = Method::Get, .path = std::move(path), .handler = std::move(handler)};
    };
    return {
        bind("/api/env/recipe", http::at_once(env_recipe)),
        bind("/api/mining/chain/presence", http::at_once(mining_chain_presence)),
        bind("/api/mining/handoff/state", http::at_once(mining_handoff_state)),
        bind("/api/system/health", http::at_once(system_health)),
    };
}

}  // namespace brovand_api::rest
