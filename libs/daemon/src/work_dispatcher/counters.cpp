/*
 * Counts nonces and dispatches and turns nonce counts into hash rates for the unit and for each
 * chain. HashrateTracker collects counts in an open window; once enough time has passed, update
 * closes it, derives the rates and starts the next. Closed windows are kept in a queue for the
 * longer averages, while running totals give the mean over all mining time. Nothing here locks, so
 * callers have to keep access to one object in order.
 */
#include <brovand/work_dispatcher/counters.hpp>

#include <limits>

namespace brovand::work_dispatcher {

namespace {

// Stops at the maximum, so a long burst cannot wrap round to a small count.
void bump_saturating(std::uint32_t& value) noexcept {
    if (value != std::numeric_limits<std::uint32_t>::max()) ++value;
}

// Hashes a nonce count stands for, per second, in GH/s.
double ghs(std::uint64_t nonces, std::uint64_t nonce_difficulty, double seconds) {
    // Each nonce stands for the difficulty times 2^32 hashes. One nonce at difficulty 256 in 5
    // seconds gives about 219.9 GH/s. The seconds must not be zero.
    return static_cast<double>(nonces) * static_cast<double>(nonce_difficulty) * 4294967296.0 / seconds / 1e9;
}

}  // namespace

std::uint64_t DispatcherCounters::local_validation_drops() const noexcept {
    const std::uint64_t sum = local_header_rejects_bm1398 + local_share_rejects_legacy;
    // An unsigned sum that wrapped is smaller than either part, so this test finds the overflow
    // and reports the maximum.
    return sum < local_header_rejects_bm1398 ? std::numeric_limits<std::uint64_t>::max() : sum;
}

void BurstCounters::count_nonce(std::size_t position) noexcept {
    bump_saturating(nonces);
    // A position past the end still counts in the total, so the total can exceed the sum over the
    // chains.
    if (position < chain_nonces.size()) bump_saturating(chain_nonces[position]);
}

void BurstCounters::count_dispatch(std::size_t position) noexcept {
    bump_saturating(dispatches);
    if (position < chain_dispatches.size()) bump_saturating(chain_dispatches[position]);
}

HashrateTracker::HashrateTracker(std::size_t chains, Instant now)
    : m_window_start(now), m_chain_window_nonces(chains, 0), m_chain_total_nonces(chains, 0),
      m_chain_window_start(chains, now), m_chain_hashrate(chains, 0.0), m_chain_mined_nonces(chains, 0),
      m_chain_hashrate_1m(chains, 0.0), m_chain_hashrate_5m(chains, 0.0), m_chain_hashrate_15m(chains, 0.0),
      m_chain_hashrate_mean(chains, 0.0) {}

void HashrateTracker::count_nonce(std::size_t active_index) noexcept {
    ++m_window_nonces;
    ++m_total_nonces;
    if (active_index < m_chain_window_nonces.size()) {
        ++m_chain_window_nonces[active_index];
        ++m_chain_total_nonces[active_index];
    }
}

bool HashrateTracker::update(Instant now, std::uint64_t nonce_difficulty) {
    const auto elapsed = now - m_window_start;
    // Returning false leaves the counts and the window start untouched, so the window simply goes
    // on growing. The tolerance lets a slightly early call close it.
    if (elapsed < WINDOW - WINDOW_TOLERANCE) return false;
    const double secs = std::chrono::duration<double>(elapsed).count();
    m_hashrate_5s = ghs(m_window_nonces, nonce_difficulty, secs);
    // Windows before the first counted work are no mining time.
    if (m_window_nonces > 0 || m_mined_nonces > 0) {
        m_mined_nonces += m_window_nonces;
        m_mined_seconds += secs;
        for (std::size_t i = 0; i < m_chain_window_nonces.size(); ++i) {
            m_chain_mined_nonces[i] += m_chain_window_nonces[i];
            // Divides by the mining time of the whole unit, so a chain that stood still has a
            // lower mean.
            m_chain_hashrate_mean[i] = ghs(m_chain_mined_nonces[i], nonce_difficulty, m_mined_seconds);
        }
        // The chain counts are copied here because they are cleared further down.
        m_closed.push_back(ClosedWindow{m_window_nonces, secs, m_chain_window_nonces});
        m_closed_seconds += secs;
        const double longest = std::chrono::duration<double>(LONGEST_SPAN).count();
        // The oldest window goes only if the rest still cover the longest span. If that is 900 s,
        // 905 s of 5 s windows lose one, while 904 s lose none.
        while (m_closed.size() > 1 && m_closed_seconds - m_closed.front().seconds >= longest) {
            m_closed_seconds -= m_closed.front().seconds;
            m_closed.pop_front();
        }
        rate_over(std::chrono::minutes(1), nonce_difficulty, m_hashrate_1m, m_chain_hashrate_1m);
        rate_over(std::chrono::minutes(5), nonce_difficulty, m_hashrate_5m, m_chain_hashrate_5m);
        rate_over(LONGEST_SPAN, nonce_difficulty, m_hashrate_15m, m_chain_hashrate_15m);
        m_hashrate_mean = ghs(m_mined_nonces, nonce_difficulty, m_mined_seconds);
    }
    if (m_hashrate_avg == 0.0) {
        m_hashrate_avg = m_hashrate_5s;
    } else {
        // Early on, each window weighs half, so the average settles quickly: 100 followed by 200
        // gives 150.
        const double a = m_total_nonces < 1000 ? 0.5 : SMOOTHING;
        m_hashrate_avg = m_hashrate_avg * (1.0 - a) + m_hashrate_5s * a;
    }
    m_window_nonces = 0;
    m_window_start = now;
    for (std::size_t i = 0; i < m_chain_window_nonces.size(); ++i) {
        const auto e = now - m_chain_window_start[i];
        if (e > Instant::duration::zero())
            m_chain_hashrate[i] = ghs(m_chain_window_nonces[i], nonce_difficulty, std::chrono::duration<double>(e).count());
        m_chain_window_nonces[i] = 0;
        m_chain_window_start[i] = now;
    }
    return true;
}

void HashrateTracker::rate_over(std::chrono::seconds span, std::uint64_t nonce_difficulty, double& unit,
                                std::vector<double>& chains) const {
    const double wanted = std::chrono::duration<double>(span).count();
    std::uint64_t nonces = 0;
    std::vector<std::uint64_t> chain_nonces(chains.size(), 0);
    double seconds = 0.0;
    // Goes from the newest window back and takes whole windows, so the time covered may run past
    // the span, or fall short while history is brief. The rate therefore divides by the seconds
    // actually summed.
    for (auto it = m_closed.rbegin(); it != m_closed.rend() && seconds < wanted; ++it) {
        nonces += it->nonces;
        for (std::size_t i = 0; i < chain_nonces.size() && i < it->chain_nonces.size(); ++i)
            chain_nonces[i] += it->chain_nonces[i];
        seconds += it->seconds;
    }
    unit = seconds > 0.0 ? ghs(nonces, nonce_difficulty, seconds) : 0.0;
    for (std::size_t i = 0; i < chains.size(); ++i)
        chains[i] = seconds > 0.0 ? ghs(chain_nonces[i], nonce_difficulty, seconds) : 0.0;
}

}  // namespace brovand::work_dispatcher
