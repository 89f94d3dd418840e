#pragma once
// The panic path. A failed assertion, an exception nobody caught, or a fatal
// signal is a fault: it ends in one process-wide hook whose owner (the mode
// that holds the hardware) puts the hash boards, PSU and fans safe. Without a
// hook the standard report goes to stderr.

#include <source_location>
#include <string_view>

namespace brovand_common::panic {

struct PanicInfo {
    std::string_view message;
    std::string_view location;  // "file:line:col", may be empty
};

using Hook = void (*)(const PanicInfo&);

// Fills (or, with nullptr, empties) the hook slot. Safe from any thread.
void set_hook(Hook hook) noexcept;

// Calls the installed hook, or writes the standard report to stderr:
// "thread '<name>' panicked at <location>:\n<message>\n". Never throws; a hook that throws is
// contained.
void run_hook(const PanicInfo& info) noexcept;

// Fatal signals run in signal context, where only async-signal-safe work is
// allowed. This separate slot receives the signal number; it must restrict
// itself to such work (write registers, write(2), no allocation, no locks).
using SignalHook = void (*)(int signo);
void set_signal_hook(SignalHook hook) noexcept;

// Installs the process handlers: std::set_terminate routes an uncaught
// exception through run_hook then aborts; SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT call the signal hook, write a fixed line to stderr, restore the
// default disposition and re-raise. Called once by the process entry.
void install_process_handlers() noexcept;

// Failure path of BROVAND_ASSERT: runs the hook with
// "assertion failed: <expr>" at "file:line:col", then aborts.
[[noreturn]] void assert_failed(const char* expr, std::source_location where) noexcept;

}  // namespace brovand_common::panic

// An invariant of our own code (never outside input: that gets an error).
#define BROVAND_ASSERT(expr)                                                              \
    do {                                                                                  \
        if (!(expr)) [[unlikely]] {                                                       \
            ::brovand_common::panic::assert_failed(#expr, std::source_location::current()); \
        }                                                                                 \
    } while (false)
