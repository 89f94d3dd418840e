#include <brovand/modes/relay/relay.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

namespace proxy = brovand::stratum_proxy;
namespace blog = brovand_common::log;
using brovand_common::sim::CaptureSubscriber;

TEST(RelayPreviews, AsciiAndHexCoverTheFirst192Bytes) {
    EXPECT_EQ(proxy::ascii_preview(std::string("\x0a\x41\xff", 3)), "\\nA.");
    EXPECT_EQ(proxy::hex_preview(std::string("\x0a\x41\xff", 3)), "0a 41 ff");
    EXPECT_EQ(proxy::ascii_preview(std::string("a\tb\r\n\0~", 7)), "a\\tb\\r\\n.~");
    const std::string big(300, 'x');
    EXPECT_EQ(proxy::ascii_preview(big), std::string(192, 'x'));
    const std::string hex = proxy::hex_preview(big);
    EXPECT_EQ(hex.size(), 192u * 3 - 1);
    EXPECT_EQ(hex.substr(0, 6), "78 78 ");
    EXPECT_EQ(hex.back(), '8');
}

TEST(RelayPreviews, FirstChunkIsJsonOnlyAsACompleteMethodLine) {
    struct Case {
        const char* name;
        std::string chunk;
        bool json;
    };
    const std::string subscribe = "{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[]}";
    const std::vector<Case> cases = {
        {"subscribe line", subscribe + "\n", true},
        {"no line feed yet", subscribe, false},
        {"spaces before the brace", "   " + subscribe + "\n", true},
        {"method is a number", "{\"id\":1,\"method\":7}\n", false},
        {"array", "[\"mining.subscribe\"]\n", false},
        {"invalid UTF-8 after the line", subscribe + "\n\xff", false},
        {"only the first line counts", "garbage\n" + subscribe + "\n", false},
        {"binary", std::string("\x00\x01\x02\n", 4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(proxy::is_json_method_line(c.chunk), c.json);
    }
}

TEST(RelayPreviews, SniffingNotesNotifyFromThePoolAndSubmitFromTheMiner) {
    CaptureSubscriber capture(blog::Level::Debug);
    proxy::ProxyStats stats;
    const std::string two = "{\"method\":\"mining.submit\",\"params\":[]}\n  {\"method\":\"mining.submit\"}";
    proxy::sniff_line(1, "bosminer->proxy", two, &stats);
    proxy::sniff_line(1, "proxy->bosminer", "{\"method\":\"mining.submit\"}\n", &stats);  // wrong way
    proxy::sniff_line(1, "bosminer->proxy", "{\"method\":\"mining.notify\"}\n", &stats);  // wrong way
    proxy::sniff_line(1, "proxy->bosminer", "{\"params\":[],\"method\":\"mining.notify\"}\n", &stats);
    proxy::sniff_line(1, "proxy->bosminer", "{\"method\":\"mining.no", &stats);  // half a line
    proxy::sniff_line(1, "proxy->bosminer", "{\"method\":\"mining.notify\"}\n", nullptr);
    EXPECT_EQ(capture.with_message("sniffed mining.submit").size(), 2u);
    EXPECT_EQ(capture.with_message("sniffed mining.notify").size(), 1u);
}

TEST(RelayPreviews, AuthorizePreviewsAreWithheldHoweverTheRequestIsSplit) {
    const std::string before = "{\"id\":1,\"method\":\"mining.subscribe\"}\n";
    const std::string authorize = "{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"w.1\",\"s3cret-pass\"]}\n";
    const std::string after = "{\"id\":3,\"method\":\"mining.submit\"}\n";
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<bool> withheld;
    };
    const std::size_t auth_split = authorize.find("mining.auth") + 11;
    const std::size_t pass_split = authorize.find("s3cret") + 3;
    const std::vector<Case> cases = {
        {"whole", {before, authorize, after}, {false, true, false}},
        {"split after mining.auth",
         {before + authorize.substr(0, auth_split), authorize.substr(auth_split), after},
         {false, true, false}},
        {"split inside the password",
         {before + authorize.substr(0, pass_split), authorize.substr(pass_split, 4), authorize.substr(pass_split + 4),
          after},
         {true, true, true, false}},
        {"one byte at a time through the line feed", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxy::AuthorizeRedactor redactor;
        if (c.chunks.empty()) {
            // Every byte from the one completing the method name to the line
            // feed is withheld; the password lies in between.
            const std::size_t method_end = authorize.find("mining.authorize") + 16;
            for (std::size_t i = 0; i < authorize.size(); ++i) {
                EXPECT_EQ(redactor.withhold(authorize.substr(i, 1)), i + 1 >= method_end) << i;
            }
            EXPECT_FALSE(redactor.withhold(after));
            continue;
        }
        for (std::size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(redactor.withhold(c.chunks[i]), c.withheld[i]) << i;
    }
}

TEST(RelayPreviews, ChunkEventCarriesRedactedPreviews) {
    CaptureSubscriber capture;
    proxy::log_chunk(4, "bosminer->proxy", "ab\n", 2, false);
    proxy::log_chunk(4, "bosminer->proxy", "pw\n", 3, true);
    const auto chunks = capture.with_message("chunk");
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].field("ascii"), "ab\\n");
    EXPECT_EQ(chunks[0].field("hex"), "61 62 0a");
    EXPECT_EQ(chunks[0].field("event_idx"), "2");
    EXPECT_EQ(chunks[0].field("has_newline"), "true");
    EXPECT_EQ(chunks[1].field("ascii"), "<redacted>");
    EXPECT_EQ(chunks[1].field("hex"), "<redacted>");
    EXPECT_EQ(chunks[1].field("bytes"), "3");
}

TEST(RelaySummary, RepliesAsTheMinersApiWritesThem) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<proxy::MinerSummary> summary;  // none: the error below
        const char* error;
    };
    const std::string doc = R"({"SUMMARY":[{"Accepted":12,"Rejected":3,"MHS 5s":13.5}]})";
    const std::vector<Case> cases = {
        {"NUL-terminated", doc + std::string(1, '\0'), proxy::MinerSummary{12, 3, 13.5}, nullptr},
        {"line feed, carriage return, spaces", doc + "\r\n  ", proxy::MinerSummary{12, 3, 13.5}, nullptr},
        {"bytes after the NUL", doc + std::string(1, '\0') + "x", std::nullopt, "bosminer summary JSON parse failed"},
        {"truncated", doc.substr(0, 20), std::nullopt, "bosminer summary JSON parse failed"},
        {"empty SUMMARY", R"({"SUMMARY":[]})", std::nullopt, "bosminer summary missing SUMMARY[0]"},
        {"SUMMARY an object", R"({"SUMMARY":{}})", std::nullopt, "bosminer summary missing SUMMARY[0]"},
        {"top-level array", R"([{"SUMMARY":[{}]}])", std::nullopt, "bosminer summary missing SUMMARY[0]"},
        {"lower case", R"({"summary":[{}]})", std::nullopt, "bosminer summary missing SUMMARY[0]"},
        {"first element null", R"({"SUMMARY":[null]})", proxy::MinerSummary{0, 0, 0.0}, nullptr},
        {"counts not non-negative integers", R"({"SUMMARY":[{"Accepted":12.0,"Rejected":-1,"MHS 5s":"9"}]})",
         proxy::MinerSummary{0, 0, 0.0}, nullptr},
        {"text count, negative rate", R"({"SUMMARY":[{"Accepted":"5","MHS 5s":-5}]})", proxy::MinerSummary{0, 0, -5.0},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = proxy::parse_summary_reply(c.reply);
        if (c.summary) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
            EXPECT_EQ(*parsed, *c.summary);
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().message(), c.error);
        }
    }
    EXPECT_EQ(proxy::mhs_to_milli(13.5), 13500u);
    EXPECT_EQ(proxy::mhs_to_milli(0.0009), 0u);
    EXPECT_EQ(proxy::mhs_to_milli(-5), 0u);
    EXPECT_EQ(proxy::mhs_to_milli(std::numeric_limits<double>::quiet_NaN()), 0u);
    EXPECT_EQ(proxy::mhs_to_milli(1e300), std::numeric_limits<std::uint64_t>::max());
}

TEST(RelayHealthView, MinerProcessByCommOrCommandLine) {
    struct Proc {
        const char* pid;
        const char* comm;  // nullptr: no comm file
        std::string cmdline;
    };
    struct Case {
        const char* name;
        std::vector<Proc> procs;
        std::optional<std::uint32_t> found;
    };
    const std::vector<Case> cases = {
        {"comm with line feed", {{"10", "sshd\n", "sshd"}, {"42", "bosminer\n", "x"}}, 42},
        {"comm containing the name", {{"7", "bosminer-plus\n", ""}}, 7},
        {"command line argument", {{"9", "sh\n", std::string("sh\0/var/log/bosminer.log\0", 25)}}, 9},
        {"name split by a NUL", {{"9", "sh\n", std::string("bos\0miner\0", 10)}}, std::nullopt},
        {"upper case", {{"9", "BOSMINER\n", "BOSMINER"}}, std::nullopt},
        {"unreadable comm, matching command line", {{"5", nullptr, "/usr/bin/bosminer"}}, 5},
        {"names that are not ids", {{"self", "bosminer\n", ""}, {"-3", "bosminer\n", ""}}, std::nullopt},
        {"beyond u32", {{"4294967296", "bosminer\n", ""}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brovand_common::sim::TempRoot root;
        root.write("/proc/uptime", "1.0 1.0\n");
        for (const Proc& p : c.procs) {
            const std::string dir = std::string("/proc/") + p.pid;
            if (p.comm != nullptr) root.write(dir + "/comm", p.comm);
            root.write(dir + "/cmdline", p.cmdline);
        }
        EXPECT_EQ(proxy::find_miner_process(root.root()), c.found);
    }
    brovand_common::sim::TempRoot empty;
    EXPECT_EQ(proxy::find_miner_process(empty.root()), std::nullopt);  // no /proc at all
}

TEST(RelayHealthView, PidHistoryKeepsChangesOnlyAndTheNewestEight) {
    std::vector<std::uint32_t> history;
    for (const std::optional<std::uint32_t> pid : {std::optional<std::uint32_t>(100), {100}, {}, {200}, {100}}) {
        proxy::note_pid(history, pid);
    }
    EXPECT_EQ(history, (std::vector<std::uint32_t>{100, 200, 100}));
    for (std::uint32_t pid = 1; pid <= 9; ++pid) proxy::note_pid(history, pid);
    EXPECT_EQ(history, (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(RelayHealthView, SnapshotFromTheSharedCounters) {
    proxy::ProxyStats stats;
    auto fresh = proxy::health_snapshot(stats, std::nullopt, {});
    auto expected = brovand_api::serde_types::RuntimeHealthSnapshot::for_mode(
        brovand_api::serde_types::RuntimeHealthMode::Proxy);
    EXPECT_EQ(fresh, expected);  // nothing polled yet: the channel's seed

    stats.bosminer_alive = true;
    stats.last_poll_ok = true;
    stats.last_poll_ok_unix_s = std::numeric_limits<std::uint64_t>::max() / 10;
    stats.last_poll_attempt_unix_s = 1'700'000'000;
    stats.alarm_bits = proxy::ALARM_CGMINER_UNREACHABLE;
    stats.accepted = 12;
    stats.rejected = 3;
    stats.mhs_5s_milli = 13500;
    stats.consecutive_failures = 4;
    const auto s = proxy::health_snapshot(stats, 77, {70, 77});
    EXPECT_TRUE(s.bosminer_alive);
    EXPECT_EQ(s.pid, 77u);
    EXPECT_EQ(s.pid_history, (std::vector<std::uint32_t>{70, 77}));
    EXPECT_EQ(s.last_seen_ms, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(s.last_poll_ms, 1'700'000'000'000u);
    EXPECT_EQ(s.blockers, (std::vector<std::string>{"cgminer_unreachable"}));
    EXPECT_EQ(s.mhs_5s, 13.5);
    EXPECT_EQ(s.cgminer_reachable, true);
    EXPECT_EQ(s.consecutive_failures, 4u);
}

}  // namespace
