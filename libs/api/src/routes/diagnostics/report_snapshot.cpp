/*
 * Gathers what the diagnostics reports need into one ChipBoardSnapshot: miner state, hardware
 * info, saved tuning profiles, history samples and chip health. The builder first takes its own
 * copies of the shared sources, then fills the snapshot largely by moving out of those copies, so
 * shared state is left untouched. Optional sources that are missing leave their part of the
 * snapshot empty and do not fail the build. The test id parser used by the diagnostics queries
 * also lives here and answers bad text with a 400.
 */
#include <brovand_api/routes/diagnostics/report_snapshot.hpp>

#include <brovand_api/cgminer_luxos.hpp>
#include <brovand_api/identity.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>
#include <brovand_stratum/events.hpp>

#include <array>

namespace brovand_api::rest {

namespace {

constexpr std::string_view MAC_ADDRESS_PATH = "/sys/class/net/eth0/address";
// Only the S9-era chain numbers carry saved profiles the reports compare to.
constexpr std::array<std::uint8_t, 3> PROFILE_CHAINS = {6, 7, 8};

// The chip rows are filled by position, so the order must follow the declaration of
// ProfileChipBaseline; two numeric members of the same type could be swapped without a compile
// error.
ProfileBaseline baseline_of(const brovand_autotuner::profile::TuningProfile& profile) {
    ProfileBaseline b;
    b.chain_id = profile.chain_id;
    b.chip_count = profile.chip_count;
    b.voltage_mv = profile.voltage_mv;
    b.estimated_hashrate_ghs = profile.stats.estimated_hashrate_ghs;
    b.chips.reserve(profile.chips.size());
    for (const auto& chip : profile.chips) {
        b.chips.push_back(ProfileChipBaseline{chip.chip_index, chip.operating_mhz, chip.thermal_max_stable_mhz,
                                              chip.nonces_counted, chip.error_rate,
                                              std::string(brovand_autotuner::profile::grade_letter(chip.grade))});
    }
    return b;
}

}  // namespace

// A chain whose profile does not load is left out of the map, so the result may be empty and holds
// at most chains 6, 7 and 8. The map's ascending keys also fix the order of the snapshot's profile
// baselines.
std::map<std::uint8_t, brovand_autotuner::profile::TuningProfile> load_saved_tuning_profile(
    const brovand_common::fs::Root& root, std::string_view profile_dir) {
    std::map<std::uint8_t, brovand_autotuner::profile::TuningProfile> profiles;
    for (std::uint8_t chain : PROFILE_CHAINS) {
        if (auto profile = brovand_autotuner::profile::load_profile(root, profile_dir, chain)) {
            profiles.insert_or_assign(chain, std::move(*profile));
        }
    }
    return profiles;
}

// The writer appends into `body`, so the object must be closed before the string is moved into the
// response. The refused text is echoed in the message.
std::variant<brovand_common::Uuid, http::Response> parse_test_id(std::string_view text) {
    if (auto id = brovand_common::Uuid::parse(text)) return *id;
    std::string body;
    brovand_common::json::Writer w(body);
    w.begin_object();
    w.member("message", "invalid test_id: " + std::string(text));
    w.member("status", "error");
    w.end_object();
    return http::Response::json(400, std::move(body));
}

ChipBoardSnapshot build_chip_board_report(const AppState& state, std::string_view profile_dir) {
    // 1-5: copies, one lock at a time.
    MinerState runtime = *state.runtime_rx.borrow();
    HardwareInfo info = current_hardware_info(state);
    const auto profiles = load_saved_tuning_profile(state.root, profile_dir);
    std::vector<history::SnapshotHistorySample> samples;
    if (state.history_rows) samples = collect_history_samples(*state.history_rows);
    std::vector<brovand_autotuner::chip_health::ChipHealth> health;
    // The vector is copied while the borrow lasts, which is this one statement. Records can then
    // be moved out of `health` below without changing the shared list.
    if (state.chip_health) health = state.chip_health->borrow()->chips;

    ChipBoardSnapshot s;
    // 6. Report id.
    s.report_id = brovand_common::Uuid::new_v4();
    s.report_id_text = s.report_id.hyphenated();
    // 7. MAC address.
    if (auto mac = brovand_common::fs::read_to_string(state.root, MAC_ADDRESS_PATH)) {
        // The sysfs file ends its address with a newline, hence the trim. A missing or blank file
        // leaves mac_address unset.
        const std::string_view trimmed = brovand_common::text::trim(*mac);
        if (!trimmed.empty()) s.mac_address = std::string(trimmed);
    }
    // 8. Identity.
    s.chip_id = cgminer_luxos::chip_id_from_chip_type(info.chip_type);
    // A reported board type wins; otherwise the chip type stands in, so "BM1387" gives "BM1387
    // miner", and with neither the model stays unset. This has to run before chip_type is moved
    // out of `info` a few lines down.
    if (info.hb_type) {
        s.model = info.hb_type;
    } else if (!info.chip_type.empty()) {
        s.model = info.chip_type + " miner";
    }
    s.control_board = std::move(info.control_board);
    s.chip_type = std::move(info.chip_type);
    s.serial = std::move(info.miner_serial);
    // 9. Chains and pool.
    s.chains.reserve(runtime.chains.size());
    for (ChainState& c : runtime.chains) {
        s.chains.push_back(ChainSummary{c.id, std::move(c.status), c.frequency_mhz, c.chips, c.voltage_mv, c.temp_c,
                                        c.hashrate_ghs, c.errors, std::move(c.chip_frequency_mhz)});
    }
    // The snapshot holds the redacted form of the pool URL, so what is built from it never sees
    // the raw one.
    s.pool_url = brovand_stratum::redact_url(runtime.pool.url);
    s.pool_status = std::move(runtime.pool.status);
    s.fan_rpm = runtime.fans.rpm;
    s.fan_pwm_percent = runtime.fans.pwm_percent;
    s.version = std::move(runtime.version);
    s.hashrate_ghs = runtime.hashrate_ghs;
    s.hashrate_5s_ghs = runtime.hashrate_5s_ghs;
    s.accepted = runtime.accepted;
    s.rejected = runtime.rejected;
    s.uptime_s = runtime.uptime_s;
    s.worst_chip_hw_err_rate = runtime.worst_chip_hw_err_rate;
    // 10. Profile baselines.
    for (const auto& [chain, profile] : profiles) s.profile_baselines.push_back(baseline_of(profile));
    // Chip health rows and history.
    s.chip_health.reserve(health.size());
    for (auto& record : health) {
        // The status text is worked out before the record is moved. Written inside the braces
        // after the move it would read a moved-from record, since braced initialisers run left to
        // right.
        std::string status(brovand_autotuner::chip_health::status_text(record.status));
        s.chip_health.push_back(ChipHealthRow{std::move(record), std::move(status)});
    }
    s.history = std::move(samples);
    return s;
}

}  // namespace brovand_api::rest
