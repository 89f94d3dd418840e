#include <brovand/entry/panic_hook.hpp>

#include <brovand/modes/beaglebone/gpio.hpp>
#include <brovand/modes/s19j_hybrid/fans.hpp>
#include <brovand/modes/s19j_hybrid/hard_stop.hpp>
#include <brovand_common/panic.hpp>
#include <brovand_hal/fan.hpp>
#include <brovand_hal/gpio.hpp>
#include <brovand_hal/platform/amlogic.hpp>
#include <brovand_hal/stock_fpga.hpp>
#include <brovand_hal/stock_fpga_iic.hpp>
#include <brovand_hal/uio.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace brovand::main {

namespace {

namespace fs = brovand_common::fs;
namespace gpio = brovand_hal::gpio;

constexpr std::uint8_t PANIC_FAN_CAP = 30;
constexpr std::string_view PWM0_DUTY = "/sys/class/pwm/pwmchip0/pwm0/duty_cycle";
constexpr std::string_view PWM1_DUTY = "/sys/class/pwm/pwmchip0/pwm1/duty_cycle";
constexpr std::string_view PANIC_REASON = "panic-hook";

// ---- rendering at fill time ------------------------------------------------

// A write whose failure does not stop its group (an export of a line that is
// exported already answers EBUSY).
constexpr unsigned MAY_FAIL = 0;

class Plan {
public:
    explicit Plan(const fs::Root& root) : m_root(root) {}

    // Starts a group: a failed write skips the rest of it.
    void begin_group() { ++m_group; }
    void write(std::string_view logical, std::string bytes) {
        m_writes.push_back(SignalWrite{m_root.resolve(logical).string(), std::move(bytes), m_group});
    }
    void write_may_fail(std::string_view logical, std::string bytes) {
        m_writes.push_back(SignalWrite{m_root.resolve(logical).string(), std::move(bytes), MAY_FAIL});
    }
    void store(std::string_view logical, std::uint32_t offset, std::uint32_t value) {
        m_stores.push_back(SignalStore{m_root.resolve(logical).string(), offset, value});
    }

    // A sysfs line driven as an output: export, direction (with the raw
    // level it starts at), active_low, value.
    void drive_line(std::uint32_t line, bool active_low, std::string_view direction, std::string_view value) {
        begin_group();
        write_may_fail(gpio::EXPORT_PATH, std::to_string(line));
        write(gpio::attr_path(line, "direction"), std::string(direction));
        write(gpio::attr_path(line, "active_low"), active_low ? "1" : "0");
        write(gpio::attr_path(line, "value"), std::string(value));
    }

    template <class Context>
    FilledPanicContext<Context> finish(Context context) && {
        return FilledPanicContext<Context>{std::move(context), m_root, std::move(m_writes), std::move(m_stores)};
    }

private:
    fs::Root m_root;
    unsigned m_group = MAY_FAIL;
    std::vector<SignalWrite> m_writes;
    std::vector<SignalStore> m_stores;
};

FilledPanicContext<Am2HardStopContext> render(const fs::Root& root, Am2HardStopContext context) {
    Plan plan(root);
    const std::optional<std::string_view> spec =
        context.pwr_control_gpio ? std::optional<std::string_view>(*context.pwr_control_gpio) : std::nullopt;
    // Resolved as the stop resolves it; a line without a known polarity is
    // not driven. The OFF level goes with the direction so the line never
    // passes through ON.
    if (const auto target = s19j_hybrid_mining::resolve_pwr_control_target(root, spec)) {
        plan.begin_group();
        plan.write_may_fail(gpio::EXPORT_PATH, std::to_string(target->gpio));
        plan.write_may_fail(gpio::attr_path(target->gpio, "direction"), std::string(target->off_direction()));
        plan.write(gpio::attr_path(target->gpio, "value"), std::string(target->off_value()));
    }
    if (const std::optional<brovand_hal::fan::FanControlUio> fans = brovand_hal::fan::find_fan_control_uio(root);
        fans && fans->variant == brovand_hal::fan::FanVariant::Am2Uio16) {
        const std::uint32_t duty = std::min({context.fan_idle_pwm, context.fan_max_pwm, PANIC_FAN_CAP});
        const std::string device = "/dev/uio" + std::to_string(fans->uio);
        plan.store(device, brovand_hal::fan::REG_PWM0, duty);
        plan.store(device, brovand_hal::fan::REG_PWM1, duty);
    }
    return std::move(plan).finish(std::move(context));
}

FilledPanicContext<NoPicPanicContext> render(const fs::Root& root, NoPicPanicContext context) {
    Plan plan(root);
    plan.begin_group();
    plan.write(gpio::attr_path(brovand_hal::platform::amlogic::PSU_ENABLE_GPIO, "value"), "0");
    const std::string duty = std::to_string(static_cast<unsigned>(std::min(context.fan_duty, PANIC_FAN_CAP)) * 1000);
    plan.begin_group();
    plan.write(PWM0_DUTY, duty);
    plan.begin_group();
    plan.write(PWM1_DUTY, duty);
    return std::move(plan).finish(std::move(context));
}

FilledPanicContext<Am3BbPanicContext> render(const fs::Root& root, Am3BbPanicContext context) {
    Plan plan(root);
    namespace bb = am3_bb_mining;
    // Asserted is the logical level 1, the physical low level; each line
    // starts at its safe raw level the moment it becomes an output.
    for (std::uint32_t line : context.assert_gpios) {
        plan.drive_line(line, true, bb::direction_text(bb::OutputLevel::Low), "1");
    }
    plan.drive_line(context.board_enable_gpio, false,
                    bb::direction_text(bb::board_enable_off_output(context.enable_active_high)),
                    bb::board_enable_off_level(context.enable_active_high));
    return std::move(plan).finish(std::move(context));
}

// The PIC voltage switch needs a transaction on the FPGA's IIC master, which
// has no place in a signal handler: the stock context acts on the full path
// only.
FilledPanicContext<StockPanicContext> render(const fs::Root& root, StockPanicContext context) {
    return Plan(root).finish(std::move(context));
}

// ---- the fatal-signal path ------------------------------------------------

bool write_all(const char* path, const std::string& bytes) noexcept {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok;
}

void store_register(const SignalStore& store) noexcept {
    if (store.offset % 4 != 0 || store.offset + 4 > brovand_hal::uio::UIO_MAP_SIZE) return;
    const int fd = ::open(store.path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) return;
    void* base = ::mmap(nullptr, brovand_hal::uio::UIO_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base != MAP_FAILED) {
        static_cast<volatile std::uint32_t*>(base)[store.offset / 4] = store.value;
        ::munmap(base, brovand_hal::uio::UIO_MAP_SIZE);
    }
    ::close(fd);
}

template <class Context>
void run_plan(const brovand_common::sync::OnceCell<FilledPanicContext<Context>>& cell) noexcept {
    const FilledPanicContext<Context>* filled = cell.get();
    if (filled == nullptr) return;
    unsigned failed_group = MAY_FAIL;
    for (const SignalWrite& w : filled->signal_writes) {
        if (w.group != MAY_FAIL && w.group == failed_group) continue;
        if (!write_all(w.path.c_str(), w.bytes) && w.group != MAY_FAIL) failed_group = w.group;
    }
    for (const SignalStore& s : filled->signal_stores) store_register(s);
}

// ---- the full path --------------------------------------------------------

void am2_actions(const FilledPanicContext<Am2HardStopContext>& filled) {
    const Am2HardStopContext& c = filled.context;
    const std::optional<std::string_view> spec =
        c.pwr_control_gpio ? std::optional<std::string_view>(*c.pwr_control_gpio) : std::nullopt;
    const bool off = s19j_hybrid_mining::hard_stop_pwr_control(filled.root, spec, PANIC_REASON);
    s19j_hybrid_mining::park_fans_after_stop(filled.root, c.fan_idle_pwm, c.fan_max_pwm, off, PANIC_REASON);
}

void no_pic_actions(const FilledPanicContext<NoPicPanicContext>& filled, const brovand_hal::Pause& pause) {
    (void)brovand_hal::platform::amlogic::AmlogicPlatform::psu_disable(filled.root, pause);
    const std::string duty =
        std::to_string(static_cast<unsigned>(std::min(filled.context.fan_duty, PANIC_FAN_CAP)) * 1000);
    (void)fs::write_existing(filled.root, PWM0_DUTY, duty);
    (void)fs::write_existing(filled.root, PWM1_DUTY, duty);
}

void am3_bb_actions(const FilledPanicContext<Am3BbPanicContext>& filled, const brovand_hal::Pause& pause) {
    namespace bb = am3_bb_mining;
    const Am3BbPanicContext& c = filled.context;
    for (std::uint32_t line : c.assert_gpios) {
        if (bb::export_gpio_output(filled.root, line, true, bb::OutputLevel::Low, pause)) {
            (void)bb::write_gpio_attr(filled.root, line, "value", "1");
        }
    }
    if (bb::export_gpio_output(filled.root, c.board_enable_gpio, false, bb::board_enable_off_output(c.enable_active_high),
                               pause)) {
        (void)bb::write_gpio_attr(filled.root, c.board_enable_gpio, "value",
                                  bb::board_enable_off_level(c.enable_active_high));
    }
}

void stock_actions(const FilledPanicContext<StockPanicContext>& filled) {
    if (filled.context.chains.empty()) return;
    brovand_hal::HalResult<brovand_hal::stock_fpga::StockFpga> fpga =
        brovand_hal::stock_fpga::StockFpga::open(filled.root);
    if (!fpga) return;
    for (std::uint8_t chain : filled.context.chains) {
        (void)brovand_hal::stock_fpga_iic::StockFpgaIic::set_pic_voltage_enabled(*fpga, chain, false);
    }
}

// Each step on its own: one that fails in any way never keeps the next from
// running.
template <class F>
void best_effort(F&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

void write_stderr(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A panic inside the hook's own actions only reports.
thread_local bool t_in_hook = false;

void panic_hook(const brovand_common::panic::PanicInfo& info) {
    if (!t_in_hook) {
        t_in_hook = true;
        run_panic_actions(panic_contexts());
        t_in_hook = false;
    }
    write_stderr("brovand: panicked: ");
    write_stderr(info.message);
    if (!info.location.empty()) {
        write_stderr(" at ");
        write_stderr(info.location);
    }
    write_stderr("\n");
}

void signal_hook(int /*signo*/) { run_signal_actions(panic_contexts()); }

// At namespace scope, so it exists before main and the signal path never
// runs a static-local guard.
PanicContextCells g_cells;

}  // namespace

bool PanicContextCells::set(const fs::Root& root, Am2HardStopContext context) {
    if (am2_hard_stop.initialized()) return false;
    return am2_hard_stop.set(render(root, std::move(context)));
}

bool PanicContextCells::set(const fs::Root& root, NoPicPanicContext context) {
    if (no_pic.initialized()) return false;
    return no_pic.set(render(root, std::move(context)));
}

bool PanicContextCells::set(const fs::Root& root, Am3BbPanicContext context) {
    if (am3_bb.initialized()) return false;
    return am3_bb.set(render(root, std::move(context)));
}

bool PanicContextCells::set(const fs::Root& root, StockPanicContext context) {
    if (stock.initialized()) return false;
    return stock.set(render(root, std::move(context)));
}

PanicContextCells& panic_contexts() { return g_cells; }

bool set_panic_context(const fs::Root& root, Am2HardStopContext context) {
    return g_cells.set(root, std::move(context));
}
bool set_panic_context(const fs::Root& root, NoPicPanicContext context) {
    return g_cells.set(root, std::move(context));
}
bool set_panic_context(const fs::Root& root, Am3BbPanicContext context) {
    return g_cells.set(root, std::move(context));
}
bool set_panic_context(const fs::Root& root, StockPanicContext context) {
    return g_cells.set(root, std::move(context));
}

void run_panic_actions(const PanicContextCells& cells, const brovand_hal::Pause& pause) noexcept {
    if (const auto* filled = cells.am2_hard_stop.get()) best_effort([&] { am2_actions(*filled); });
    if (const auto* filled = cells.no_pic.get()) best_effort([&] { no_pic_actions(*filled, pause); });
    if (const auto* filled = cells.am3_bb.get()) best_effort([&] { am3_bb_actions(*filled, pause); });
    if (const auto* filled = cells.stock.get()) best_effort([&] { stock_actions(*filled); });
}

void run_signal_actions(const PanicContextCells& cells) noexcept {
    run_plan(cells.am2_hard_stop);
    run_plan(cells.no_pic);
    run_plan(cells.am3_bb);
    run_plan(cells.stock);
}

void install_panic_hook() noexcept {
    brovand_common::panic::set_hook(panic_hook);
    brovand_common::panic::set_signal_hook(signal_hook);
}

}  // namespace brovand::main
