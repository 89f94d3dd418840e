#pragma once
// The am2 diagnostics: who mines (this daemon, a bosminer that ran before
// it, both after a hand-off, or nobody), how many chips answer per chain,
// and which lab bring-up switches are set. Also the small readers the
// system health document shares with them.

#include <brovand_api/http/types.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/serde_types.hpp>
#include <brovand_common/fs.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brovand_asic::drivers {
struct ChipSpec;
}

namespace brovand_api::rest {

// The environment switch test: on only for "1", "on", "ON", "yes", "YES",
// "true", "TRUE" (the one test the daemon uses for these switches).
[[nodiscard]] bool env_flag_enabled(std::string_view value);

// The board fingerprint files, trimmed.
struct BoardIdentity {
    // "/etc/brovaos/platform", else "/etc/rur_platform"; empty when neither reads.
    std::string platform;
    // "/etc/brovaos/board_target"; empty when unreadable.
    std::string board_target;
    // "/etc/brovaos/psu_hardware_variant"; absent when unreadable or blank.
    std::optional<std::string> psu_hardware_variant;

    friend bool operator==(const BoardIdentity&, const BoardIdentity&) = default;
};

[[nodiscard]] BoardIdentity read_board_identity(const brovand_common::fs::Root& root);

// Platform "zynq-bm3-am2", a board target ending in "xil-25", and no PSU
// variant or "kovu" in any letter case.
[[nodiscard]] bool is_xil_25_class(const BoardIdentity& identity);

// The observation record of a bosminer beside or before this daemon; its
// `bosminer_alive` is the record's alive flag.
using BosminerSnapshot = serde_types::RuntimeHealthSnapshot;

// A copy of the installed record (of `slot`), or the defaults (native,
// nothing seen) when none is installed.
[[nodiscard]] BosminerSnapshot bosminer_snapshot(
    const brovand_common::sync::OnceCell<serde_types::RuntimeHealthReceiver>& slot);
// The same from the process-wide slot the API start fills.
[[nodiscard]] BosminerSnapshot bosminer_snapshot();

// Hashing now: a positive 5-second hashrate, or a chain with a positive
// hashrate or answering chips (NaN is not positive).
[[nodiscard]] bool mining_active(const MinerState& state);

// The am2 bring-up recipe switches and the ones that must stay off, in
// their fixed order.
inline constexpr std::array<std::string_view, 13> RECIPE_ENV_SWITCHES{
    "BROVA_AM2_TRUST_RAIL_FALLBACK",
    "BROVA_AM2_MCR_OUT2",
    "BROVA_AM2_IER_BOSMINER_PARITY",
    "BROVA_AM2_GET_VERSION_FRAMED_4B",
    "BROVA_AM2_PSU_BITBANG_HALF_PERIOD_US",
    "BROVA_AM2_PSU_BITBANG_USE_MMAP",
    "BROVA_AM2_DSPIC_BOSMINER_FAITHFUL",
    "BROVA_AM2_EEPROM_BUS_WARMUP",
    "BROVA_AM2_I2C_SLAVE_SAFE",
    "BROVA_AM2_SKIP_FAST_UART",
    "BROVA_AM2_SKIP_115200_PER_CHIP",
    "BROVA_AM2_SERIAL_WORK_DISPATCH",
    "BROVA_BM1362_ENABLE_UART_RELAY_LAB",
};
inline constexpr std::array<std::string_view, 4> FORBIDDEN_ENV_SWITCHES{
    "BROVA_AM2_PIC_RESET_AND_START_APP",
    "BROVA_AM2_PIC_RESET_STRACE_DERIVED",
    "BROVA_AM2_PSU_KOVU_REGISTER_POINTER",
    "BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE",
};

// The answers' documents (environment read afresh on each call).
[[nodiscard]] nlohmann::json handoff_state_document(const MinerState& state, const BosminerSnapshot& bosminer,
                                                    const BoardIdentity& identity);
// `chip_type` empty while no identity is resolved.
[[nodiscard]] nlohmann::json chain_presence_document(const MinerState& state, std::string_view chip_type);
[[nodiscard]] nlohmann::json env_recipe_document(const BoardIdentity& identity);

// GET "/api/mining/handoff/state", "/api/mining/chain/presence",
// "/api/env/recipe": always 200.
[[nodiscard]] http::Response mining_handoff_state(http::Request request,
                                                                                  std::shared_ptr<AppState> state);
[[nodiscard]] http::Response mining_chain_presence(http::Request request,
                                                                                   std::shared_ptr<AppState> state);
[[nodiscard]] http::Response env_recipe(http::Request request,
                                                                        std::shared_ptr<AppState> state);

// The diagnostics family's route list: the three routes above and GET
// "/api/system/health".
[[nodiscard]] http::RouteList diagnostics_routes();

}  // namespace brovand_api::rest
