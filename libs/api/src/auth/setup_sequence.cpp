/*
 * Puts the setup routes in order while no owner password exists and lets one state-changing step
 * run at a time. setup_step_of maps a route to a step; run_setup_step has begin_step judge it
 * against taken_setup_steps, which joins the steps file with the onboarding record. A Refuse
 * becomes a 409, a Pass runs the handler with no bookkeeping, and a Take holds
 * setup_step_in_flight until the handler has answered and record_step has run. Once auth is
 * configured, requests go straight to the handler.
 */
#include <brovand_api/auth/setup_sequence.hpp>

#include "files.hpp"

#include <brovand_api/auth/middleware.hpp>
#include <brovand_api/auth/onboarding.hpp>
#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/auth/store.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brovand_api::auth {
namespace {

struct StepInfo {
    SetupStep step;
    std::string_view name;
    // The route a client is pointed to when this step is the one expected.
    std::string_view route;
    // Place in the wizard's order; 0 for the steps outside it.
    int rank;
};

// info() dereferences its lookup directly, so each SetupStep value needs a row here. Ranked rows
// stay in ascending order because expected_step returns the first that fits. The steps file stores
// these names, so entries saved under a renamed step would be ignored.
constexpr std::array<StepInfo, 9> STEPS{{
    {SetupStep::Safety, "safety", "POST /api/setup/step1-safety", 1},
    {SetupStep::Circuit, "circuit", "POST /api/setup/step2-circuit", 2},
    {SetupStep::Password, "password", "POST /api/setup/step3-password", 3},
    {SetupStep::Mode, "mode", "POST /api/setup/step4-mode", 4},
    {SetupStep::Pool, "pool", "POST /api/setup/step5-pool", 5},
    {SetupStep::Complete, "complete", "POST /api/setup/complete", 6},
    {SetupStep::Economics, "economics", "POST /api/setup/step-economics", 0},
    {SetupStep::QuietHours, "quiet-hours", "POST /api/setup/quiet-hours", 0},
    {SetupStep::PoolTest, "pool-test", "POST /api/setup/test-pool", 0},
}};

// Must equal the rank of the password row in STEPS; judge_setup_step and expected_step both
// compare against it.
constexpr int PASSWORD_RANK = 3;

const StepInfo& info(SetupStep step) {
    return *std::find_if(STEPS.begin(), STEPS.end(), [step](const StepInfo& s) { return s.step == step; });
}

struct PathStep {
    std::string_view path;
    SetupStep step;
};
constexpr std::array<PathStep, 12> PATH_STEPS{{
    {"/api/setup/step1-safety", SetupStep::Safety},
    {"/api/setup/skip-safety", SetupStep::Safety},
    {"/api/setup/step2-circuit", SetupStep::Circuit},
    {"/api/setup/step3-password", SetupStep::Password},
    {"/api/auth/setup", SetupStep::Password},
    {"/api/setup/skip-password", SetupStep::Password},
    {"/api/setup/step4-mode", SetupStep::Mode},
    {"/api/setup/step5-pool", SetupStep::Pool},
    {"/api/setup/step-economics", SetupStep::Economics},
    {"/api/setup/quiet-hours", SetupStep::QuietHours},
    {"/api/setup/test-pool", SetupStep::PoolTest},
    {"/api/setup/complete", SetupStep::Complete},
}};

constexpr std::string_view RULE = "before an owner password exists each setup step is taken once, in order";

// The furthest step of the wizard's order already taken (0: none).
int furthest_rank(const std::set<SetupStep>& taken) {
    int furthest = 0;
    for (SetupStep s : taken) furthest = std::max(furthest, info(s).rank);
    return furthest;
}

// The step the wizard expects next: the first after the furthest one taken,
// the password decision before anything past it.
const StepInfo& expected_step(const std::set<SetupStep>& taken) {
    // With safety and circuit taken, furthest is 2 and the password row (3) is returned. With
    // safety and mode taken but no password decision, furthest is 4 and the pool row (5) lies past
    // the password, so password is returned instead. Rank 0 rows are skipped by the first test.
    const int furthest = furthest_rank(taken);
    const bool decided = taken.contains(SetupStep::Password);
    for (const StepInfo& s : STEPS) {
        if (s.rank <= furthest) continue;
        if (!decided && s.rank > PASSWORD_RANK) return info(SetupStep::Password);
        return s;
    }
    return info(SetupStep::Complete);
}

SetupStepVerdict refuse(std::string error, std::string detail) {
    return {SetupStepVerdict::Kind::Refuse, std::move(error), std::move(detail)};
}

SetupStepVerdict out_of_order(std::string what, const std::set<SetupStep>& taken) {
    return refuse("Setup step out of order",
                  fmt::format("{}; {}. Expected next: {}", what, RULE, expected_step(taken).route));
}

std::set<SetupStep> read_steps_file(AuthRuntime& rt) {
    std::set<SetupStep> out;
    const std::optional<nlohmann::json> doc = read_json_file(rt, SETUP_STEPS_PATH);
    if (!doc || !doc->is_object()) return out;
    const auto it = doc->find("taken");
    if (it == doc->end() || !it->is_array()) return out;
    for (const nlohmann::json& v : *it) {
        if (!v.is_string()) continue;
        const std::string name = v.get<std::string>();
        for (const StepInfo& s : STEPS) {
            if (s.name == name) out.insert(s.step);
        }
    }
    return out;
}

// Reads the file, adds the step and writes everything back without a lock of its own. The
// in-flight mark held by run_setup_step keeps a second taken step from writing between the read
// and the write.
fs_util::IoStatus record_step(AuthRuntime& rt, SetupStep step) {
    std::set<SetupStep> steps = read_steps_file(rt);
    steps.insert(step);
    nlohmann::json taken = nlohmann::json::array();
    for (const StepInfo& s : STEPS) {
        if (steps.contains(s.step)) taken.push_back(s.name);
    }
    nlohmann::json doc = nlohmann::json::object();
    doc["taken"] = std::move(taken);
    if (fs_util::IoStatus dir = detail::create_dir_all(rt.root, AUTH_DIR_PATH); !dir) return dir;
    return fs_util::atomic_write_bytes(rt.root, SETUP_STEPS_PATH, brovand_common::json::to_string(doc));
}

// Clears the one-step-at-a-time mark however the request ends.
struct InFlight {
    // Takes over a mark that begin_step has already set. Copying is deleted because a copy's
    // destructor would clear the mark while the step is still running, and the shared pointer
    // keeps the lock and the flag alive until then.
    explicit InFlight(std::shared_ptr<AuthRuntime> runtime) : rt(std::move(runtime)) {}
    std::shared_ptr<AuthRuntime> rt;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() {
        const std::lock_guard lock(rt->setup_sequence_lock);
        rt->setup_step_in_flight = false;
    }
};

struct Proceed {};
using Begun = std::variant<Proceed, SetupStepVerdict>;

// Judging and marking share one hold of the lock, so two requests arriving together cannot both be
// taken: the second finds the mark. A Pass returns before the mark is looked at, so a pool test
// can run beside a step being saved.
Begun begin_step(AuthRuntime& rt, const http::Request& head, SetupStep step) {
    if (auth_configured(rt) || dashboard_proxy_trusted(rt, head)) return Proceed{};
    const std::lock_guard lock(rt.setup_sequence_lock);
    SetupStepVerdict verdict = judge_setup_step(step, taken_setup_steps(rt));
    if (verdict.kind != SetupStepVerdict::Kind::Take) return verdict;
    if (rt.setup_step_in_flight) {
        return refuse("Setup step in progress", "Another setup step is being saved; send this one once it has answered");
    }
    rt.setup_step_in_flight = true;
    return verdict;
}

}  // namespace

std::optional<SetupStep> setup_step_of(http::Method method, std::string_view path) {
    if (method != http::Method::Post) return std::nullopt;
    for (const PathStep& p : PATH_STEPS) {
        if (p.path == path) return p.step;
    }
    return std::nullopt;
}

std::string_view setup_step_name(SetupStep step) { return info(step).name; }

// The first matching test decides, so their order matters. Completion is tested early because it
// closes the remaining steps, and the repeat test precedes the rank test so that a saved step is
// reported as done rather than out of order.
SetupStepVerdict judge_setup_step(SetupStep step, const std::set<SetupStep>& taken) {
    const StepInfo& s = info(step);
    if (step == SetupStep::Password) {
        // No password and none declined: the claim stays open.
        if (!taken.contains(SetupStep::Password)) return {SetupStepVerdict::Kind::Take, {}, {}};
        // After a completed opt-out the claim's own answer says it is closed.
        if (taken.contains(SetupStep::Complete)) return {SetupStepVerdict::Kind::Pass, {}, {}};
    }
    if (taken.contains(SetupStep::Complete)) {
        // The completion's own handler answers a repeat and changes nothing.
        if (step == SetupStep::Complete) return {SetupStepVerdict::Kind::Pass, {}, {}};
        return refuse("Setup already complete",
                      fmt::format("Setup was completed without an owner password; the {} step is not taken again",
                                  s.name));
    }
    // The pool test never gets a Take, so it is neither marked nor recorded and may be repeated,
    // even before the password decision, until the pool step or the completion is saved.
    if (step == SetupStep::PoolTest) {
        if (taken.contains(SetupStep::Pool)) {
            return out_of_order("The pool test comes before the pool step, which is already saved", taken);
        }
        return {SetupStepVerdict::Kind::Pass, {}, {}};
    }
    if (taken.contains(step)) {
        return refuse("Setup step already done",
                      fmt::format("The {} step is already saved; {}. Expected next: {}", s.name, RULE,
                                  expected_step(taken).route));
    }
    // The rank 0 steps that get here are economics and quiet-hours: each can be taken once, at any
    // point between the password decision and completion.
    if ((s.rank == 0 || s.rank > PASSWORD_RANK) && !taken.contains(SetupStep::Password)) {
        return out_of_order(fmt::format("The {} step comes after the password step", s.name), taken);
    }
    const int furthest = furthest_rank(taken);
    // Jumping ahead is allowed, going back is not. With password and mode taken, furthest is 4:
    // pool (5) is taken, while circuit (2) is refused with mode named as the later step. Since
    // s.rank is at least 1 here, furthest is too, and the lookup finds a row.
    if (s.rank != 0 && s.rank <= furthest) {
        const StepInfo& later =
            *std::find_if(STEPS.begin(), STEPS.end(), [furthest](const StepInfo& x) { return x.rank == furthest; });
        return out_of_order(fmt::format("The {} step comes before the {} step, which is already saved", s.name,
                                        later.name),
                            taken);
    }
    return {SetupStepVerdict::Kind::Take, {}, {}};
}

std::set<SetupStep> taken_setup_steps(AuthRuntime& rt) {
    // A main step counts as taken if either source has it. Economics and quiet-hours have no flag
    // below and are known from the file alone.
    std::set<SetupStep> taken = read_steps_file(rt);
    // The password decision is the store's and the record's alone: a unit
    // whose store was moved aside can be claimed again.
    taken.erase(SetupStep::Password);
    const OnboardingState state = load_onboarding_state(rt);
    if (state.steps.safety_ack || state.steps.safety_opt_out) taken.insert(SetupStep::Safety);
    if (state.steps.circuit_configured) taken.insert(SetupStep::Circuit);
    if (state.auth.password_set || state.auth.password_opt_out) taken.insert(SetupStep::Password);
    if (state.steps.mode_configured) taken.insert(SetupStep::Mode);
    if (state.steps.pool_configured) taken.insert(SetupStep::Pool);
    if (state.steps.complete) taken.insert(SetupStep::Complete);
    return taken;
}

brovand_common::runtime::Task<http::Response> run_setup_step(SetupStep step, http::Request request,
                                                            std::shared_ptr<AppState> state, SetupStepNext next) {
    if (!state || !state->auth) co_return co_await next(std::move(request), std::move(state));
    std::shared_ptr<AuthRuntime> rt = state->auth;
    // The check reads files and takes a mutex, so it goes through run_blocking. It gets a copy of
    // the request because the original is moved into the handler later.
    auto begin = [rt, head = request, step] { return begin_step(*rt, head, step); };
    auto begun = co_await brovand_common::runtime::run_blocking(std::move(begin));
    if (!begun) co_return guard_refusal(500, "Setup step failed", "the setup sequence could not be read");
    if (std::holds_alternative<Proceed>(*begun)) co_return co_await next(std::move(request), std::move(state));
    const SetupStepVerdict& verdict = std::get<SetupStepVerdict>(*begun);
    if (verdict.kind == SetupStepVerdict::Kind::Refuse) co_return guard_refusal(409, verdict.error, verdict.detail);
    if (verdict.kind == SetupStepVerdict::Kind::Pass) co_return co_await next(std::move(request), std::move(state));

    const InFlight in_flight{rt};
    http::Response response = co_await next(std::move(request), std::move(state));
    // Nothing is recorded for a failed answer, so that the step can be sent again. The password is
    // left out because taken_setup_steps drops it from the file anyway. The mark is still held
    // during the write, so the next step is judged after the write has ended.
    if (response.status >= 200 && response.status < 300 && step != SetupStep::Password) {
        auto record = [rt, step] { return record_step(*rt, step); };
        // A step that could not be recorded still happened; the onboarding
        // record's own flags keep the main steps closed.
        (void)co_await brovand_common::runtime::run_blocking(std::move(record));
    }
    co_return response;
}

}  // namespace brovand_api::auth
