/*
 * Checks which ring slot the next work may take, what a dispatched work item can rebuild about its
 * header, and which nonces count as repeats. The ring tests pass in the cursor and the time
 * themselves, so the age limit is tested to the millisecond. The dedup tests build up from single
 * keys, through pruning at its limits, to long random streams compared with a plain ordered-set
 * model. The random generators have fixed seeds, so a failure comes back on the next run.
 */
#include "work_dispatcher_test_support.hpp"

#include <brovand/work_dispatcher/work_ring.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace wd = brovand::work_dispatcher;
using wd_test::make_work;
using wd_test::small_job;

// Well past the clock's zero, so that taking an age off it stays positive.
const wd::Instant T0 = wd::Instant{} + 1000s;

TEST(WorkDispatcherWorkRing, NextWorkIdTakesEmptySlotsInOrderAndWraps) {
    wd::WorkRing ring(4);
    std::uint16_t cursor = 0;
    // Nothing is stored between the calls, so all slots stay empty and the order comes from the
    // cursor alone. After the highest id, 3, it wraps to 0.
    for (std::uint16_t expect : {0, 1, 2, 3, 0}) EXPECT_EQ(wd::next_work_id(cursor, 3, ring, T0), expect);
}

TEST(WorkDispatcherWorkRing, NextWorkIdSkipsSlotsYoungerThanFiveSeconds) {
    const auto job = small_job();
    struct Case {
        std::chrono::milliseconds age;
        bool reusable;
    };
    // The limit is inclusive: 4999 ms is too young and 5000 ms is reusable. An age of -3 s is work
    // stamped in the future, which must count as young and not wrap to a huge age.
    for (const Case c : {Case{4999ms, false}, Case{5000ms, true}, Case{-3s, false}}) {
        SCOPED_TRACE(c.age.count());
        wd::WorkRing ring(2);
        ring.store(0, make_work(job, 0x1398, 0, T0 - c.age));
        // Slot 1 is brand new in every case, so slot 0 alone decides the outcome.
        ring.store(1, make_work(job, 0x1398, 1, T0));
        std::uint16_t cursor = 0;
        const auto id = wd::next_work_id(cursor, 1, ring, T0);
        if (c.reusable) {
            EXPECT_EQ(id, 0);
            // The cursor moves to one past the id handed out.
            EXPECT_EQ(cursor, 1);
        } else {
            // A full round without a usable slot: nothing, cursor back where it started.
            EXPECT_EQ(id, std::nullopt);
            EXPECT_EQ(cursor, 0);
        }
    }
}

TEST(WorkDispatcherWorkRing, VersionBitsStringsCountUpUnderTheMask) {
    const auto bits = wd::version_bits_strings(0x1397, 0x20000000, 0x1FFFE000, 3);
    // The count is spread over the bits of the mask, whose lowest is 0x2000, so the strings for 0,
    // 1 and 2 are 00000000, 00002000 and 00004000.
    ASSERT_EQ(bits.size(), 3u);
    EXPECT_EQ(bits[0], "00000000");
    EXPECT_EQ(bits[1], "00002000");
    EXPECT_EQ(bits[2], "00004000");
    // Two reasons for having no bits: a chip whose family does not roll by midstate, even with a
    // mask, and a rolling chip with a zero mask. The result still has one entry per midstate, so
    // callers can index it.
    for (auto [chip, mask] : {std::pair<std::uint16_t, std::uint32_t>{0x1366, 0x1FFFE000}, {0x1398, 0}}) {
        const auto none = wd::version_bits_strings(chip, 0x20000000, mask, 2);
        EXPECT_EQ(none, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    }
}

TEST(WorkDispatcherWorkRing, DispatchedWorkDerivesWhatTheBuiltWorkCarried) {
    const auto job = small_job(0x1FFFE000);
    // Built a second time from the same counter and mask as make_work uses, which gives the
    // expected values independently of the stored item.
    brovand_stratum::work::WorkCounter counter{0x0102, job.version_mask};
    const auto built = brovand_stratum::work::build_work(counter, job);
    const auto work = make_work(job, 0x1398, 9, T0, 0x0102);
    EXPECT_EQ(work->extranonce2(), built.extranonce2);
    EXPECT_EQ(work->header_tail(), built.header_tail);
    const auto strings = wd::version_bits_strings(0x1398, built.version, built.version_mask, built.midstates.size());
    for (std::size_t k = 0; k < built.midstates.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(work->version_bits(k), strings[k]);
        EXPECT_EQ(work->midstate_version(k), built.rolled_version(k));
        EXPECT_EQ(work->header80(work->midstate_version(k), 0xABCDEF01), built.header(k, 0xABCDEF01));
    }
    // Index 8 lies past the last midstate and must give nothing instead of reading beyond the end.
    EXPECT_EQ(work->version_bits(8), std::nullopt);
    EXPECT_TRUE(work->has_distinct_versions());
    // The same job for a family that rolls in the chip carries no bits.
    const auto own = make_work(job, 0x1366, 9, T0);
    // The job has a mask, but make_work passes 0 for this chip, which leaves a single midstate.
    EXPECT_EQ(own->midstates.size(), 1u);
    EXPECT_EQ(own->version_bits(0), std::nullopt);
    EXPECT_FALSE(own->has_distinct_versions());
}

TEST(WorkDispatcherDedup, InsertReportsNewKeysOnce) {
    wd::NonceDedupSet set;
    // A key is generation, nonce and midstate, and a change in any one of them makes it new. The
    // second argument is the current generation.
    EXPECT_TRUE(set.insert({5, 0xABC, 0}, 5));
    EXPECT_FALSE(set.insert({5, 0xABC, 0}, 5));
    EXPECT_TRUE(set.insert({5, 0xABC, 1}, 5));
    EXPECT_TRUE(set.insert({6, 0xABC, 0}, 6));
    EXPECT_EQ(set.size(), 3u);
}

TEST(WorkDispatcherDedup, PrunesOnlyAboveFourThousandKeysAndOnlyOldGenerations) {
    struct Case {
        std::uint64_t g;
        std::size_t keys;
        std::size_t expect;
    };
    // 10 keys of generation g - 2049, the rest of generation g.
    for (const Case c : {Case{5000, 4001, 3991}, Case{5000, 4000, 4000}, Case{2000, 4001, 4001}}) {
        SCOPED_TRACE(c.g);
        wd::NonceDedupSet set;
        // With g = 5000 the old keys are of generation 2951 and the cutoff is 5000 - 2048 = 2952,
        // so the 4001st key drops all ten and leaves 3991. With 4000 keys the limit is not passed.
        // With g = 2000 the cutoff stops at 0, and keys of generation 0 are not below it.
        const std::uint64_t old_gen = c.g >= 2049 ? c.g - 2049 : 0;
        for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(set.insert({old_gen, i, 0}, old_gen));
        for (std::uint32_t i = 0; i + 10 < c.keys; ++i) ASSERT_TRUE(set.insert({c.g, i, 0}, c.g));
        EXPECT_EQ(set.size(), c.expect);
        EXPECT_EQ(set.contains({c.g, 0, 0}), true);
    }
}

TEST(WorkDispatcherDedup, KeysWithinTheWindowSurviveAboveFourThousand) {
    // Every key is younger than 2048 generations: none may go, however many.
    wd::NonceDedupSet set;
    // Eight keys per generation put 10000 keys into generations 3000 to 4249, a span of 1250.
    for (std::uint32_t i = 0; i < 10000; ++i) ASSERT_TRUE(set.insert({3000 + i / 8, i, 0}, 3000 + i / 8));
    EXPECT_EQ(set.size(), 10000u);
    // At generation 5000 the cutoff is 2952, still below the oldest key, so the sampled keys must
    // all be reported as repeats.
    for (std::uint32_t i = 0; i < 10000; i += 97) EXPECT_FALSE(set.insert({3000 + i / 8, i, 0}, 5000));
}

TEST(WorkDispatcherDedup, PruningKeepsExactlyTheYoungerKeys) {
    // Random keys over many generations, out of order: after a prune every
    // kept key is still found and every pruned key is gone.
    std::mt19937_64 rng(7);
    wd::NonceDedupSet set;
    std::set<std::tuple<std::uint64_t, std::uint32_t, std::uint8_t>> model;
    for (int i = 0; i < 3000; ++i) {
        // Small ranges on purpose: 3000 draws from 600 * 50 * 2 = 60000 possible keys bring some
        // repeats.
        const wd::NonceDedupKey key{rng() % 600, static_cast<std::uint32_t>(rng() % 50), static_cast<std::uint8_t>(rng() % 2)};
        // At most 3000 keys go in, below the 4000 limit, so no insert prunes and prune_below does
        // all the dropping.
        EXPECT_EQ(set.insert(key, 0), model.emplace(key.generation, key.nonce, key.midstate).second);
    }
    EXPECT_EQ(set.prune_below(300), static_cast<std::size_t>(std::count_if(
                                         model.begin(), model.end(), [](const auto& k) { return std::get<0>(k) < 300; })));
    // Walks all 60000 possible keys, so a key lost by mistake and one wrongly found both fail.
    for (std::uint64_t g = 0; g < 600; ++g)
        for (std::uint32_t n = 0; n < 50; ++n)
            for (std::uint8_t m = 0; m < 2; ++m)
                ASSERT_EQ(set.contains({g, n, m}), g >= 300 && model.count({g, n, m}) == 1) << g << " " << n;
}

TEST(WorkDispatcherDedup, MatchesTheFilterRuleOverLongStreams) {
    // The rule itself, kept in an ordered set: a key is new once; an insert
    // of a new key that leaves more than 4000 keys drops every key older
    // than generation_now - 2048. Each stream runs past several prunes.
    struct Reference {
        // The generation comes first in the tuple, so the keys to drop form one run at the front
        // and lower_bound finds its end.
        std::set<std::tuple<std::uint64_t, std::uint32_t, std::uint8_t>> keys;
        bool insert(const wd::NonceDedupKey& k, std::uint64_t now) {
            // A repeat returns before the size check, so it cannot set off a prune.
            if (!keys.emplace(k.generation, k.nonce, k.midstate).second) return false;
            if (keys.size() > 4000) {
                // Stops at 0 for the first 2048 generations, where a plain unsigned subtraction
                // would wrap and drop everything. At generation 2050 the cutoff is 2 and
                // generation 1 goes.
                const std::uint64_t t = now > 2048 ? now - 2048 : 0;
                keys.erase(keys.begin(), keys.lower_bound({t, 0, 0}));
            }
            return true;
        }
    };
    enum class Nonces { Random, Consecutive, HighBitsOnly };
    struct Case {
        const char* name;
        std::uint32_t per_generation;  // nonces reported for each new work
        std::uint32_t lag;             // how many older works still report
        Nonces nonces;
        std::uint32_t midstates;
    };
    const Case cases[] = {
        {"one work at a time, a burst each", 12, 0, Nonces::Consecutive, 1},
        {"nonces for the last 6 works interleaved", 4, 6, Nonces::Random, 4},
        {"two nonces per work, a long tail of old work", 2, 40, Nonces::Random, 1},
        {"nonces differing only in their top byte", 3, 2, Nonces::HighBitsOnly, 2},
        {"a burst, then a trickle", 0, 3, Nonces::Consecutive, 1},
        {"one nonce per work, as in service", 1, 0, Nonces::Random, 4},
        {"a generation just past the list's few keys", 9, 1, Nonces::Random, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(11);
        wd::NonceDedupSet set;
        Reference ref;
        std::uint32_t counter = 0;
        std::vector<wd::NonceDedupKey> sent;
        // 3000 generations run past the 2048 window, so the cutoff rises above 0 and prunes really
        // remove keys.
        for (std::uint64_t g = 1; g <= 3000; ++g) {
            // "A burst, then a trickle": 600 nonces for each of the first 10 works, then 1.
            const std::uint32_t per = c.per_generation != 0 ? c.per_generation : (g <= 10 ? 600 : 1);
            for (std::uint32_t i = 0; i < per; ++i) {
                // Picks one of the last lag + 1 works. The g - 1 bound keeps the result at 1 or
                // more: with g = 3 and a lag of 6, a draw of 5 is cut to 2 and gives work 1.
                const std::uint64_t work = g - std::min<std::uint64_t>(g - 1, c.lag == 0 ? 0 : rng() % (c.lag + 1));
                std::uint32_t nonce = 0;
                switch (c.nonces) {
                    case Nonces::Random: nonce = static_cast<std::uint32_t>(rng()); break;
                    case Nonces::Consecutive: nonce = ++counter; break;
                    // The low 24 bits are all zero, which would crowd a table that picks its place
                    // from the low bits alone.
                    case Nonces::HighBitsOnly: nonce = (++counter) << 24; break;
                }
                const wd::NonceDedupKey key{work, nonce, static_cast<std::uint8_t>(rng() % c.midstates)};
                ASSERT_EQ(set.insert(key, g), ref.insert(key, g)) << g;
                sent.push_back(key);
                // Chips repeat themselves now and then; sometimes a nonce long gone.
                if (rng() % 8 == 0) {
                    // Taken from the last 50 keys sent, or from fewer early on. The list already
                    // holds the key just pushed, so the modulus is at least 1.
                    const wd::NonceDedupKey again = sent[sent.size() - 1 - rng() % std::min<std::size_t>(sent.size(), 50)];
                    ASSERT_EQ(set.insert(again, g), ref.insert(again, g)) << g;
                }
                if (rng() % 64 == 0) {
                    // Drawn from the whole history, so it may have been pruned. Such a key counts
                    // as new again, and both sides must say so.
                    const wd::NonceDedupKey old = sent[rng() % sent.size()];
                    ASSERT_EQ(set.insert(old, g), ref.insert(old, g)) << g;
                }
            }
            // Comparing sizes after each generation catches a prune that came too early or too
            // late even when no insert gave a different answer.
            ASSERT_EQ(set.size(), ref.keys.size()) << g;
        }
        // A sample of everything sent, pruned keys included, so contains is checked for both
        // answers.
        for (std::size_t i = 0; i < sent.size(); i += 7)
            ASSERT_EQ(set.contains(sent[i]),
                      ref.keys.count({sent[i].generation, sent[i].nonce, sent[i].midstate}) == 1)
                << i;
    }
}

}  // namespace
