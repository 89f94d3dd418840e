// brovand-sim: the daemon's default run on a simulated Zynq unit in real
// time (by default an S19 Pro: three BM1398 hash boards with dsPIC
// controllers, an APW supply, fans and a watchdog), brought up by the
// daemon's own FPGA bring-up, a V1 pool on loopback and the API on loopback.
// Its boards heat and cool through a thermal model of the unit in a room at
// the given ambient temperature. Test tooling, never installed.
//
//   brovand-sim [--unit s19pro|s9|t17] [--fault NAME[=J<n>]]... [--seconds N]
//               [--http-port P] [--cgminer-port P] [--ambient C]
//               [--cgminer-bind-lan true|false] [--grpc-port P] [--bridge-gateway HOST:PORT]
//               [--tool NAME]... [--real-program NAME]...
//               [--mode home|standard|hacker] [--psu VERSION] [--tool NAME=EXIT[:STDOUT]]...
//               [--sv2-pool standard|extended] (serial, hybrid and am3-bb units)
//
// Every 5 s it prints what the unit and the pool see; on SIGINT/SIGTERM or
// after N seconds the daemon stops through its signal path, and the last
// line tells whether the unit ended safe. Exits 0 only when the run ended
// cleanly and every rail is off.

#include <brovand/entry/entry.hpp>
#include <brovand/entry/main.hpp>
#include <brovand_common/sim/bounded_log.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_e2e/bb_unit.hpp>
#include <brovand_e2e/fpga_side_units.hpp>
#include <brovand_e2e/hybrid_unit.hpp>
#include <brovand_e2e/serial_unit.hpp>
#include <brovand_e2e/sim_unit.hpp>
#include <brovand_e2e/sv2_pool_side.hpp>
#include <brovand_e2e/thermal_coupling.hpp>
#include <brovand_e2e/unit_run.hpp>
#include <brovand_stratum/sim/v1_pool_sim.hpp>

#include <boost/asio/this_coro.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace std::chrono_literals;
using brovand_common::runtime::Task;

// The process ends without destructors (threads of the unit's models may
// still run); memory nothing can reach any more is a leak all the same, so
// the leak check runs first.
[[noreturn]] void end_process(int status) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}

constexpr const char* USAGE =
    "usage: brovand-sim [--unit s19pro|s9|t17] [--fault NAME[=J<n>]]... [--seconds N] [--http-port P] "
    "[--cgminer-port P] [--ambient C] [--root DIR] [--webhook URL] [--cgminer-bind-lan true|false] "
    "[--keep-config true|false] [--grpc-port P] [--bridge-gateway HOST:PORT] [--tool NAME]... [--model NAME] "
    "[--real-program NAME]... [--mode home|standard|hacker] [--psu VERSION] [--tool NAME=EXIT[:STDOUT]]... "
    "[--meter-watts W]\n"
    "faults: psu-off, pic-bootloader=J<n> (s9), chain-lost=J<n>, hashboard-degraded=J<n>, fan-stall, die-temp-fail\n"
    "every unit: pool-gone[=<s>] (the pool away for s seconds, 300 by default, once it took a share)\n"
    "units stock-s9 (faults no-asics, fifo-stuck, pic-bootloader=J<n>) and tap-am2 (faults ctrl-off, ctrl-drift=<s>, "
    "rx-stuck); --trace FILE for them\n"
    "--unit am3-bb (S19j Pro, BeagleBone): faults chains-silent, dspic-silent=<addr>, hot=<C>, gate-refuse, "
    "fan-stall, fan-stall-at-start, tach-unarmed=<fan>, temps-die, psu-lost; "
    "--trace FILE\n"
    "--unit relay (the Stratum relay beside another miner): faults miner-api-down=<s>, share-interval-ms=<ms>; "
    "stock-s9 also takes "
    "pic-watchdog=<s>\n"
    "--unit s19jpro|s19jpro-passthrough (S19j Pro, am2 hybrid): faults fan-stall, die-temp-fail, pic-silent, "
    "chips-silent, no-nonces, rx-stuck, overheat, hot, pic-hb-dead, pwr-on-at-start, temps-die, psu-lost\n"
    "--unit s21-serial|s19jpro-serial (the serial mode): faults chips-silent, temps-die, overheat, psu-lost, lm75=<C>; "
    "temps-missing and warm (s21-serial); dspic-nack (s19jpro-serial); fan-stall, fan-stall-at-start (both); "
    "--trace FILE\n"
    "--sv2-pool standard|extended (units s21-serial, s19jpro-serial, s19jpro, s19jpro-passthrough, am3-bb): a Stratum "
    "V2 pool in the V1 pool's place, the daemon opening that kind of channel\n"
    "--chain bm1362|bm1368 --link PATH [--baud N] [--trace FILE]: a chain and its pool for a daemon in another process\n";

struct ToolAnswer {
    std::string program;
    int exit_code = 0;
    std::string out;
};

// NAME=EXIT[:STDOUT]; nothing when the exit code is not a number 0-255.
std::optional<ToolAnswer> parse_tool_answer(std::string_view value) {
    const std::size_t eq = value.find('=');
    ToolAnswer answer{std::string(value.substr(0, eq)), 0, {}};
    std::string_view rest = value.substr(eq + 1);
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
        answer.out = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
    }
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), answer.exit_code);
    if (ec != std::errc{} || end != rest.data() + rest.size() || answer.exit_code < 0 || answer.exit_code > 255)
        return std::nullopt;
    return answer;
}

struct Args {
    std::string unit = "s19pro";
    std::vector<std::string> faults;
    std::optional<std::uint64_t> seconds;
    std::uint16_t http_port = 8080;
    // The relay unit's API takes any free port unless one is given.
    bool http_port_given = false;
    bool cgminer_port_given = false;
    std::uint16_t cgminer_port = 4028;
    double ambient_c = 25.0;
    // The unit's tree, kept across runs; else BROVAND_ROOT, else a fresh
    // temporary one.
    std::string root;
    // Where alerts go; written into the unit's configuration file only.
    std::string webhook;
    // The cgminer API on every interface rather than loopback only.
    bool cgminer_bind_lan = false;
    // A configuration file already in the unit's tree (what an earlier run
    // saved through the API) is used as it is, as a restarted unit would.
    bool keep_config = false;
    // The gRPC API on 127.0.0.1 at this port; off when not given.
    std::optional<std::uint16_t> grpc_port;
    // The bridge accessory the unit's default route runs through.
    std::string bridge_gateway;
    // Programs named with --tool. Every command the fake runner receives
    // prints "sim: ran <program> <args>" (named or not) and none reaches
    // this machine; a bare name answers as an unnamed one (exit 0, no
    // output) and is kept for the runs that name what they expect.
    std::vector<std::string> tools;
    // [mining] model of the unit's file in place of the unit's own (an
    // exact identity where the unit's would be a guess).
    std::string model;
    // Programs that run for real, linked from this machine into the unit
    // root's /usr/bin and started only there; every other stays fake.
    std::vector<std::string> real_programs;
    // stock-s9 and tap-am2: the unit's register writes, appended at the end.
    std::string trace;
    // [mode] active of the unit's file.
    std::string mode;
    // The version text the supply reports (the simulated supply's own when
    // empty).
    std::string psu_version;
    // An INA226 meter on the supply bus reading this many watts (Zynq units).
    std::optional<double> meter_watts;
    // Answers of `--tool NAME=EXIT[:STDOUT]`: every run of NAME exits so and
    // prints that.
    std::vector<ToolAnswer> tool_answers;
    // --chain: the chain family served at `link` for a daemon in another
    // process, at `baud`.
    std::string chain;
    std::string link;
    std::uint32_t baud = 115200;
    // Serial, hybrid and am3-bb units: a Stratum V2 pool in place of the V1
    // one, and the kind of channel the daemon opens on it ("standard" or
    // "extended").
    std::string sv2_pool;
};

template <class T>
bool parse_number(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

std::optional<Args> parse_args(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string_view value = argv[++i];
        if (flag == "--unit") {
            args.unit = value;
        } else if (flag == "--fault") {
            args.faults.emplace_back(value);
        } else if (flag == "--seconds") {
            std::uint64_t n = 0;
            if (!parse_number(value, n)) return std::nullopt;
            args.seconds = n;
        } else if (flag == "--http-port") {
            if (!parse_number(value, args.http_port)) return std::nullopt;
            args.http_port_given = true;
        } else if (flag == "--cgminer-port") {
            if (!parse_number(value, args.cgminer_port)) return std::nullopt;
            args.cgminer_port_given = true;
        } else if (flag == "--grpc-port") {
            std::uint16_t port = 0;
            if (!parse_number(value, port)) return std::nullopt;
            args.grpc_port = port;
        } else if (flag == "--root") {
            if (value.empty() || value.front() != '/') return std::nullopt;
            args.root = value;
        } else if (flag == "--webhook") {
            if (value.empty() || value.find_first_of("\"\\\n") != std::string_view::npos) return std::nullopt;
            args.webhook = value;
        } else if (flag == "--cgminer-bind-lan") {
            if (value != "true" && value != "false") return std::nullopt;
            args.cgminer_bind_lan = value == "true";
        } else if (flag == "--keep-config") {
            if (value != "true" && value != "false") return std::nullopt;
            args.keep_config = value == "true";
        } else if (flag == "--bridge-gateway") {
            if (value.empty() || value.find_first_of("\"\\\n\r\t /") != std::string_view::npos) return std::nullopt;
            args.bridge_gateway = value;
        } else if (flag == "--tool") {
            const std::string_view name = value.substr(0, value.find('='));
            if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
            if (name.size() != value.size()) {
                std::optional<ToolAnswer> answer = parse_tool_answer(value);
                if (!answer) return std::nullopt;
                args.tool_answers.push_back(std::move(*answer));
            }
            args.tools.emplace_back(name);
        } else if (flag == "--mode") {
            if (value != "home" && value != "standard" && value != "hacker") return std::nullopt;
            args.mode = value;
        } else if (flag == "--psu") {
            if (value.empty() || value.size() > 24 || value.find_first_of("\n\r") != std::string_view::npos)
                return std::nullopt;
            args.psu_version = value;
        } else if (flag == "--model") {
            if (value.empty() || value.find_first_of("\"\\\n\r") != std::string_view::npos) return std::nullopt;
            args.model = value;
        } else if (flag == "--real-program") {
            if (value.empty() || value.find('/') != std::string_view::npos || value == "." || value == "..")
                return std::nullopt;
            args.real_programs.emplace_back(value);
        } else if (flag == "--trace") {
            if (value.empty()) return std::nullopt;
            args.trace = value;
        } else if (flag == "--chain") {
            if (value.empty()) return std::nullopt;
            args.chain = value;
        } else if (flag == "--link") {
            if (value.empty() || value.front() != '/') return std::nullopt;
            args.link = value;
        } else if (flag == "--sv2-pool") {
            if (value != "standard" && value != "extended") return std::nullopt;
            args.sv2_pool = value;
        } else if (flag == "--baud") {
            if (!parse_number(value, args.baud) || args.baud < 9600 || args.baud > 12500000) return std::nullopt;
        } else if (flag == "--meter-watts") {
            // Within what the meter's shunt can read.
            double watts = 0.0;
            if (!parse_number(value, watts) || !(watts >= 1.0 && watts <= 4000.0)) return std::nullopt;
            args.meter_watts = watts;
        } else if (flag == "--ambient") {
            // A room the boards can still be cooled in, or at least measured.
            if (!parse_number(value, args.ambient_c) || !(args.ambient_c >= -40.0 && args.ambient_c <= 100.0))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return args;
}

// The fake runner, every command it receives announced on stdout as it
// runs, so a test sees what the daemon would have started and when. Runs of
// a program given an answer exit and print as told; every other exits 0
// with no output.
class AnnouncingRunner final : public brovand_common::process::CommandRunner {
public:
    explicit AnnouncingRunner(std::vector<ToolAnswer> answers) : m_answers(std::move(answers)) {}
    brovand_common::process::RunResult run(const brovand_common::process::Command& command) override {
        announce(command);
        for (const ToolAnswer& a : m_answers) {
            if (a.program == command.program) return brovand_common::process::Output{{a.exit_code, std::nullopt}, a.out, ""};
        }
        return m_fake.run(command);
    }
    brovand_common::process::SpawnResult spawn_detached(const brovand_common::process::Command& command) override {
        announce(command);
        return m_fake.spawn_detached(command);
    }
    brovand_common::process::PipedResult spawn_piped(const brovand_common::process::Command& command) override {
        announce(command);
        return m_fake.spawn_piped(command);
    }

private:
    static void announce(const brovand_common::process::Command& command) {
        std::string line = "sim: ran " + command.program;
        for (const std::string& a : command.args) line += " " + a;
        fmt::print("{}\n", line);
        std::fflush(stdout);
    }
    std::vector<ToolAnswer> m_answers;
    brovand_common::sim::FakeCommandRunner m_fake;
};

// Hashes behind the nonces the chips found (each is worth 2^zero_bits), per
// second of the run, in GH/s.
double hashrate_ghs(const brovand_e2e::SimUnit& unit, std::chrono::steady_clock::duration elapsed) {
    const double secs = std::chrono::duration<double>(elapsed).count();
    if (secs <= 0.0) return 0.0;
    const double hashes = static_cast<double>(unit.nonces_found()) *
                          static_cast<double>(std::uint64_t{1} << unit.config().zero_bits);
    return hashes / secs / 1e9;
}

// The status line every 5 s; after `seconds` the process sends itself
// SIGTERM, so the stop goes the same way as an operator's.
Task<void> report(brovand_e2e::SimUnit* unit, const brovand_e2e::ThermalCoupling* thermal,
                  const brovand_e2e::PoolSide* pool, std::shared_ptr<brovand_common::clock::Clock> clock,
                  std::optional<std::uint64_t> seconds) {
    const auto start = std::chrono::steady_clock::now();
    bool stop_sent = false;
    for (;;) {
        co_await clock->sleep(1s);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        if (whole > 0 && whole % 5 == 0) {
            const std::size_t submits = pool->submits.load();
            const std::size_t valid = pool->valid.load();
            fmt::print("sim: hashrate_ghs={:.6f} accepted={} rejected={} pool_accepted={} max_temp_c={:.1f} "
                       "fan_pwm={}\n",
                       hashrate_ghs(*unit, elapsed), valid, submits - valid, submits, thermal->max_board_c(),
                       unit->fan_pwm());
            std::fflush(stdout);
        }
        if (seconds && !stop_sent && static_cast<std::uint64_t>(whole) >= *seconds) {
            stop_sent = true;
            ::kill(::getpid(), SIGTERM);
        }
    }
}

// The demo's pool. As the harness's pool it judges every share by its real
// SHA-256d, at a share difficulty far below the chips' own; unlike it, once a
// job has given its share the same block comes again under a new job id (a
// clean job, so the unit builds fresh work from it), at most one job per
// status line. The chips' genuine nonce then turns into a new share each
// time rather than a duplicate the unit drops, so the shares keep flowing.
Task<void> serve_demo_pool(brovand_stratum::sim::V1PoolSim* pool, std::shared_ptr<brovand_common::clock::Clock> clock,
                           brovand_e2e::PoolSide* side) {
    constexpr auto JOB_EVERY = 5s;
    std::uint64_t jobs = 0;
    auto next_job = [&jobs] {
        brovand_stratum::sim::SimJob job = brovand_stratum::sim::SimJob::block_100000();
        job.job_id = fmt::format("{}-{}", job.job_id, ++jobs);
        return job;
    };
    for (;;) {
        std::unique_ptr<brovand_stratum::sim::V1PoolConn> conn = co_await pool->accept();
        if (!conn) continue;
        side->connected.store(true);
        (void)co_await conn->serve_handshake();
        (void)co_await conn->set_difficulty(1.0 / 16777216.0);
        if (!co_await conn->notify(next_job())) continue;
        brovand_common::clock::Instant sent = clock->now();
        for (;;) {
            std::optional<brovand_stratum::sim::SubmitRecord> record = co_await conn->serve_submit();
            if (!record) break;
            side->submits.fetch_add(1);
            if (!record->valid) continue;
            side->valid.fetch_add(1);
            if (const auto since = clock->now() - sent; since < JOB_EVERY) co_await clock->sleep(JOB_EVERY - since);
            if (!co_await conn->notify(next_job())) break;
            sent = clock->now();
        }
    }
}

// The unit's programs as the runner below answers them, except the route
// query, whose default route runs through the bridge accessory.
class BridgeRouteRunner final : public brovand_common::process::CommandRunner {
public:
    BridgeRouteRunner(std::string gateway, std::shared_ptr<brovand_common::process::CommandRunner> inner)
        : m_route("default via " + gateway + " dev eth0\n"), m_inner(std::move(inner)) {}

    brovand_common::process::RunResult run(const brovand_common::process::Command& command) override {
        if (command.program == "ip" && command.args == std::vector<std::string>{"-4", "route", "show", "default"}) {
            return brovand_common::process::Output{{0, std::nullopt}, m_route, ""};
        }
        return m_inner->run(command);
    }
    brovand_common::process::SpawnResult spawn_detached(const brovand_common::process::Command& command) override {
        return m_inner->spawn_detached(command);
    }
    brovand_common::process::PipedResult spawn_piped(const brovand_common::process::Command& command) override {
        return m_inner->spawn_piped(command);
    }

private:
    std::string m_route;
    std::shared_ptr<brovand_common::process::CommandRunner> m_inner;
};

// The named programs for real, through the runner confined to the unit's
// root (so only what was linked into its bin directories can start); every
// other command goes to the inner runner.
class RealProgramRunner final : public brovand_common::process::CommandRunner {
public:
    RealProgramRunner(const brovand_common::fs::Root& root, std::vector<std::string> programs,
                      std::shared_ptr<brovand_common::process::CommandRunner> inner)
        : m_real(root), m_programs(std::move(programs)), m_inner(std::move(inner)) {}

    brovand_common::process::RunResult run(const brovand_common::process::Command& command) override {
        return real(command) ? m_real.run(command) : m_inner->run(command);
    }
    brovand_common::process::SpawnResult spawn_detached(const brovand_common::process::Command& command) override {
        return real(command) ? m_real.spawn_detached(command) : m_inner->spawn_detached(command);
    }
    brovand_common::process::PipedResult spawn_piped(const brovand_common::process::Command& command) override {
        return real(command) ? m_real.spawn_piped(command) : m_inner->spawn_piped(command);
    }

private:
    [[nodiscard]] bool real(const brovand_common::process::Command& command) const {
        return std::find(m_programs.begin(), m_programs.end(), command.program) != m_programs.end();
    }
    brovand_common::process::RealCommandRunner m_real;
    std::vector<std::string> m_programs;
    std::shared_ptr<brovand_common::process::CommandRunner> m_inner;
};

// Where a run notes the pool simulator's address. The simulator listens on a
// new port each run, so a kept configuration takes the new address wherever
// it still names the last run's; pools an operator added stay as they are.
constexpr std::string_view LAST_POOL_URL = "/data/brovand-sim-pool-url";

void keep_pool_address(const brovand_common::sim::TempRoot& root, const std::string& url) {
    if (!root.exists(LAST_POOL_URL)) return;
    const std::string last = root.read(LAST_POOL_URL);
    if (last.empty() || last == url) return;
    std::string config = root.read("/data/brovand.toml");
    for (std::size_t at = config.find(last); at != std::string::npos; at = config.find(last, at + 1)) {
        // Another port that starts with the same digits is another pool.
        const std::size_t end = at + last.size();
        if (end < config.size() && std::isdigit(static_cast<unsigned char>(config[end])) != 0) continue;
        config.replace(at, last.size(), url);
    }
    root.write("/data/brovand.toml", config);
}

// Links each program from this machine's /usr/bin or /bin into the unit
// root's /usr/bin; false (with the reason printed) when one is not found.
bool link_real_programs(const brovand_e2e::SimUnit& unit, const std::vector<std::string>& programs) {
    for (const std::string& name : programs) {
        std::optional<std::string> host;
        for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
            if (::access((std::string(dir) + name).c_str(), X_OK) == 0) {
                host = std::string(dir) + name;
                break;
            }
        }
        if (!host) {
            fmt::print(stderr, "brovand-sim: --real-program {}: not found on this machine\n", name);
            return false;
        }
        const std::filesystem::path link = unit.tmp().path("/usr/bin/" + name);
        std::error_code ec;
        std::filesystem::create_directories(link.parent_path(), ec);
        std::filesystem::remove(link, ec);
        std::filesystem::create_symlink(*host, link, ec);
        if (ec) {
            fmt::print(stderr, "brovand-sim: --real-program {}: {}\n", name, ec.message());
            return false;
        }
    }
    return true;
}

Task<brovand::main::MainOutcome> drive(brovand::main::MainSeams seams, brovand_e2e::SimUnit* unit,
                                       brovand_e2e::ThermalCoupling* thermal, brovand_stratum::sim::V1PoolSim* pool,
                                       brovand_e2e::PoolSide* side, std::optional<std::uint64_t> seconds) {
    brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
    std::shared_ptr<brovand_common::clock::Clock> clock = seams.clock;
    brovand_common::sync::CancellationToken thermal_stop;
    scope.spawn(thermal->run(clock, thermal_stop));
    scope.spawn(serve_demo_pool(pool, clock, side));
    scope.spawn(report(unit, thermal, side, clock, seconds));
    auto handle = scope.spawn(brovand::main::async_main({}, std::move(seams)));
    auto joined = co_await handle.join();
    thermal_stop.cancel();
    if (!joined) co_return brovand_common::fail("async main did not end normally");
    co_return std::move(*joined);
}

// ---- --unit am3-bb: the BeagleBone mode on a simulated S19j Pro ----------------

// The status line every 5 s (what the pool judged, what the chips found,
// what the boards show), and SIGTERM after `seconds`.
Task<void> report_bb(const brovand_e2e::BeagleBoneUnit* unit, const brovand_e2e::PoolSide* pool, bool sv2,
                     std::shared_ptr<brovand_common::clock::Clock> clock, std::optional<std::uint64_t> seconds) {
    const auto start = std::chrono::steady_clock::now();
    bool stop_sent = false;
    for (;;) {
        co_await clock->sleep(1s);
        const auto whole =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        if (whole > 0 && whole % 5 == 0) {
            const auto s = unit->safe_state();
            fmt::print("sim: {} nonces={} rails_on={}/{} board_enable={} fan_duty={}\n",
                       brovand_e2e::share_counts(*pool, sv2), unit->nonces_found(), s.controllers - s.rails_off,
                       s.controllers, s.board_enable_on ? "on" : "off", s.fan_duty_ns);
            std::fflush(stdout);
        }
        if (seconds && !stop_sent && static_cast<std::uint64_t>(whole) >= *seconds) {
            stop_sent = true;
            ::kill(::getpid(), SIGTERM);
        }
    }
}

// Serves the Stratum V2 pool when there is one, else the V1 pool.
Task<brovand::main::MainOutcome> drive_bb(brovand::main::MainSeams seams, const brovand_e2e::BeagleBoneUnit* unit,
                                          brovand_stratum::sim::V1PoolSim* pool, brovand_stratum::sim::Sv2PoolSim* sv2,
                                          brovand_e2e::PoolSide* side, std::optional<std::uint64_t> seconds,
                                          std::optional<std::chrono::seconds> sv2_gone_for) {
    brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
    std::shared_ptr<brovand_common::clock::Clock> clock = seams.clock;
    if (sv2 != nullptr) {
        scope.spawn(brovand_e2e::serve_sv2_pool(sv2, side, sv2_gone_for));
    } else {
        scope.spawn(serve_demo_pool(pool, clock, side));
    }
    scope.spawn(report_bb(unit, side, sv2 != nullptr, clock, seconds));
    auto handle = scope.spawn(brovand::main::async_main({"--am3-bb-mining"}, std::move(seams)));
    auto joined = co_await handle.join();
    if (!joined) co_return brovand_common::fail("async main did not end normally");
    co_return std::move(*joined);
}

int run_am3_bb(const Args& args) {
    brovand_e2e::BbUnitConfig config;
    bool strict = false;
    const brovand_e2e::PoolFaults pool_faults = brovand_e2e::take_pool_faults(args.faults);
    if (pool_faults.refused) {
        fmt::print(stderr, "brovand-sim: {}\n", *pool_faults.refused);
        return 2;
    }
    for (const std::string& fault : pool_faults.rest) {
        if (!brovand_e2e::apply_bb_fault(config, fault)) {
            fmt::print(stderr, "brovand-sim: unknown am3-bb fault '{}'\n", fault);
            return 2;
        }
        strict = strict || fault == "gate-refuse";
    }
    // Before any thread starts: the unknown SKU is refused only under the
    // strict switch.
    if (strict) ::setenv("BROVA_AM2_STRICT_SKU_REFUSE", "1", 1);
    config.root_dir = args.root;
    if (config.root_dir.empty()) {
        if (const char* env_root = std::getenv("BROVAND_ROOT"); env_root != nullptr && *env_root == '/') {
            config.root_dir = env_root;
        }
    }
    config.trace = args.trace;
    brovand_e2e::BeagleBoneUnit unit(config, brovand_hal::real_hw_clock());
    auto runtime = brovand_common::runtime::Runtime::create();
    if (!runtime) {
        fmt::print(stderr, "brovand-sim: {}\n", runtime.error().display_chain());
        return 1;
    }
    auto seams = brovand::main::process_seams((*runtime)->executor());
    auto pool = brovand_stratum::sim::V1PoolSim::start((*runtime)->executor());
    if (!seams || !pool) {
        fmt::print(stderr, "brovand-sim: the run could not be set up\n");
        return 1;
    }
    brovand_e2e::arm_pool_faults(**pool, pool_faults);
    // The V2 pool's delays run on the daemon's clock, which must outlive it.
    const std::shared_ptr<brovand_common::clock::Clock> pool_clock = seams->clock;
    std::optional<brovand_e2e::SimSv2Pool> sv2_side =
        brovand_e2e::start_sim_sv2_pool((*runtime)->executor(), *pool_clock, args.sv2_pool);
    if (!sv2_side) return 1;
    const std::unique_ptr<brovand_stratum::sim::Sv2PoolSim> sv2 = std::move(sv2_side->pool);
    std::string text = "[mining]\nenabled = true\nvoltage_mv = 14000\n";
    text += "[pool]\nurl = \"" + (*pool)->url() + "\"\nworker = \"sim.worker\"\n" + sv2_side->pool_lines;
    text += "[api]\nhttp_bind = \"127.0.0.1\"\nhttp_port = " + std::to_string(args.http_port) +
            "\ncgminer_port = " + std::to_string(args.cgminer_port) + "\n";
    text += "[thermal]\ntarget_temp_c = 55\nhot_temp_c = 65\ndangerous_temp_c = 75\nfan_min_pwm = 40\n"
            "fan_max_pwm = 100\npid_interval_s = 5.0\n";
    if (!args.webhook.empty()) text += brovand_e2e::webhook_config(args.webhook);
    if (args.grpc_port) text += brovand_e2e::grpc_config(*args.grpc_port);
    unit.tmp().write("/data/brovand.toml", text);
    fmt::print("sim: root {}\n", unit.tmp().path("/").string());
    fmt::print("sim: unit am3-bb, pool {}, API http://127.0.0.1:{}\n", sv2 ? sv2->url() : (*pool)->url(),
               args.http_port);
    std::fflush(stdout);
    seams->runner = std::make_shared<AnnouncingRunner>(args.tool_answers);
    seams->root = unit.tmp().root();
    seams->hw = unit.env();
    unit.start_pumping();
    brovand_e2e::PoolSide side;
    const auto ended = (*runtime)->block_on(
        drive_bb(std::move(*seams), &unit, pool->get(), sv2.get(), &side, args.seconds, pool_faults.gone_for));
    const bool quiesced = brovand_e2e::finish_sim_runtime(*runtime);
    const bool clean = ended && *ended && **ended == 0 && quiesced;
    if (ended && !*ended) fmt::print(stderr, "Error: {}\n", ended->error().display_chain());
    if (!args.trace.empty() && !unit.write_trace(args.trace)) {
        fmt::print(stderr, "brovand-sim: --trace {}: not written\n", args.trace);
    }
    const auto s = unit.safe_state();
    fmt::print("sim: pool shares {}\n", brovand_e2e::share_counts(side, sv2 != nullptr));
    fmt::print("{}\n", unit.safe_line());
    std::fflush(stdout);
    std::fflush(stderr);
    const bool safe = s.safe();
    // The pumping thread writes the fans' tach files: it ends before the
    // root goes, or it writes them back.
    unit.stop_pumping();
    std::error_code ec;
    if (config.root_dir.empty()) std::filesystem::remove_all(unit.tmp().path("/"), ec);
    end_process(clean && safe ? 0 : 1);
}

// The units whose runs can put a Stratum V2 pool in the V1 pool's place.
bool serves_sv2_pool(std::string_view unit) {
    return brovand_e2e::is_serial_unit(unit) || brovand_e2e::is_hybrid_unit(unit) || unit == "am3-bb";
}

}  // namespace

constexpr std::size_t UNTRACED_LOG_CAPACITY = 256;

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // The simulated devices of a unit that may mine for hours keep only
    // their newest records.
    brovand_common::sim::long_running_unit().store(true);
    const std::optional<Args> args = parse_args(argc, argv);
    if (!args) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // Without a trace to write, a few hundred records each is plenty, and
    // logs that a device adds to a few times a minute then fill (and stop
    // growing) within minutes; a trace keeps the bring-up's records.
    if (args->trace.empty()) brovand_common::sim::long_run_capacity().store(UNTRACED_LOG_CAPACITY);
    const bool chain_run = !args->chain.empty() || !args->link.empty();
    if (!args->sv2_pool.empty() && (chain_run || !serves_sv2_pool(args->unit))) {
        fmt::print(stderr, "brovand-sim: --sv2-pool is served by the serial units (s21-serial, s19jpro-serial), the "
                           "hybrid units (s19jpro, s19jpro-passthrough) and am3-bb only, not by {}\n",
                   chain_run ? "--chain" : "unit '" + args->unit + "'");
        return 2;
    }
    if (args->unit == "am3-bb") return run_am3_bb(*args);

    // A chain and its pool for a daemon in another process.
    if (chain_run) {
        if (args->chain.empty() || args->link.empty()) {
            std::fputs("brovand-sim: --chain and --link go together\n", stderr);
            return 2;
        }
        return brovand_e2e::run_chain_sim(args->chain, args->link, args->baud, args->seconds, args->trace);
    }
    // The serial mode's units.
    if (brovand_e2e::is_serial_unit(args->unit)) {
        std::string serial_root = args->root;
        if (const char* env_root = std::getenv("BROVAND_ROOT"); serial_root.empty() && env_root != nullptr && *env_root == '/')
            serial_root = env_root;
        return brovand_e2e::run_serial_sim(args->unit, args->faults, args->seconds, serial_root, args->http_port,
                                           args->cgminer_port, args->trace, args->webhook, args->grpc_port,
                                           args->sv2_pool);
    }

    // The am2 S19j Pro units of the hybrid mode, native or passthrough.
    if (brovand_e2e::is_hybrid_unit(args->unit)) {
        std::string hybrid_root = args->root;
        if (const char* env_root = std::getenv("BROVAND_ROOT"); hybrid_root.empty() && env_root != nullptr && *env_root == '/')
            hybrid_root = env_root;
        return brovand_e2e::run_hybrid_sim(args->unit, args->faults, args->seconds, hybrid_root, args->http_port,
                                           args->cgminer_port, args->webhook, args->grpc_port, args->sv2_pool);
    }

    // Units whose boards another firmware's miner brought up: the stock FPGA
    // and tap modes over their own simulated devices.
    if (brovand_e2e::is_fpga_side_unit(args->unit)) {
        std::string fpga_root = args->root;
        if (const char* env_root = std::getenv("BROVAND_ROOT"); fpga_root.empty() && env_root != nullptr) fpga_root = env_root;
        return brovand_e2e::run_fpga_side_sim(args->unit, args->faults, args->seconds, fpga_root, args->trace,
                                              args->http_port_given ? args->http_port : std::uint16_t{0},
                                              args->cgminer_port_given ? args->cgminer_port : std::uint16_t{0},
                                              args->grpc_port);
    }
    if (!args->trace.empty()) {
        std::fputs("brovand-sim: --trace is served by the stock-s9, tap-am2, serial and am3-bb units and --chain\n", stderr);
        return 2;
    }
    std::optional<brovand_e2e::SimUnitConfig> config = brovand_e2e::zynq_unit(args->unit);
    if (!config) {
        fmt::print(stderr, "brovand-sim: unknown unit '{}' (s19pro, s9, t17)\n", args->unit);
        return 2;
    }
    // The chips return work at the rate their silicon model gives.
    config->modelled_rate = true;
    const brovand_e2e::PoolFaults pool_faults = brovand_e2e::take_pool_faults(args->faults);
    if (pool_faults.refused) {
        fmt::print(stderr, "brovand-sim: {}\n", *pool_faults.refused);
        return 2;
    }
    std::vector<std::string> thermal_faults;
    for (const std::string& fault : pool_faults.rest) {
        if (brovand_e2e::is_thermal_fault(fault)) {
            thermal_faults.push_back(fault);
            continue;
        }
        if (brovand_common::Status applied = brovand_e2e::apply_fault(*config, fault); !applied) {
            fmt::print(stderr, "brovand-sim: {}\n", applied.error().display_chain());
            return 2;
        }
    }
    config->virtual_time = false;
    // A supply on the unit's bus reporting that version (an S9 has none of
    // its own).
    if (!args->psu_version.empty()) {
        config->apw = true;
        config->apw_version = args->psu_version;
    }
    std::string root = args->root;
    if (root.empty()) {
        if (const char* env_root = std::getenv("BROVAND_ROOT"); env_root != nullptr && *env_root != '\0') {
            if (*env_root != '/') {
                fmt::print(stderr, "brovand-sim: BROVAND_ROOT must be an absolute path, got {}\n", env_root);
                return 2;
            }
            root = env_root;
        }
    }
    config->root_dir = root;
    config->meter_watts = args->meter_watts;
    brovand_e2e::SimUnit unit(*config);
    brovand_e2e::ThermalCoupling thermal(unit, args->ambient_c);
    for (const std::string& fault : thermal_faults) (void)brovand_e2e::apply_thermal_fault(thermal, fault);

    auto runtime = brovand_common::runtime::Runtime::create();
    if (!runtime) {
        fmt::print(stderr, "brovand-sim: {}\n", runtime.error().display_chain());
        return 1;
    }
    auto seams = brovand::main::process_seams((*runtime)->executor());
    if (!seams) {
        fmt::print(stderr, "brovand-sim: {}\n", seams.error().display_chain());
        return 1;
    }
    auto pool = brovand_stratum::sim::V1PoolSim::start((*runtime)->executor());
    if (!pool) {
        fmt::print(stderr, "brovand-sim: pool simulator: {}\n", pool.error());
        return 1;
    }
    brovand_e2e::arm_pool_faults(**pool, pool_faults);

    brovand_e2e::UnitRunOptions options;
    options.http_port = args->http_port;
    options.cgminer_port = args->cgminer_port;
    options.model = unit.config().model;
    if (!args->model.empty()) options.model = args->model;
    options.voltage_mv = unit.config().voltage_mv;
    // Keys before the first table header land in the [api] section.
    options.extra_config = args->cgminer_bind_lan ? "cgminer_bind_lan = true\n" : "";
    options.extra_config += brovand_e2e::THERMAL_UNIT_CONFIG;
    if (!args->webhook.empty()) options.extra_config += brovand_e2e::webhook_config(args->webhook);
    if (args->grpc_port) options.extra_config += brovand_e2e::grpc_config(*args->grpc_port);
    // A bridge accessory at that address with quick heartbeats and polls; the
    // unit key comes from BROVA_BRIDGE_UNIT_SECRET.
    if (!args->bridge_gateway.empty())
        options.extra_config += "[bridge]\nenabled = true\ngateway_override = \"" + args->bridge_gateway +
                                "\"\nheartbeat_interval_s = 5\ntelemetry_poll_heating_s = 2\n"
                                "telemetry_poll_idle_s = 2\n";
    if (!args->mode.empty()) options.extra_config += "[mode]\nactive = \"" + args->mode + "\"\n";
    if (args->meter_watts) options.extra_config += brovand_e2e::WALL_METER_CONFIG;
    if (!args->keep_config || !unit.tmp().exists("/data/brovand.toml")) {
        unit.tmp().write("/data/brovand.toml", brovand_e2e::unit_config(options, (*pool)->url()));
    } else {
        keep_pool_address(unit.tmp(), (*pool)->url());
    }
    unit.tmp().write(LAST_POOL_URL, (*pool)->url());
    std::string shown_root = unit.tmp().path("/").string();
    while (shown_root.size() > 1 && shown_root.back() == '/') shown_root.pop_back();
    fmt::print("sim: root {}\n", shown_root);
    fmt::print("sim: pool {}, API http://127.0.0.1:{} (cgminer {})\n", (*pool)->url(), args->http_port,
               args->cgminer_port);
    std::fflush(stdout);

    // Nothing the run would start reaches this machine's programs.
    std::shared_ptr<brovand_common::process::CommandRunner> runner = std::make_shared<AnnouncingRunner>(args->tool_answers);
    if (!args->bridge_gateway.empty()) runner = std::make_shared<BridgeRouteRunner>(args->bridge_gateway, runner);
    if (!args->real_programs.empty()) {
        if (!link_real_programs(unit, args->real_programs)) return 2;
        runner = std::make_shared<RealProgramRunner>(unit.tmp().root(), args->real_programs, runner);
    }
    seams->runner = std::move(runner);
    seams->root = unit.tmp().root();
    seams->hw = unit.env();
    seams->board = unit.board();

    brovand_e2e::PoolSide side;
    const auto ended = (*runtime)->block_on(drive(std::move(*seams), &unit, &thermal, pool->get(), &side, args->seconds));
    const bool quiesced = brovand_e2e::finish_sim_runtime(*runtime);
    bool succeeded = false;
    if (!ended) {
        fmt::print(stderr, "brovand-sim: the run ended abnormally\n");
    } else if (!*ended) {
        fmt::print(stderr, "Error: {}\n", ended->error().display_chain());
    } else {
        succeeded = **ended == 0;
    }

    const std::size_t rails_off = unit.controllers() - unit.rails_on();
    fmt::print("sim: safe rails_off={}/{} fan_pwm={} watchdog={} psu_watchdog={}\n", rails_off, unit.controllers(),
               unit.fan_pwm(), unit.watchdog_state(), unit.psu_watchdog_state());
    std::fflush(stdout);
    std::fflush(stderr);
    const int status = succeeded && rails_off == unit.controllers() && quiesced ? 0 : 1;
    // The process ends without destructors: the unit's temporary root (not
    // one the operator named) is removed here.
    std::error_code ec;
    if (root.empty()) std::filesystem::remove_all(unit.tmp().path("/"), ec);
    end_process(status);
}
