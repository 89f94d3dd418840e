#include <brovand/modes/default/context.hpp>

#include <brovand_hal/fpga_chain.hpp>

#include <algorithm>
#include <utility>

namespace brovand::daemon {

void BringUpThreads::adopt(std::string name, std::jthread thread) {
    std::lock_guard lock(m_mutex);
    m_entries.push_back(Entry{std::move(name), std::move(thread)});
}

bool BringUpThreads::stop_and_join(std::string_view name) {
    std::vector<Entry> taken;
    {
        std::lock_guard lock(m_mutex);
        auto it = std::stable_partition(m_entries.begin(), m_entries.end(),
                                        [name](const Entry& e) { return e.name != name; });
        std::move(it, m_entries.end(), std::back_inserter(taken));
        m_entries.erase(it, m_entries.end());
    }
    // Joined outside the lock: a thread may take a while to see its stop.
    for (Entry& e : taken) e.thread.request_stop();
    for (Entry& e : taken) {
        if (e.thread.joinable()) e.thread.join();
    }
    return !taken.empty();
}

void BringUpThreads::stop_and_join_all() {
    std::vector<Entry> taken;
    {
        std::lock_guard lock(m_mutex);
        taken.swap(m_entries);
    }
    for (Entry& e : taken) e.thread.request_stop();
    for (Entry& e : taken) {
        if (e.thread.joinable()) e.thread.join();
    }
}

std::vector<std::string> BringUpThreads::names() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    out.reserve(m_entries.size());
    for (const Entry& e : m_entries) out.push_back(e.name);
    return out;
}

bool BringUpThreads::empty() const {
    std::lock_guard lock(m_mutex);
    return m_entries.empty();
}

DaemonContext::DaemonContext(brovand::config::BrovandConfig config_in, std::string config_source_in,
                             brovand_common::sync::CancellationToken shutdown_in, DaemonSeams seams_in)
    : config(std::move(config_in)),
      config_source(std::move(config_source_in)),
      shutdown(std::move(shutdown_in)),
      mining_stop(shutdown.child_token()),
      seams(std::move(seams_in)) {
    if (seams.runner) m_restarter = std::make_shared<brovand::restart::RestartRequester>(seams.hw.root, seams.runner);
}

std::function<void(std::string_view, std::uint64_t)> DaemonContext::restart_requester() const {
    return [restarter = m_restarter](std::string_view reason, std::uint64_t delay_s) {
        if (restarter) {
            restarter->request_restart(reason, delay_s);
        } else {
            brovand::restart::request_restart(reason, delay_s);
        }
    };
}

DaemonContext::~DaemonContext() {
    // Threads first: they may talk to the I2C service still held below.
    bringup_threads.stop_and_join_all();
}

std::shared_ptr<DaemonContext> DaemonContext::create(brovand::config::BrovandConfig config,
                                                     std::string config_source,
                                                     brovand_common::sync::CancellationToken shutdown,
                                                     DaemonSeams seams) {
    return std::shared_ptr<DaemonContext>(
        new DaemonContext(std::move(config), std::move(config_source), std::move(shutdown), std::move(seams)));
}

brovand_common::runtime::TaskScope& DaemonContext::tasks(const brovand_common::runtime::Executor& executor) {
    if (!m_tasks) m_tasks = std::make_unique<brovand_common::runtime::TaskScope>(executor);
    return *m_tasks;
}

std::size_t DaemonContext::chains_alive() const {
    return static_cast<std::size_t>(
        std::count_if(chains.begin(), chains.end(), [](const FpgaChainSlot& slot) { return slot.alive; }));
}

void DaemonContext::set_dispatcher(brovand_common::runtime::JoinHandle<void> handle) {
    std::lock_guard lock(m_dispatcher_mutex);
    m_dispatcher = std::move(handle);
}

std::optional<brovand_common::runtime::JoinHandle<void>> DaemonContext::dispatcher() const {
    std::lock_guard lock(m_dispatcher_mutex);
    return m_dispatcher;
}

}  // namespace brovand::daemon
