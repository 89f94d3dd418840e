#pragma once
// The daemon's command line. It is strict: a misspelled flag must never start
// a mining daemon by accident, so any unrecognised flag stops the process
// before anything else happens. The parse is a pure function of the argument
// list; it decides one of three outcomes, in this order: print help or version
// (or refuse a bad flag) and end; run one one-shot command and end with its
// status; or go on to the daemon start-up with the mode flags and the
// configuration path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brovand::main {

inline constexpr std::string_view VERSION_TEXT = "brovand 0.9.0";

// Exit statuses of the process.
namespace exit_status {
inline constexpr int SUCCESS = 0;
// An error returned from async main ("Error: " and its chain on stderr), a
// runtime that cannot be built, a failed one-shot.
inline constexpr int FAILURE = 1;
// An unrecognised flag, or a one-shot's missing or malformed argument.
inline constexpr int USAGE = 2;
// The AM2 recipe guard refuses to start (configuration error, sysexits).
inline constexpr int RECIPE_GUARD = 78;
// Async main or a one-shot panicked; the panic hook has reported it.
inline constexpr int PANIC = 101;
}  // namespace exit_status

// Dwell per "--fan-sweep" step when "--dwell-ms" is absent or unreadable.
inline constexpr std::uint64_t DEFAULT_SWEEP_DWELL_MS = 8000;

// The six mode flags; precedence between them is the dispatcher's business.
struct ModeFlags {
    bool stock_fpga = false;       // --stock-fpga
    bool serial_mining = false;    // --serial-mining
    bool s19j_hybrid_cli = false;  // --s19j-hybrid
    bool tap_mode = false;         // --tap-mode
    bool stratum_proxy = false;    // --stratum-proxy
    bool am3_bb_cli = false;       // --am3-bb-mining

    friend bool operator==(const ModeFlags&, const ModeFlags&) = default;
};

// Listed in the order they are tried: an earlier kind wins over a later one
// whatever their positions on the command line.
enum class OneShotKind : std::uint8_t { SetFan, HoldFan, GetFan, FanSweep, SafeOff, VerifyBundle };

// One one-shot command with what it is handed.
struct OneShot {
    OneShotKind kind = OneShotKind::GetFan;
    // The argument after the first occurrence of the flag, whatever it is
    // (even another flag); absent when the flag is the last argument. Unused
    // by get-fan and safe-off.
    std::optional<std::string> value;
    // "--allow-loud" anywhere on the command line.
    bool allow_loud = false;
    // "--fan-sweep" only: the dwell per step.
    std::uint64_t dwell_ms = DEFAULT_SWEEP_DWELL_MS;

    friend bool operator==(const OneShot&, const OneShot&) = default;
};

// The daemon goes on to start-up and mode dispatch.
struct DaemonStart {
    std::vector<std::string> args;  // argument 0 included
    ModeFlags modes;
    // The word after the first "--config"; absent when there is none or it is
    // the last argument (the default path applies).
    std::optional<std::string> config_path;

    friend bool operator==(const DaemonStart&, const DaemonStart&) = default;
};

// Help, version or a refused flag: the texts to write (whole, line feeds
// included) and the status the process ends with. Nothing else runs.
struct EarlyExit {
    std::string stdout_text;
    std::string stderr_text;
    int status = exit_status::SUCCESS;

    friend bool operator==(const EarlyExit&, const EarlyExit&) = default;
};

using Command = std::variant<EarlyExit, OneShot, DaemonStart>;

// `args` holds every argument, the program name first.
[[nodiscard]] Command parse_command_line(const std::vector<std::string>& args);

// Arguments of main() as the list parse_command_line takes.
[[nodiscard]] std::vector<std::string> collect_args(int argc, const char* const* argv);

// The help text, every line ending in a line feed. Callers add one more, so
// the output ends with an empty line.
[[nodiscard]] std::string help_text();

// The "--fan-sweep" dwell from the word after the first "--dwell-ms", clamped
// to 250..60000 ms.
[[nodiscard]] std::uint64_t sweep_dwell_ms(const std::vector<std::string>& args);

}  // namespace brovand::main
