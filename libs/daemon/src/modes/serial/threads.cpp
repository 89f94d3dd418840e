#include <brovand/modes/serial/threads.hpp>

#include <brovand/modes/serial/selection.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/runtime.hpp>

#include <system_error>

namespace brovand::serial_mining {

namespace blog = brovand_common::log;

brovand_common::Status RuntimeThreads::spawn(std::string name, std::function<void()> body) {
    std::thread thread;
    try {
        thread = std::thread([name, body = std::move(body)]() {
            brovand_common::runtime::name_this_thread(name);
            body();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(brovand_common::Error::from_error_code(e.code()));
    }
    m_entries.push_back(Entry{std::move(name), std::move(thread)});
    return {};
}

void RuntimeThreads::join_all() {
    if (m_entries.empty()) return;
    m_token.cancel();
    while (!m_entries.empty()) {
        Entry entry = std::move(m_entries.back());
        m_entries.pop_back();
        if (entry.thread.joinable()) entry.thread.join();
        BROVAND_INFO(TARGET, "runtime thread joined", blog::text("thread", entry.name));
    }
}

std::vector<std::string> RuntimeThreads::names() const {
    std::vector<std::string> out;
    out.reserve(m_entries.size());
    for (const Entry& e : m_entries) out.push_back(e.name);
    return out;
}

}  // namespace brovand::serial_mining
