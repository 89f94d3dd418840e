#include <brovand_autotuner/config/dps_state.hpp>

#include <brovand_common/clock.hpp>
#include <brovand_common/unix_time.hpp>

#include "../file_replace.hpp"
#include "../toml_writer.hpp"

namespace brovand_autotuner::config {

std::string_view dps_state_text(DpsState state) noexcept {
    switch (state) {
        case DpsState::Normal: return "normal";
        case DpsState::ScalingDown: return "scaling_down";
        case DpsState::Shutdown: return "shutdown";
        case DpsState::ScalingUp: return "scaling_up";
    }
    return "normal";
}

std::string dps_state_to_toml(const DpsGovernor& governor, std::uint64_t saved_at_unix_s) {
    detail::TomlWriter w;
    w.integer("version", 1);
    w.integer("saved_at_unix_s", saved_at_unix_s);
    w.string("state", dps_state_text(governor.state));
    w.integer("scaled_power_target_watts", governor.scaled_power_target_watts);
    w.integer("shutdown_elapsed_secs", governor.shutdown_elapsed_secs);
    return w.take();
}

void save_dps_state(const brovand_common::fs::Root& root, const brovand_common::clock::Clock* clock,
                    const DpsGovernor& governor) {
    if (!governor.state_path) return;
    const std::string& path = *governor.state_path;
    const std::uint64_t saved_at = brovand_common::clock::unix_seconds_now(clock);

    const std::string parent = detail::parent_dir(path);
    if (!parent.empty() && detail::create_dir_all(root, parent) != 0) return;
    const std::string text = dps_state_to_toml(governor, saved_at);
    const std::string temp = detail::with_extension(path, "toml.tmp");
    if (detail::write_file(root, temp, text) != 0) return;
    // An unflushed file renamed over the old one can come back empty after a
    // power cut; keep the old one instead.
    if (detail::flush_file(root, temp) != 0) return;
    (void)detail::rename_over(root, temp, path);
}

}  // namespace brovand_autotuner::config
