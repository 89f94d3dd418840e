/*
 * Tests how BadChipSupervisor turns a series of statistics windows into chip classes and actions.
 * A test builds settings, creates a supervisor and feeds it windows through observe, whose return
 * value is the list of actions; chip_state then shows the class reached. The supervisor remembers
 * earlier windows, so the order of observe calls is part of each scenario and a new scenario needs
 * a new supervisor. Position in the nonce and error lists is the chip index.
 */
#include <brovand_autotuner/bad_chip.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

namespace {

using brovand_autotuner::bad_chip::BadChipSettings;
using brovand_autotuner::bad_chip::BadChipSupervisor;
using brovand_autotuner::bad_chip::ChipClass;
using brovand_autotuner::chip_stats::ChipStatsSnapshot;
using brovand_autotuner::config::BadChipAction;
using brovand_autotuner::config::BlacklistReason;
using brovand_autotuner::config::HaltReason;
using Actions = std::vector<BadChipAction>;

// Chain 7 is not in the chip-id map (114 cores); at 500 MHz, difficulty 256
// and 600 s a chip is expected to return about 31.1 nonces per window.
constexpr std::uint8_t CHAIN = 7;
// Just under the 31.1 expected nonces, so a chip returning this many in each window stays healthy.
constexpr std::uint64_t ON_RATE = 31;

// Errors may be left out; the tests then expect those chips to count as having none.
ChipStatsSnapshot window(std::vector<std::uint64_t> nonces, std::vector<std::uint64_t> errors = {}) {
    ChipStatsSnapshot w;
    w.chain_id = CHAIN;
    w.window_s = 600.0;
    w.difficulty = 0;  // reads as 256
    w.nonces = std::move(nonces);
    w.errors = std::move(errors);
    return w;
}

BadChipSettings settings() {
    BadChipSettings s;
    s.enabled = true;
    // One expected nonce is enough for a rate verdict, so at about 31 per window the first window
    // already gives one.
    s.min_samples = 1;
    s.board_profile_step_fraction = 1.0F;  // board actions only when every chip is unhealthy
    return s;
}

// The empty map leaves the chain's family unknown, which gives the 114 cores behind ON_RATE. The
// last argument is the frequency in MHz.
BadChipSupervisor supervisor(BadChipSettings s) { return BadChipSupervisor(s, {}, 500); }

// A window that calls for nothing yields a list holding one NoOp, not an empty list.
const Actions NOOP{BadChipAction::NoOp{}};

TEST(BadChipSupervisor, ExpectedNoncesFollowTheChainsFamily) {
    // 100 expected nonces before a verdict: one 600 s window of a BM1362
    // chain (894 hash cores, ~244 expected) reaches it, one of an unknown
    // family (114 cores, ~31) does not.
    BadChipSettings s = settings();
    s.min_samples = 100;
    s.repeated_bad_windows = 1;
    BadChipSupervisor sup(s, {{CHAIN, 0x1362}}, 500);
    // The single error matters: a chip with neither nonces nor errors would count as silent, while
    // this one is judged by its rate of 0 out of about 244.
    EXPECT_EQ(sup.observe(window({0, 300}, {1, 0})),
              (Actions{BadChipAction::BlacklistChip{CHAIN, 0, BlacklistReason::PersistentlyLowNonceRate}}));
    BadChipSupervisor unknown = supervisor(s);
    EXPECT_EQ(unknown.observe(window({0, 300}, {1, 0})), NOOP);

    // A zero-length window counts as one second, so a silent chip is still
    // silent.
    s.missing_grace_windows = 1;
    BadChipSupervisor floor = supervisor(s);
    ChipStatsSnapshot w = window({0, ON_RATE});
    w.window_s = 0.0;
    // One missing chip of two is below the fraction of 1.0, so the class changes without any board
    // action.
    EXPECT_EQ(floor.observe(w), NOOP);
    EXPECT_EQ(floor.chip_state(CHAIN, 0).chip_class, ChipClass::Missing);
    EXPECT_EQ(floor.chip_state(CHAIN, 0).cause, BlacklistReason::PersistentlyMissing);
}

// With 15 nonces of 31 the first chip would only be degraded by rate, at 48 %, so its bad verdict
// comes from 16 errors exceeding 15 nonces. In the second case 15 errors exceed 0 nonces but miss
// the minimum of 16, and the reason falls back to the nonce rate.
TEST(BadChipSupervisor, HardwareBadNeedsSixteenErrorsAboveTheNonces) {
    struct Case {
        std::uint64_t nonces;
        std::uint64_t errors;
        BlacklistReason reason;
    };
    for (const Case& c : {Case{15, 16, BlacklistReason::HwErrorsExceedNonces},
                          Case{0, 15, BlacklistReason::PersistentlyLowNonceRate}}) {
        SCOPED_TRACE(c.errors);
        BadChipSettings s = settings();
        s.repeated_bad_windows = 1;
        BadChipSupervisor sup = supervisor(s);
        EXPECT_EQ(sup.observe(window({c.nonces, ON_RATE}, {c.errors, 0})),
                  (Actions{BadChipAction::BlacklistChip{CHAIN, 0, c.reason}}));
        EXPECT_EQ(sup.chip_state(CHAIN, 0).chip_class, ChipClass::Bad);
        EXPECT_EQ(sup.chip_state(CHAIN, 1).chip_class, ChipClass::Healthy);
    }
}

TEST(BadChipSupervisor, BlacklistNeedsBadVerdictsInARowAndFiresOnce) {
    BadChipSettings s = settings();
    s.repeated_bad_windows = 3;
    BadChipSupervisor sup = supervisor(s);
    // 20 errors against no nonces: above the minimum of 16, so chip 0 gets a bad verdict from its
    // errors.
    const auto bad = [] { return window({0, ON_RATE, ON_RATE}, {20, 0, 0}); };
    EXPECT_EQ(sup.observe(bad()), NOOP);
    EXPECT_EQ(sup.observe(bad()), NOOP);
    // 45 nonces against 40 errors over three windows: no longer hardware-bad,
    // 48 % of the expected rate: degraded, which resets the bad count.
    EXPECT_EQ(sup.observe(window({45, ON_RATE, ON_RATE})),
              (Actions{BadChipAction::PerChipDownclock{CHAIN, 0, 25}}));
    // The count starts again from one here. Had the two earlier verdicts still counted, this
    // window would already blacklist the chip.
    EXPECT_EQ(sup.observe(bad()), NOOP);
    EXPECT_EQ(sup.observe(bad()), NOOP);
    EXPECT_EQ(sup.observe(bad()),
              (Actions{BadChipAction::BlacklistChip{CHAIN, 0, BlacklistReason::HwErrorsExceedNonces}}));
    // The chip is already blacklisted, so a further bad verdict repeats no action although the
    // class stays bad.
    EXPECT_EQ(sup.observe(bad()), NOOP);
    EXPECT_EQ(sup.chip_state(CHAIN, 0).chip_class, ChipClass::Bad);
}

// Three silent windows make a chip missing, and a newly missing chip asks for a board reset. The
// chips fall silent three windows apart, so the requests come in windows 3, 6 and 9; the first two
// use up the budget of 2 and the third halts mining.
TEST(BadChipSupervisor, MissingChipsResetTheBoardWithinTheBudgetThenHalt) {
    BadChipSettings s = settings();
    s.min_samples = 1'000'000;  // no rate verdict ever: only silence classifies
    s.board_profile_step_fraction = 0.25F;  // one unhealthy chip of four
    s.board_reset_budget = 2;
    BadChipSupervisor sup = supervisor(s);
    const std::uint64_t on = ON_RATE;
    // Chip 0 silent from the first window, chip 1 from the fourth, chip 2 from
    // the seventh.
    const std::vector<std::vector<std::uint64_t>> windows{
        {0, on, on, on}, {0, on, on, on}, {0, on, on, on}, {0, 0, on, on}, {0, 0, on, on},
        {0, 0, on, on},  {0, 0, 0, on},   {0, 0, 0, on},   {0, 0, 0, on},
    };
    // The second value in BoardReset counts the resets so far. In the windows between, chips
    // already missing keep at least one of four unhealthy, which meets the fraction of 0.25 and
    // lowers the board profile instead.
    const std::vector<Actions> expected{
        NOOP,
        NOOP,
        {BadChipAction::BoardReset{CHAIN, 1}},
        {BadChipAction::ReduceBoardProfile{CHAIN}},
        {BadChipAction::ReduceBoardProfile{CHAIN}},
        {BadChipAction::BoardReset{CHAIN, 2}},
        {BadChipAction::ReduceBoardProfile{CHAIN}},
        {BadChipAction::ReduceBoardProfile{CHAIN}},
        {BadChipAction::HaltMining{HaltReason::BoardResetBudgetExhausted}},
    };
    // One supervisor sees all nine windows; a fresh one per step would lose the silent counts and
    // the resets already spent.
    for (std::size_t i = 0; i < windows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sup.observe(window(windows[i])), expected[i]);
    }
    EXPECT_EQ(sup.chip_state(CHAIN, 2).chip_class, ChipClass::Missing);
    EXPECT_EQ(sup.chip_state(CHAIN, 3).chip_class, ChipClass::Healthy);
}

TEST(BadChipSupervisor, AReturnedNonceOrErrorRestartsTheSilentCount) {
    BadChipSettings s = settings();
    s.min_samples = 1'000'000;
    BadChipSupervisor sup = supervisor(s);
    // Pairs of nonces and errors for chip 0. Two silent windows are followed by a nonce, two more
    // by an error, so the count never gets to three inside the loop.
    for (const auto& chip0 : std::vector<std::vector<std::uint64_t>>{{0, 0}, {0, 0}, {1, 0}, {0, 0}, {0, 0},
                                                                      {0, 1}, {0, 0}, {0, 0}}) {
        (void)sup.observe(window({chip0[0], ON_RATE}, {chip0[1], 0}));
        EXPECT_EQ(sup.chip_state(CHAIN, 0).chip_class, ChipClass::Healthy);
    }
    (void)sup.observe(window({0, ON_RATE}));
    // The third silent window in a row, after the two that end the list.
    EXPECT_EQ(sup.chip_state(CHAIN, 0).chip_class, ChipClass::Missing);
}

// 10 nonces of 31.1 are 32 %, which makes chip 0 degraded and leaves two healthy chips. A minimum
// of 3 therefore halts, and the halt replaces the board and chip actions. An empty window has zero
// healthy chips, which fails a minimum of 1 but meets a minimum of 0.
TEST(BadChipSupervisor, ChainVerdictEdges) {
    struct Case {
        const char* name;
        std::uint8_t min_operational;
        float fraction;
        ChipStatsSnapshot input;
        Actions expected;
    };
    const std::vector<Case> cases{
        {"empty window halts", 1, 0.5F, window({}), {BadChipAction::HaltMining{HaltReason::InsufficientHealthyChains}}},
        {"empty window without a minimum", 0, 0.5F, window({}), NOOP},
        {"fraction 0 acts on one chip",
         1,
         0.0F,
         window({10, ON_RATE, ON_RATE}),
         {BadChipAction::ReduceBoardProfile{CHAIN}, BadChipAction::PerChipDownclock{CHAIN, 0, 25}}},
        {"too few healthy chips",
         3,
         1.0F,
         window({10, ON_RATE, ON_RATE}),
         {BadChipAction::HaltMining{HaltReason::InsufficientHealthyChains}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BadChipSettings s = settings();
        s.min_operational_chips_per_chain = c.min_operational;
        s.board_profile_step_fraction = c.fraction;
        BadChipSupervisor sup = supervisor(s);
        EXPECT_EQ(sup.observe(c.input), c.expected);
    }
}

// Getting worse by rate takes one window, getting better takes a run of good ones: seven leave the
// chip degraded and the eighth makes it healthy.
TEST(BadChipSupervisor, GoodVerdictsInARowBringChipsBack) {
    BadChipSupervisor sup = supervisor(settings());
    EXPECT_EQ(sup.observe(window({10, ON_RATE})), (Actions{BadChipAction::PerChipDownclock{CHAIN, 0, 25}}));
    for (int i = 1; i <= 7; ++i) {
        // 100 nonces are over three times the expected count, enough to outweigh the poor windows
        // before them from the first good window on.
        EXPECT_EQ(sup.observe(window({100, ON_RATE})), NOOP);
        EXPECT_EQ(sup.chip_state(CHAIN, 0).chip_class, ChipClass::Degraded) << i;
    }
    EXPECT_EQ(sup.observe(window({100, ON_RATE})), NOOP);
    EXPECT_EQ(sup.chip_state(CHAIN, 0).chip_class, ChipClass::Healthy);

    // Bad, then 24 good verdicts make it degraded and the 25th healthy.
    BadChipSupervisor bad = supervisor(settings());
    (void)bad.observe(window({0, ON_RATE}, {20, 0}));
    (void)bad.observe(window({0, ON_RATE}, {20, 0}));
    // Stops the test here if the chip is not bad, since the counts below start from that class.
    ASSERT_EQ(bad.chip_state(CHAIN, 0).chip_class, ChipClass::Bad);
    for (int i = 1; i <= 23; ++i) (void)bad.observe(window({100, ON_RATE}));
    EXPECT_EQ(bad.chip_state(CHAIN, 0).chip_class, ChipClass::Bad);
    EXPECT_EQ(bad.observe(window({100, ON_RATE})), NOOP);  // no action for the step down to degraded
    EXPECT_EQ(bad.chip_state(CHAIN, 0).chip_class, ChipClass::Degraded);
    (void)bad.observe(window({100, ON_RATE}));
    EXPECT_EQ(bad.chip_state(CHAIN, 0).chip_class, ChipClass::Healthy);
}

TEST(BadChipSupervisor, DisabledIgnoresEveryWindow) {
    BadChipSettings s = settings();
    s.enabled = false;
    // With a grace of one, an enabled supervisor would call both chips missing after the second
    // window, so a healthy class shows that the window was ignored.
    s.missing_grace_windows = 1;
    BadChipSupervisor sup = supervisor(s);
    EXPECT_EQ(sup.observe(window({})), NOOP);
    EXPECT_EQ(sup.observe(window({0, 0})), NOOP);
    EXPECT_EQ(sup.chip_state(CHAIN, 0).chip_class, ChipClass::Healthy);
}

}  // namespace
