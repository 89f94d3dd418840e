#include <brovand_common/panic.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <pthread.h>
#include <string>
#include <typeinfo>
#include <unistd.h>

#include <fmt/format.h>

namespace brovand_common::panic {
namespace {

// The slots are process-wide by nature: a fault anywhere ends in them.
std::atomic<Hook> g_hook{nullptr};
std::atomic<SignalHook> g_signal_hook{nullptr};

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void write_all(int fd, const char* data, std::size_t len) noexcept {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

void write_str(int fd, const char* s) noexcept { write_all(fd, s, std::strlen(s)); }

void default_report(const PanicInfo& info) noexcept {
    char name[32] = "<unnamed>";
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) std::strcpy(name, "<unnamed>");
    std::string text;
    try {
        if (info.location.empty()) {
            text = fmt::format("thread '{}' panicked:\n{}\n", name, info.message);
        } else {
            text = fmt::format("thread '{}' panicked at {}:\n{}\n", name, info.location, info.message);
        }
    } catch (...) {
        write_str(STDERR_FILENO, "panicked (report could not be formatted)\n");
        return;
    }
    write_all(STDERR_FILENO, text.data(), text.size());
}

const char* signal_line(int signo) noexcept {
    switch (signo) {
        case SIGSEGV: return "fatal signal SIGSEGV (segmentation fault)\n";
        case SIGBUS: return "fatal signal SIGBUS (bus error)\n";
        case SIGILL: return "fatal signal SIGILL (illegal instruction)\n";
        case SIGFPE: return "fatal signal SIGFPE (arithmetic exception)\n";
        case SIGABRT: return "fatal signal SIGABRT (aborted)\n";
        default: return "fatal signal\n";
    }
}

extern "C" void on_fatal_signal(int signo) {
    // Signal context: only async-signal-safe work from here on.
    const int saved_errno = errno;
    if (SignalHook hook = g_signal_hook.load(std::memory_order_acquire)) hook(signo);
    write_str(STDERR_FILENO, signal_line(signo));
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signo, &dfl, nullptr);
    errno = saved_errno;
    // Unblock in case the signal was raised while masked, then deliver it
    // again with the default action so the exit status shows it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signo);
}

// The panic has been reported and the hook has run: abort without passing
// through our SIGABRT handler, which would report it a second time.
[[noreturn]] void abort_after_panic() noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGABRT, &dfl, nullptr);
    std::abort();
}

std::atomic<bool> g_in_terminate{false};

void on_terminate() noexcept {
    if (g_in_terminate.exchange(true)) std::_Exit(134);
    std::string message = "terminate called without an active exception";
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            message = fmt::format("uncaught exception: {}", e.what());
        } catch (...) {
            message = "uncaught exception of unknown type";
        }
    }
    run_hook(PanicInfo{message, {}});
    abort_after_panic();
}

}  // namespace

void set_hook(Hook hook) noexcept { g_hook.store(hook, std::memory_order_release); }

void set_signal_hook(SignalHook hook) noexcept {
    g_signal_hook.store(hook, std::memory_order_release);
}

void run_hook(const PanicInfo& info) noexcept {
    Hook hook = g_hook.load(std::memory_order_acquire);
    if (hook == nullptr) {
        default_report(info);
        return;
    }
    try {
        hook(info);
    } catch (...) {
        write_str(STDERR_FILENO, "panic hook failed\n");
    }
}

void install_process_handlers() noexcept {
    std::set_terminate(on_terminate);
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // SA_NODEFER lets the re-raise inside the handler reach the default action.
    sa.sa_flags = SA_NODEFER;
    for (int signo : FATAL_SIGNALS) sigaction(signo, &sa, nullptr);
}

void assert_failed(const char* expr, std::source_location where) noexcept {
    std::string message;
    std::string location;
    try {
        message = fmt::format("assertion failed: {}", expr);
        location = fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
    } catch (...) {
        write_str(STDERR_FILENO, "assertion failed\n");
        abort_after_panic();
    }
    run_hook(PanicInfo{message, location});
    abort_after_panic();
}

}  // namespace brovand_common::panic
