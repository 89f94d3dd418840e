/*
 * Estimates the power drawn at the wall by feeding voltages, chip clocks and temperatures of the
 * active chains to the power model. Inputs and temperatures are gathered in two passes that must
 * skip the same chains, because the model receives them as parallel lists.
 */
#include <brovand/work_dispatcher/wall_power.hpp>

namespace brovand::work_dispatcher {

namespace pb = brovand_autotuner::power_budget;

// The result has one entry per active chain, while applied is indexed by position in the full
// chain list. A chain whose board is off stays in the list, marked as not powered.
std::vector<pb::ChainPowerInput> wall_power_inputs(std::span<const DispatchChain> chains,
                                                   std::span<const std::vector<std::uint16_t>> applied) {
    std::vector<pb::ChainPowerInput> out;
    for (std::size_t pos = 0; pos < chains.size(); ++pos) {
        const DispatchChain& c = chains[pos];
        if (!c.active) continue;
        pb::ChainPowerInput input;
        // A voltage of 0 mV counts as not known and takes the default; 13700 mV becomes 13.7 V.
        input.voltage_v = c.voltage_mv == 0 ? DEFAULT_CHAIN_VOLTAGE_V : static_cast<double>(c.voltage_mv) / 1000.0;
        input.powered = !c.board_off;
        // Without applied clocks for this position, each of the chain's chips is taken to run at
        // the chain's own frequency.
        if (pos < applied.size())
            input.chip_mhz = applied[pos];
        else
            input.chip_mhz.assign(c.chip_count, c.frequency_mhz);
        out.push_back(std::move(input));
    }
    return out;
}

WallPowerEstimate estimate_wall_power(std::uint16_t chip_id, double psu_efficiency,
                                      const pb::SharedPowerCalibration& calibration,
                                      std::span<const DispatchChain> chains,
                                      std::span<const std::vector<std::uint16_t>> applied, double hashrate_ths,
                                      const RuntimeReading& runtime, const brovand_common::clock::Clock& clock) {
    // Coefficients and the clamped multiplier; a family without a row is
    // modelled as BM1387 with the fallback constants.
    const pb::FamilyPowerModel model = pb::power_model_for_family(calibration, chip_id);
    const std::vector<pb::ChainPowerInput> inputs = wall_power_inputs(chains, applied);
    std::vector<float> temps;
    for (std::size_t pos = 0; pos < chains.size(); ++pos) {
        if (!chains[pos].active) continue;
        // A chain without a reading gets 0, which keeps the later entries lined up with inputs.
        temps.push_back(pos < runtime.chain_temps_c.size() ? runtime.chain_temps_c[pos] : 0.0F);
    }
    WallPowerEstimate out;
    out.estimate = pb::estimate_chain_power(model, inputs, hashrate_ths, psu_efficiency, temps, runtime.fan_pwm_pct,
                                            runtime.fan_rpm, clock);
    out.accepted_shares = runtime.accepted_shares;
    out.rejected_shares = runtime.rejected_shares;
    return out;
}

}  // namespace brovand::work_dispatcher
