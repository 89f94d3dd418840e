#pragma once
// The setup wizard before an owner password exists. Its steps are then the
// only writes open to a client on the LAN, and each takes that client's word
// for who it is, so each is taken once and in the wizard's order: safety,
// circuit, password (or its opt-out), mode, pool, completion. Economics and
// quiet hours are taken once each between the password decision and
// completion; the pool test (it writes nothing) is open until the pool is
// saved. A step that was already saved, or that comes before one saved, gets
// 409 naming the step that is expected; steps after the password wait for
// the password decision. The password claim itself is open while no password
// exists and none was declined. A repeated completion, and the claim after a
// completed opt-out, reach their own handlers, which change nothing. Once a password exists the owner's session
// is the credential and the wizard may be walked again in any order; the
// dashboard proxy's requests are not held to the sequence either.
//
// What was taken is kept in "/data/brova/setup_steps.json" beside the
// onboarding record's own flags, so a restart does not reopen a step.

#include <brovand_api/http/types.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace brovand_api::auth {

class AuthRuntime;

inline constexpr std::string_view SETUP_STEPS_PATH = "/data/brova/setup_steps.json";

enum class SetupStep : std::uint8_t { Safety, Circuit, Password, Mode, Pool, Economics, QuietHours, PoolTest, Complete };

// The step a POST to `path` takes; nothing for any other request.
[[nodiscard]] std::optional<SetupStep> setup_step_of(http::Method method, std::string_view path);
// "safety", "circuit", "password", "mode", "pool", "economics",
// "quiet-hours", "pool-test", "complete".
[[nodiscard]] std::string_view setup_step_name(SetupStep step);

// What the sequence makes of one step, given the steps already taken.
struct SetupStepVerdict {
    enum class Kind : std::uint8_t {
        Take,    // run it, and record it when it succeeds
        Pass,    // run it, record nothing (the pool test, a repeated completion)
        Refuse,  // 409 with `error` and `detail`
    };
    Kind kind = Kind::Take;
    std::string error;
    std::string detail;
};
[[nodiscard]] SetupStepVerdict judge_setup_step(SetupStep step, const std::set<SetupStep>& taken);

// The steps taken so far: the onboarding record's flags and the steps file.
[[nodiscard]] std::set<SetupStep> taken_setup_steps(AuthRuntime& rt);

using SetupStepNext = std::function<brovand_common::runtime::Task<http::Response>(http::Request, std::shared_ptr<AppState>)>;

// Runs `next` for a request the guard passed to step `step`, holding it to
// the sequence while no password exists: one step at a time, a 2xx answer
// recording the step.
[[nodiscard]] brovand_common::runtime::Task<http::Response> run_setup_step(SetupStep step, http::Request request,
                                                                          std::shared_ptr<AppState> state,
                                                                          SetupStepNext next);

}  // namespace brovand_api::auth
