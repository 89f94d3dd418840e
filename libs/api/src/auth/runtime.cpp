/*
 * Supplies the auth runtime with system randomness, the limit on concurrent password hashes and
 * wall-clock time. While the wall clock is not yet set, unix_now() records how far it leads the
 * clock's now() reading; time_sync_step() later compares that with the current lead to tell how
 * far the wall clock jumped.
 */
#include <brovand_api/auth/runtime.hpp>

#include <brovand_common/sync/semaphore.hpp>
#include <brovand_common/unix_time.hpp>

#include <cerrno>

#include <sys/random.h>

namespace brovand_api::auth {
namespace {

class SystemRandomSource final : public RandomSource {
public:
    bool fill(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            // getrandom may return fewer bytes than asked or be interrupted by a signal, so the
            // loop continues from what is already filled. After a false return the buffer may be
            // partly written.
            const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
};

// Each Argon2 computation holds about 19 MiB; two at once bound the memory a
// burst of logins can take on a small board.
constexpr std::size_t HASH_PERMITS = 2;

}  // namespace

std::shared_ptr<RandomSource> system_random_source() { return std::make_shared<SystemRandomSource>(); }

AuthRuntime::AuthRuntime(brovand_common::fs::Root root_, std::shared_ptr<brovand_common::clock::Clock> clock_,
                         std::shared_ptr<RandomSource> random_)
    : root(std::move(root_)),
      clock(std::move(clock_)),
      random(std::move(random_)),
      hash_permits(std::make_shared<brovand_common::sync::Semaphore>(HASH_PERMITS)) {}

AuthRuntime::~AuthRuntime() = default;

std::int64_t AuthRuntime::wall_lead_s(brovand_common::clock::SystemTime wall) const {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    return duration_cast<seconds>(wall.time_since_epoch()).count() -
           duration_cast<seconds>(clock->now().time_since_epoch()).count();
}

std::uint64_t AuthRuntime::unix_now() const {
    const brovand_common::clock::SystemTime wall = clock->wall_now();
    if (!brovand_common::clock::wall_clock_is_set(wall)) m_unset_wall_lead_s.store(wall_lead_s(wall));
    return brovand_common::clock::unix_seconds(wall);
}

// If the lead was 60 s while unset and is 1000060 s now, the step is 1000000 s. Gives nullopt
// until the wall clock is set, or if unix_now() never ran before that.
std::optional<std::int64_t> AuthRuntime::time_sync_step() const {
    const std::int64_t unset = m_unset_wall_lead_s.load();
    const brovand_common::clock::SystemTime wall = clock->wall_now();
    if (unset == NO_LEAD || !brovand_common::clock::wall_clock_is_set(wall)) return std::nullopt;
    return wall_lead_s(wall) - unset;
}

}  // namespace brovand_api::auth
