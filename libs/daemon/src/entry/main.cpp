#include <brovand/entry/main.hpp>

#include <brovand/entry/cli.hpp>
#include <brovand/config/load.hpp>
#include <brovand/supervision/dispatch.hpp>
#include <brovand/supervision/background_tasks.hpp>
#include <brovand/logging/logging.hpp>
#include <brovand/entry/signal_task.hpp>
#include <brovand/entry/startup.hpp>
#include <brovand/entry/am2_recipe_guard.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/log_mask.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/signals.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <utility>
#include <variant>

namespace brovand::main {
namespace {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;

constexpr std::string_view TARGET = "brovand::main";

TextSink fd_sink(int fd) {
    return [fd](std::string_view bytes) { (void)brovand::logging::write_all_fd(fd, bytes); };
}

}  // namespace

brovand_common::Result<MainSeams> process_seams(brovand_common::runtime::Executor executor) {
    auto root = brovand_common::fs::Root::from_env();
    if (!root) return std::unexpected(std::move(root.error()));
    MainSeams seams;
    seams.root = *root;
    seams.clock = std::make_shared<brovand_common::clock::RealClock>();
    seams.signals = std::make_shared<brovand_common::runtime::RealSignalSource>(std::move(executor));
    seams.runner = std::make_shared<brovand_common::process::RealCommandRunner>(*root);
    seams.out = fd_sink(STDOUT_FILENO);
    seams.err = fd_sink(STDERR_FILENO);
    return seams;
}

Task<MainOutcome> async_main(std::vector<std::string> args, MainSeams seams) {
    // Command line: help, version and refused flags end here, and so does a
    // one-shot, before any configuration or logging exists.
    args.insert(args.begin(), "brovand");
    Command command = parse_command_line(args);
    if (auto* early = std::get_if<EarlyExit>(&command)) {
        if (!early->stdout_text.empty()) seams.out(early->stdout_text);
        if (!early->stderr_text.empty()) seams.err(early->stderr_text);
        co_return early->status;
    }
    if (auto* one_shot = std::get_if<OneShot>(&command)) {
        Task<int> running = run_one_shot(std::move(*one_shot), seams);
        co_return co_await std::move(running);
    }
    DaemonStart& start = std::get<DaemonStart>(command);
    const brovand_common::fs::Root& root = seams.root;

    const StartupFlags flags = detect_modes(root, start.modes);

    // A bad or missing file never stops the daemon: the worst case is the
    // management-only configuration, with one line saying why.
    std::optional<std::string_view> config_arg;
    if (start.config_path) config_arg = *start.config_path;
    brovand::config::ConfigSelection selection = brovand::config::select_config(root, config_arg);
    if (selection.stderr_line) seams.err(*selection.stderr_line);

    if (seams.init_logging) brovand::logging::init(selection.config.general.log_level, root);
    (void)blog::set_mask_logs(selection.config.logging.mask_logs);

    std::string banner;
    for (const std::string& line : banner_lines()) banner += line + "\n";
    seams.err(banner);

    log_start_event(selection.source, flags);
    // Standard error is not kept on a board; the log ring is, and the API
    // shows it.
    if (!brovand::config::source_file(selection.source) && selection.stderr_line) {
        constexpr std::string_view STDERR_PREFIX = "brovand: ";
        std::string_view detail = *selection.stderr_line;
        if (detail.starts_with(STDERR_PREFIX)) detail.remove_prefix(STDERR_PREFIX.size());
        if (detail.ends_with('\n')) detail.remove_suffix(1);
        BROVAND_ERROR(TARGET, "configuration not usable — running management-only on safe defaults",
                      blog::text("detail", detail));
    }
    remove_stale_temporaries(root);
    write_capability_marker(root);
    log_auto_selection(flags);

    // Nothing has touched hardware yet, so a refusal needs no teardown.
    if (brovand::wave55a_recipe_guard::run_guard(root).outcome ==
        brovand::wave55a_recipe_guard::GuardOutcome::Refused) {
        co_return brovand::wave55a_recipe_guard::REFUSAL_EXIT_STATUS;
    }

    auto profiles = std::make_shared<brovand_silicon_profiles::registry::SharedProfileRegistry>();
    load_silicon_profiles(root, *profiles);

    // The signal and gRPC tasks run until the dispatched mode has ended.
    TaskScope background(co_await boost::asio::this_coro::executor);
    brovand_common::sync::CancellationToken shutdown;
    background.spawn(signal_task(seams.signals, shutdown));

    // Filled by the default run, read by the gRPC server.
    auto grpc_slots = std::make_shared<brovand_api_grpc::InstallSlots>();
    if (auto grpc = prepare_grpc(selection.config, root)) {
        grpc->slots = grpc_slots;
        grpc->root = root;
        const std::string addr = grpc->addr.to_string();
        background.spawn(grpc_server_task(std::move(*grpc)));
        BROVAND_INFO(TARGET, "spawned brovand-api-grpc scaffold server (S5.1 — most RPCs return UNIMPLEMENTED)",
                     blog::text("addr", addr));
    }

    DispatchInput input;
    input.config = std::move(selection.config);
    input.config_path = std::move(selection.source);
    input.flags = flags;
    input.board_target = read_board_target(root);
    input.shutdown = shutdown;
    input.profiles = std::move(profiles);
    input.grpc_slots = std::move(grpc_slots);
    Task<brovand_common::Status> dispatched = dispatch(std::move(input), std::move(seams));
    brovand_common::Status ended = co_await std::move(dispatched);
    (void)co_await brovand_common::clock::stop_scope(&background);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    co_return 0;
}

}  // namespace brovand::main
