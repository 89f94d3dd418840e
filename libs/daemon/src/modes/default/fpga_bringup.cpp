#include <brovand/modes/default/fpga_bringup.hpp>

#include "fpga_bringup_internal.hpp"

#include <brovand/modes/default/fpga_bringup_steps.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <string>
#include <utility>

namespace brovand::daemon {

namespace {

class FpgaBoardBringUp final : public BoardBringUp {
public:
    brovand_common::runtime::Task<BringUpOutcome> bring_up(std::shared_ptr<DaemonContext> context) override {
        return bring_up_fpga_chains(std::move(context));
    }
};

}  // namespace

// ---- GpioController ---------------------------------------------------------------

GpioController::GpioController(std::unique_ptr<brovand_hal::RegisterBlock> input,
                               std::unique_ptr<brovand_hal::RegisterBlock> output)
    : m_input(std::move(input)), m_output(std::move(output)) {}

std::uint32_t GpioController::read_input() const { return m_input->read32(0); }

std::uint32_t GpioController::read_output() const {
    std::lock_guard lock(m_mutex);
    return m_output->read32(0);
}

void GpioController::write_output(std::uint32_t value) const {
    std::lock_guard lock(m_mutex);
    m_output->write32(0, value);
}

void GpioController::set_output_bits(std::uint32_t mask) const {
    std::lock_guard lock(m_mutex);
    m_output->write32(0, m_output->read32(0) | mask);
}

void GpioController::clear_output_bits(std::uint32_t mask) const {
    std::lock_guard lock(m_mutex);
    m_output->write32(0, m_output->read32(0) & ~mask);
}

brovand_common::Error i2c_service_spawn_error(const brovand_hal::HalError& error) {
    return brovand_common::Error(fmt::format("FATAL: failed to spawn I2C service thread: {}", error.to_string()));
}

// ---- the frame ----------------------------------------------------------------------

// Every phase up to the hot/cold split runs on this task; the only wait that
// suspends it before the cold path is the take-over's reset settle. The
// phases log their own failures and go on; the gate and the I2C service are
// the only ways to fail.
brovand_common::runtime::Task<BringUpOutcome> bring_up_fpga_chains(std::shared_ptr<DaemonContext> ctx) {
    namespace bu = bringup;
    if (std::optional<brovand_common::Error> refusal = bu::board_gate_refusal(*ctx)) {
        co_return std::unexpected(std::move(*refusal));
    }

    bu::EarlyState state;
    if (brovand_common::Status started = bu::start_i2c_path(*ctx, state); !started) {
        co_return std::unexpected(std::move(started.error()));
    }
    bu::apply_model_hint(*ctx);

    // A stop asked for on the way ends the bring-up at the next phase
    // boundary with nothing more switched on; the supervision tears down
    // what is already powered.
    const auto stopping = [&ctx] { return ctx->shutdown.is_cancelled(); };
    bu::phase0_emergency_heartbeats(*ctx, *state.i2c);
    bu::phase1_identify(*ctx, state);
    bu::phase2_fans(*ctx);
    const brovand_common::runtime::Executor executor = co_await boost::asio::this_coro::executor;
    bu::phase2b_gpio(*ctx, executor);

    if (stopping() || !bu::phase3_detect_boards(*ctx)) co_return BringUpOutcome{};
    co_await bu::phase3b_reset_release(ctx);
    if (stopping() || !bu::phase4_open_chains(*ctx)) co_return BringUpOutcome{};
    bu::phase4b_hot_start(*ctx, state);
    if (stopping()) co_return BringUpOutcome{};

    ColdBootInputs inputs;
    inputs.hot_chains = state.hot_chains;
    inputs.cold_chains = state.cold_chains;
    inputs.board_positions = ctx->chain_positions;
    inputs.use_devmem_i2c = state.use_devmem_i2c;
    inputs.axi = state.axi;
    if (std::shared_ptr<GpioController> gpio = ctx->gpio_controller) {
        inputs.gpio_output_or = [gpio](std::uint32_t mask) { gpio->set_output_bits(mask); };
    }
    brovand_common::runtime::Task<brovand_common::Status> rest = run_cold_boot(ctx, std::move(inputs));
    brovand_common::Status done = co_await std::move(rest);
    co_return done;
}

std::shared_ptr<BoardBringUp> fpga_board_bring_up() {
    return std::make_shared<FpgaBoardBringUp>();
}

std::shared_ptr<BoardBringUp> board_bring_up_of(const DaemonContext& context) {
    if (context.seams.board) return context.seams.board;
    return fpga_board_bring_up();
}

}  // namespace brovand::daemon
