#include <brovand/entry/cli.hpp>
#include <brovand/oneshots/fan_oneshots.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace brovand::main {

namespace {

// Flags whose next argument is their value, skipped unexamined by the strict
// check (so a value that looks like a flag is not refused).
constexpr std::array<std::string_view, 6> FLAGS_WITH_VALUE = {
    "--config", "--set-fan", "--hold-fan", "--dwell-ms", "--fan-sweep", "--verify-bundle",
};

constexpr std::array<std::string_view, 13> FLAGS_WITHOUT_VALUE = {
    "-h",           "-V",           "--help",          "--version",   "--get-fan",     "--allow-loud", "--safe-off",
    "--s19j-hybrid", "--serial-mining", "--am3-bb-mining", "--tap-mode", "--stratum-proxy", "--stock-fpga",
};

struct OneShotFlag {
    std::string_view flag;
    OneShotKind kind;
};

// The order here is the precedence between one-shots.
constexpr std::array<OneShotFlag, 6> ONE_SHOT_FLAGS = {{
    {"--set-fan", OneShotKind::SetFan},
    {"--hold-fan", OneShotKind::HoldFan},
    {"--get-fan", OneShotKind::GetFan},
    {"--fan-sweep", OneShotKind::FanSweep},
    {"--safe-off", OneShotKind::SafeOff},
    {"--verify-bundle", OneShotKind::VerifyBundle},
}};

template <std::size_t N>
bool is_one_of(std::string_view arg, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), arg) != set.end();
}

bool has(const std::vector<std::string>& args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

// The argument after the first occurrence of `flag`, when both exist.
std::optional<std::string> value_after(const std::vector<std::string>& args, std::string_view flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
    return *std::next(it);
}

// `["--bogus", "-x"]`: each quoted, quote and backslash escaped.
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += ']';
    return out;
}

std::vector<std::string> unrecognised_flags(const std::vector<std::string>& args) {
    std::vector<std::string> bad;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (is_one_of(arg, FLAGS_WITH_VALUE)) {
            ++i;
        } else if (is_one_of(arg, FLAGS_WITHOUT_VALUE)) {
            continue;
        } else if (arg.size() > 1 && arg.front() == '-') {
            bad.push_back(arg);
        }
    }
    return bad;
}

}  // namespace

std::string help_text() {
    return fmt::format(
        "brovand 0.9.0 \u2014 BROVA_OS \u00b7 open firmware for Bitcoin ASIC miners \u00b7 https://brovaos.example\n"
        "\n"
        "USAGE:\n"
        "  brovand [FLAGS]      (no flag = auto-detect platform, start the mining daemon)\n"
        "\n"
        "READ-ONLY / SAFETY ONE-SHOTS (no daemon, no mining, exit immediately):\n"
        "  --help, -h            print this help and exit\n"
        "  --version, -V         print the version and exit\n"
        "  --get-fan             read-only fan PWM/RPM snapshot (key=value), exit\n"
        "  --set-fan <0-100>     command fan PWM once (clamped to {0} unless --allow-loud), exit\n"
        "  --hold-fan <0-100>    PERSISTENT fan custodian: park PWM + re-assert every ~5s until\n"
        "                        SIGTERM (clamped to {0} unless --allow-loud). Required on AM2:\n"
        "                        the board reverts fans to full speed if nothing keeps commanding them.\n"
        "  --fan-sweep <list>    diagnostic fan-PWM sweep (e.g. 0,5,10,15,20,25,30); [--dwell-ms N]\n"
        "  --allow-loud          permit --set-fan/--fan-sweep above the {0} home cap (explicit override)\n"
        "\n"
        "BRING-UP MODES (start a daemon):\n"
        "  (default)             auto-detect; am2/XIL auto-routes to --s19j-hybrid\n"
        "  --s19j-hybrid         am2 Zynq S19/S19j Pro hybrid bring-up\n"
        "  --serial-mining       Amlogic / serial BM1362 path\n"
        "  --am3-bb-mining       AM335x BeagleBone S19j Pro path\n"
        "  --tap-mode            FPGA work-dispatch only (bosminer owns HW)\n"
        "  --stratum-proxy       Stratum V1 byte-relay only (zero HW access)\n"
        "  --stock-fpga          stock-Bitmain FPGA bitstream mode\n"
        "\n"
        "Docs + recovery: https://docs.brovaos.example  |  config: /data/brovand.toml\n",
        static_cast<unsigned>(PWM_SAFETY_MAX));
}

std::uint64_t sweep_dwell_ms(const std::vector<std::string>& args) {
    const std::optional<std::string> word = value_after(args, "--dwell-ms");
    return sweep_dwell_ms(word ? std::optional<std::string_view>(*word) : std::nullopt);
}

Command parse_command_line(const std::vector<std::string>& args) {
    if (has(args, "-h") || has(args, "--help")) {
        return EarlyExit{.stdout_text = help_text() + "\n", .stderr_text = {}, .status = exit_status::SUCCESS};
    }
    if (has(args, "-V") || has(args, "--version")) {
        return EarlyExit{.stdout_text = std::string(VERSION_TEXT) + "\n", .stderr_text = {},
                         .status = exit_status::SUCCESS};
    }

    if (const std::vector<std::string> bad = unrecognised_flags(args); !bad.empty()) {
        std::string err = "brovand: ERROR: unrecognized flag(s) " + quoted_list(bad) +
                          ". Refusing to start to prevent silent daemonization on a typo'd flag (Wave C "
                          "strict-reject; G-T8-1 closed in Wave B). The canonical flag list:\n\n" +
                          help_text() + "\n";
        return EarlyExit{.stdout_text = {}, .stderr_text = std::move(err), .status = exit_status::USAGE};
    }

    const bool allow_loud = has(args, "--allow-loud");
    for (const OneShotFlag& one : ONE_SHOT_FLAGS) {
        if (!has(args, one.flag)) continue;
        OneShot shot{.kind = one.kind, .value = value_after(args, one.flag), .allow_loud = allow_loud,
                     .dwell_ms = DEFAULT_SWEEP_DWELL_MS};
        if (one.kind == OneShotKind::FanSweep) shot.dwell_ms = sweep_dwell_ms(args);
        return shot;
    }

    DaemonStart start;
    start.args = args;
    start.modes = ModeFlags{
        .stock_fpga = has(args, "--stock-fpga"),
        .serial_mining = has(args, "--serial-mining"),
        .s19j_hybrid_cli = has(args, "--s19j-hybrid"),
        .tap_mode = has(args, "--tap-mode"),
        .stratum_proxy = has(args, "--stratum-proxy"),
        .am3_bb_cli = has(args, "--am3-bb-mining"),
    };
    start.config_path = value_after(args, "--config");
    return start;
}

std::vector<std::string> collect_args(int argc, const char* const* argv) {
    std::vector<std::string> args;
    if (argv == nullptr) return args;
    args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
    return args;
}

}  // namespace brovand::main
