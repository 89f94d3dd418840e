#pragma once
// The operating-system threads of one serial run. Every thread the run
// starts is recorded here with a clone of the run's token; join_all (or the
// list's destruction) cancels the token and joins them newest first, so no
// thread outlives the run.

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <brovand_common/error.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

namespace brovand::serial_mining {

class RuntimeThreads {
public:
    explicit RuntimeThreads(brovand_common::sync::CancellationToken token) : m_token(std::move(token)) {}
    RuntimeThreads(RuntimeThreads&&) = default;
    RuntimeThreads& operator=(RuntimeThreads&&) = delete;
    RuntimeThreads(const RuntimeThreads&) = delete;
    RuntimeThreads& operator=(const RuntimeThreads&) = delete;
    ~RuntimeThreads() { join_all(); }

    // Starts `body` on a thread named `name` and records it. (A body that
    // throws ends the process through the panic hook, so every join here
    // meets a thread that returned.)
    [[nodiscard]] brovand_common::Status spawn(std::string name, std::function<void()> body);
    // Nothing when empty (the token stays as it is); otherwise cancels the
    // token and joins the newest thread first.
    void join_all();

    [[nodiscard]] std::size_t size() const { return m_entries.size(); }
    [[nodiscard]] std::vector<std::string> names() const;
    [[nodiscard]] const brovand_common::sync::CancellationToken& token() const { return m_token; }

private:
    struct Entry {
        std::string name;
        std::thread thread;
    };
    brovand_common::sync::CancellationToken m_token;
    std::vector<Entry> m_entries;
};

}  // namespace brovand::serial_mining
