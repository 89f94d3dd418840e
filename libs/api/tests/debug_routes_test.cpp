// The hacker-mode debug routes through the router: the gate order and its
// refusals, the log tail, the tool-backed reads, the PID routes against the
// gain queue and the sample channel, and the supply on the simulated bus.

#include "supply_bus_fixture.hpp"
#include "route_call_fixture.hpp"

#include <brovand_api/auth/store.hpp>
#include <brovand_api/i2c_port.hpp>
#include <brovand_api/routes/debug/debug.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>
#include <brovand_hal/sim/i2c_target.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using brovand_api::test::RouteCallFixture;
using brovand_api_types::OperatingMode;
using nlohmann::json;
namespace rest = brovand_api::rest;
namespace hsim = brovand_hal::sim;

// Starts in hacker mode but without capabilities, so a test of a write route calls
// grant_capabilities first. The runner is shared with the state, which lets a test script tool
// output and see which commands a route ran.
class DebugRoutes : public RouteCallFixture {
protected:
    DebugRoutes() : runner(std::make_shared<brovand_common::sim::FakeCommandRunner>()) {
        state->runner = runner;
        state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(OperatingMode::Hacker);
    }
    std::shared_ptr<brovand_common::sim::FakeCommandRunner> runner;
};

// Each write route: capability first, then mode, then confirmation; no
// refusal logs, audits or runs anything.
TEST_F(DebugRoutes, WriteGatesRefuseInOrder) {
    // Each body lacks its closing brace on purpose: the loop appends either "}" or a confirm field
    // with the brace, so one text serves the confirmed and the unconfirmed requests.
    struct Case {
        const char* path;
        const char* body;
        // The answer once all three gates are open. It is still an error here, since a 501 route
        // sends nothing and the 503 routes lack a gain queue or a supply.
        int passed_status;
    };
    const Case cases[] = {
        {"/api/debug/chip/voltage", R"({"chain":0,"pic_value":100)", 501},
        {"/api/debug/chip/frequency", R"({"chain":1,"chip":5,"freq_mhz":650)", 501},
        {"/api/debug/asic-command", R"({"chain":1,"command":"ping")", 501},
        {"/api/debug/i2c", R"({"bus":1,"addr":"0x48","data":[])", 501},
        {"/api/debug/registers", R"({"chain":7,"offset":"0x10","value":"0x1")", 501},
        {"/api/debug/pid-params", R"({"kp":1,"ki":1,"kd":1)", 503},
        // No supply on the bus: the smart path cannot open it.
        {"/api/debug/psu/control", R"({"action":"feed_watchdog")", 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Taken per route, because the voltage and PSU cases each add a record at the end of their
        // own pass and would upset a count taken once before the loop.
        const std::size_t audited_before = audit_count();
        const std::string confirmed = std::string(c.body) + R"(,"confirm":true})";
        // No identity: the capability refusal, whatever the mode says.
        state->hardware_info->info.reset();
        state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(OperatingMode::Standard);
        // Both the identity and the mode are wrong at this point, so a 409 instead of a 403 proves
        // that the capability is checked first.
        const auto cap = post(c.path, confirmed);
        EXPECT_EQ(cap.status, 409) << cap.body;
        EXPECT_EQ(json::parse(cap.body)["kind"], "unknown-hardware");

        grant_capabilities();
        // Capabilities are now granted while the mode is still Standard, and the request is
        // confirmed, so the mode is the one gate left to refuse.
        const auto mode = post(c.path, confirmed);
        EXPECT_EQ(mode.status, 403);
        EXPECT_EQ(json::parse(mode.body)["required_mode"], "hacker");

        state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(OperatingMode::Hacker);
        // A missing confirm and an explicit false must be refused alike.
        const std::array<std::string, 2> unconfirmed_bodies{std::string(c.body) + "}",
                                                            std::string(c.body) + R"(,"confirm":false})"};
        for (const std::string& body : unconfirmed_bodies) {
            const auto unconfirmed = post(c.path, body);
            EXPECT_EQ(unconfirmed.status, 403);
            EXPECT_EQ(json::parse(unconfirmed.body)["error"], "Hacker mode write operation requires confirmation");
        }
        // Compared before the confirmed request below, which is allowed to write an audit record.
        EXPECT_EQ(audit_count(), audited_before);
        EXPECT_EQ(post(c.path, confirmed).status, c.passed_status);
    }
    // Only the voltage attempt and the PSU request are audited.
    EXPECT_EQ(audit_count(), 2U);
    EXPECT_TRUE(runner->calls().empty());
    // With the gates open, 256 is one past what a byte holds, so the range check answers 422
    // before the route gets to its 501.
    EXPECT_EQ(post("/api/debug/chip/voltage", R"({"chain":0,"pic_value":256,"confirm":true})").status, 422);
}

TEST_F(DebugRoutes, ChipVoltageEchoesTheEstimate) {
    grant_capabilities();
    const auto r = post("/api/debug/chip/voltage", R"({"chain":0,"pic_value":100,"confirm":true})");
    ASSERT_EQ(r.status, 501);
    const json body = json::parse(r.body);
    // The estimate is linear in the PIC value and falls as the value rises: for 100 it is 1508.42
    // / 170.42, about 8.85 V.
    EXPECT_NEAR(body["estimated_voltage_v"].get<double>(), (1608.42 - 100) / 170.42, 1e-12);
    EXPECT_EQ(body["message"], "Voltage set via PIC not yet wired");
    const auto records = audit_records();
    ASSERT_EQ(records.size(), 1U);
    // The route answers 501, yet the attempt is still audited, under an actor name that marks it
    // as an attempt.
    EXPECT_EQ(records[0].actor, "rest_attempt");
    EXPECT_TRUE(std::holds_alternative<brovand_api_types::audit_log::VoltageOverrideAttempted>(records[0].event));
}

TEST_F(DebugRoutes, LogTailBoundsLinesAndBytes) {
    // No log has been written yet, and asking for zero lines does not hide that.
    EXPECT_EQ(get("/api/debug/log?lines=0").status, 404);
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    tmp.write("/tmp/brovand.log", fifty);
    json doc = json::parse(get("/api/debug/log").body);
    EXPECT_EQ(doc["count"], 50);
    EXPECT_EQ(doc["requested_lines"], 100);
    EXPECT_EQ(doc["lines"][1], "line 1");
    doc = json::parse(get("/api/debug/log?lines=5000").body);
    // The reply echoes the number asked for, even above the limit, and reports the limit
    // separately as max_lines.
    EXPECT_EQ(doc["requested_lines"], 5000);
    EXPECT_EQ(doc["max_lines"], 1000);
    // The filter looks at the last n lines only.
    doc = json::parse(get("/api/debug/log?lines=10&grep=line+4").body);
    EXPECT_EQ(doc["lines"], (json{"line 40", "line 41", "line 42", "line 43", "line 44", "line 45", "line 46",
                                  "line 47", "line 48", "line 49"}));
    tmp.write("/tmp/brovand.log", "a+b\nab\n");
    // %2B decodes to a real plus, which is matched as plain text: "a+b" contains it and "ab" does
    // not.
    EXPECT_EQ(json::parse(get("/api/debug/log?grep=%2B").body)["lines"], json{"a+b"});
    // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit count can hold. It must be
    // refused, not wrapped to 0.
    for (const char* q : {"lines=-1", "lines=abc", "lines=4294967296"}) {
        SCOPED_TRACE(q);
        EXPECT_EQ(get(std::string("/api/debug/log?") + q).status, 400);
    }

    struct Size {
        std::size_t bytes;
        bool truncated;
    };
    // The tail reads at most 262144 bytes. A file of exactly that size is read whole, while one of
    // 300000 bytes loses its start, and "first" with it.
    for (const Size s : {Size{300000, true}, Size{262144, false}}) {
        SCOPED_TRACE(s.bytes);
        std::string big = "first\n";
        while (big.size() < s.bytes) big += std::string(99, 'x') + "\n";
        // The loop overshoots, so the text is cut to the exact size. The cut may fall inside a
        // line, hence the newline put at the end.
        big.resize(s.bytes);
        big.back() = '\n';
        tmp.write("/tmp/brovand.log", big);
        // Called directly with a line count far above the roughly 2600 lines that fit in the byte
        // limit, so the byte limit alone decides what is dropped.
        auto tail = rest::read_log_tail(tmp.root(), 100000, std::nullopt);
        ASSERT_TRUE(tail);
        EXPECT_EQ(tail->truncated, s.truncated);
        EXPECT_EQ(tail->read_bytes, 262144U);
        EXPECT_EQ(tail->file_size_bytes, s.bytes);
        EXPECT_EQ(tail->lines.front() == "first", !s.truncated);
    }
    // 0xFF can't occur in UTF-8, and JSON text must be valid UTF-8, so the byte comes back as the
    // replacement character U+FFFD, encoded as EF BF BD.
    tmp.write("/tmp/brovand.log", "bad \xff byte\n");
    EXPECT_EQ(rest::read_log_tail(tmp.root(), 5, std::nullopt)->lines.front(), "bad \xEF\xBF\xBD byte");

    // Reading the log needs hacker mode as well, although it changes nothing.
    state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(OperatingMode::Standard);
    EXPECT_EQ(get("/api/debug/log").status, 403);
}

TEST(MaskLogLine, RedactsSecretValues) {
    struct Case {
        const char* in;
        const char* out;
    };
    // In the key = value form the indentation stays but the spaces around the sign go. In the JSON
    // form the quotes and the trailing comma stay, so the masked line keeps its shape.
    const Case cases[] = {
        {"  pool.password = hunter2", "  pool.password=<redacted>"},
        {R"(  "api_key": "abc",)", R"(  "api_key": "<redacted>",)"},
        {"  speed = 5", "  speed = 5"},
        {"Token: x", "Token: x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(brovand_api::rest::mask_log_line(c.in), c.out);
    }
}

// The service's side of the debug port: records each exchange and answers
// from a script (a byte, or a bus error).
class FakeI2cPort final : public brovand_api::I2cDebugPort {
public:
    // An empty written list marks a plain read; a register read leaves its pointer byte there.
    struct Exchange {
        std::uint8_t addr;
        std::vector<std::uint8_t> written;
    };
    // The service in these tests owns bus 0, which is why a query for bus 1 is refused below.
    std::uint8_t bus() const override { return 0; }
    brovand_hal::HalResult<std::vector<std::uint8_t>> read(std::uint8_t addr, std::uint32_t) override {
        return answer(addr, {});
    }
    brovand_hal::HalResult<std::vector<std::uint8_t>> write_read(std::uint8_t addr, std::span<const std::uint8_t> bytes,
                                                                 std::uint32_t) override {
        return answer(addr, {bytes.begin(), bytes.end()});
    }
    // Reset this to make the following exchanges fail with a bus error; otherwise each one answers
    // with this single byte, whatever length was asked for.
    std::optional<std::uint8_t> next = 0x1a;
    std::vector<Exchange> exchanges;

private:
    brovand_hal::HalResult<std::vector<std::uint8_t>> answer(std::uint8_t addr, std::vector<std::uint8_t> written) {
        // Recorded before the scripted failure is returned, so an empty list proves that nothing
        // was tried, not merely that nothing succeeded.
        exchanges.push_back({addr, std::move(written)});
        if (!next) return std::unexpected(brovand_hal::HalError::other("NACK"));
        return std::vector<std::uint8_t>{*next};
    }
};

class DebugI2cRead : public DebugRoutes {
protected:
    // The base constructor has already set hacker mode, so with the port installed and
    // capabilities granted, what a register read still lacks is a writing session and the
    // confirmation.
    DebugI2cRead() {
        state->i2c_port->install(port);
        grant_capabilities();
    }
    // An owner password and one session of the given scope.
    void sign_in(bool read_only) {
        namespace auth = brovand_api::auth;
        auth::AuthData data;
        data.version = 2;
        // The hash need not match a password, because the session is created directly and no login
        // takes place.
        data.password_hash = "$argon2id$placeholder";
        auto issued = auth::create_session(*state->auth, data, std::nullopt);
        ASSERT_TRUE(issued);
        // The role is changed before the save, so the store the routes consult holds the
        // restricted session.
        if (read_only) data.sessions.back().role = auth::SessionRole::ReadOnly;
        ASSERT_TRUE(auth::save_auth_store(*state->auth, data));
        // Later requests of the test carry this token. A second sign_in saves a new store and
        // replaces the header, so a test can move from a read-only session to a writing one.
        headers.set("authorization", "Bearer " + issued->token);
    }
    std::shared_ptr<FakeI2cPort> port = std::make_shared<FakeI2cPort>();
};

TEST_F(DebugI2cRead, PlainReadGoesThroughTheService) {
    json doc = json::parse(get("/api/debug/i2c?bus=0&addr=0x48").body);
    EXPECT_EQ(doc, (json{{"addr", "0x48"}, {"bus", 0}, {"data", "0x1a"}, {"reg", nullptr}, {"status", "ok"}}));
    ASSERT_EQ(port->exchanges.size(), 1U);
    EXPECT_EQ(port->exchanges[0].addr, 0x48);
    // Without a reg parameter nothing may be written to the device, not even a register pointer.
    // That is why this read passes with neither a session nor a confirmation.
    EXPECT_TRUE(port->exchanges[0].written.empty());

    // With no scripted byte the port reports an error, which the route turns into 502 and a status
    // text.
    port->next.reset();
    const auto nack = get("/api/debug/i2c?bus=0&addr=50");
    EXPECT_EQ(nack.status, 502);
    EXPECT_EQ(json::parse(nack.body)["status"], "NACK/EIO — device not responding");
    EXPECT_TRUE(runner->calls().empty());
}

// Nothing reaches the bus for a text that is not an address (a lenient
// reading would turn these into the general-call address 0x00), a reserved
// address, a bad register, a bus the service does not own or a missing
// service.
TEST_F(DebugI2cRead, BadInputIsRefusedBeforeTheBus) {
    // The register cases need a session that may write. Without it they would be refused for the
    // session, and the bad register text would not be what is tested.
    sign_in(false);
    struct Case {
        const char* query;
        // The field the error must name, or null where the status alone is checked.
        const char* field;
    };
    // Besides malformed texts, the list holds well-formed addresses that 7-bit I2C reserves: 0x00
    // is the general call and 0x78 opens the reserved top range.
    const Case cases[] = {
        {"bus=0&addr=zz&reg=6&confirm=true", "addr"},
        {"bus=0&addr=-1", "addr"},
        {"bus=0&addr=0x1ff", "addr"},
        {"bus=0&addr=0x0x48", "addr"},
        {"bus=0&addr=0x00", "addr"},
        {"bus=0&addr=0x78", "addr"},
        {"bus=0&addr=", "addr"},
        {"bus=0&addr=0x48&reg=0x100&confirm=true", "reg"},
        {"bus=0&addr=0x48&reg=zz&confirm=true", "reg"},
        {"bus=1&addr=0x48", "bus"},
        {"bus=256&addr=0x48", nullptr},
        {"bus=0&addr=0x48&confirm=yes", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto r = get(std::string("/api/debug/i2c?") + c.query);
        EXPECT_EQ(r.status, 400) << r.body;
        if (c.field) {
            const json body = json::parse(r.body);
            EXPECT_EQ(body["error"], std::string("Invalid ") + c.field);
            EXPECT_TRUE(body["detail"].get<std::string>().starts_with(std::string(c.field) + " must be "));
        }
    }
    // Must come before the reset below, which gives up the pointer it reads through.
    EXPECT_TRUE(port->exchanges.empty());
    // Dropping the fixture's pointer is enough to make the route answer 503, so the installed slot
    // must not keep the port alive.
    port.reset();
    EXPECT_EQ(get("/api/debug/i2c?bus=0&addr=0x48").status, 503);
    EXPECT_TRUE(runner->calls().empty());
}

// The register pointer write: hacker mode, the confirmation and a session
// that may write; a read-only session, no session at all (first boot or a
// password opt-out) and a missing confirmation send nothing.
TEST_F(DebugI2cRead, RegisterReadIsAGatedWrite) {
    const std::string q = "/api/debug/i2c?bus=0&addr=0x48&reg=0x0A";
    // No sign-in has happened yet: a missing session is refused with the same text as a read-only
    // one, even though the request is confirmed.
    EXPECT_EQ(json::parse(get(q + "&confirm=true").body)["error"], "Read-only session");
    sign_in(true);
    EXPECT_EQ(json::parse(get(q + "&confirm=true").body)["error"], "Read-only session");
    sign_in(false);
    for (const char* confirm : {"", "&confirm=false"}) {
        SCOPED_TRACE(confirm);
        const auto r = get(q + confirm);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(json::parse(r.body)["error"], "Hacker mode write operation requires confirmation");
    }
    state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(OperatingMode::Standard);
    // The session may write and the request is confirmed, so the mode is what refuses here.
    EXPECT_EQ(json::parse(get(q + "&confirm=true").body)["required_mode"], "hacker");
    EXPECT_TRUE(port->exchanges.empty());

    state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(OperatingMode::Hacker);
    const auto r = get(q + "&confirm=true");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["reg"], "0x0A");
    ASSERT_EQ(port->exchanges.size(), 1U);
    // The single byte written is the register number, which sets the device's pointer before the
    // read. This write is the reason the route is gated.
    EXPECT_EQ(port->exchanges[0].written, (std::vector<std::uint8_t>{0x0A}));
}

TEST_F(DebugRoutes, RegisterWindowReadsOneWordPerRun) {
    // One reply is scripted for each of the 16 words a window can hold. The last digit is the
    // index modulo 10, which keeps the text at eight hex digits.
    for (int i = 0; i < 16; ++i) runner->push_output("devmem", 0, "0x0000000" + std::to_string(i % 10) + "\n");
    json doc = json::parse(get("/api/debug/registers?chain=7&offset=0x10&count=200").body);
    // A count of 200 is cut to 16 words. Each chain has its own base, 0x43C10000 for chain 7, and
    // the second word lies four bytes on, at 0x010 + 4 = 0x014.
    EXPECT_EQ(doc["base"], "0x43C10000");
    EXPECT_EQ(doc["offset"], "0x010");
    EXPECT_EQ(doc["count"], 16);
    ASSERT_EQ(doc["values"].size(), 16U);
    EXPECT_EQ(doc["values"][1], (json{{"addr", "0x43C10014"}, {"offset", "0x014"}, {"value", "0x00000001"}}));
    EXPECT_EQ(runner->calls()[0].argv(), (std::vector<std::string>{"devmem", "0x43C10010", "32"}));

    runner->clear_calls();
    doc = json::parse(get("/api/debug/registers?chain=6&offset=0&count=0").body);
    // A count of zero is a valid request for an empty window, not an error, and needs no tool run.
    EXPECT_EQ(doc["count"], 0);
    EXPECT_TRUE(runner->calls().empty());
    // The tool missing: every word reads as a failure.
    runner->push_run("devmem", std::unexpected(brovand_common::process::CommandError{
                                   brovand_common::process::CommandErrorKind::SpawnFailed, ENOENT, "missing"}));
    // The offset is hex even without the 0x prefix. ffc is the last word of the 4 KiB region, and
    // chain 8 puts it at 0x43C20000 + 0xFFC.
    doc = json::parse(get("/api/debug/registers?chain=8&offset=ffc").body);
    EXPECT_EQ(doc["values"][0]["addr"], "0x43C20FFC");
    // A failed run is reported in the word's value, and the reply keeps its usual shape.
    EXPECT_EQ(doc["values"][0]["value"], "read_err");
}

// A window never leaves its chain's 4 KiB region and never starts off a
// word; bad input is a 400 naming the field, with no tool run.
TEST_F(DebugRoutes, RegisterWindowRefusesWhatLeavesTheRegion) {
    struct Case {
        const char* query;
        const char* field;
    };
    // "1000" is read as hex, 4096, the first byte past the region. fff and 0x2 are inside it but
    // not multiples of four. Sixteen words from 0xfc4 end at 0xfc4 + 0x40 = 0x1004, four bytes too
    // far.
    const Case cases[] = {
        {"chain=5&offset=0", "chain"},
        {"chain=6&offset=1000", "offset"},
        {"chain=6&offset=zz", "offset"},
        {"chain=6&offset=-4", "offset"},
        {"chain=6&offset=", "offset"},
        {"chain=6&offset=0x0x10", "offset"},
        {"chain=6&offset=fff", "offset"},
        {"chain=6&offset=0x2", "offset"},
        {"chain=6&offset=0xffc&count=2", "count"},
        {"chain=6&offset=0xfc4&count=16", "count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto r = get(std::string("/api/debug/registers?") + c.query);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(json::parse(r.body)["error"], std::string("Invalid ") + c.field);
    }
    // A count of 200 was cut to 16 in the test above, but 256 is refused outright.
    EXPECT_EQ(get("/api/debug/registers?chain=6&offset=0&count=256").status, 400);
    EXPECT_TRUE(runner->calls().empty());
    // The tightest window that fits: 0xfc0 + 16 * 4 is exactly 0x1000, so the last word read is at
    // 0xffc.
    EXPECT_EQ(get("/api/debug/registers?chain=6&offset=0xfc0&count=16").status, 200);
    EXPECT_EQ(runner->calls().size(), 16U);
}

// The register and I2C writes send nothing, yet their texts are held to
// the same forms as the reads.
TEST_F(DebugRoutes, WriteRequestsParseTheirFieldsStrictly) {
    grant_capabilities();
    struct Case {
        const char* path;
        const char* body;
        const char* field;
    };
    // Each body is confirmed and the gates are open, so the 400 can come from the field alone.
    // 0x100000000 is one more than a 32-bit register can hold.
    const Case cases[] = {
        {"/api/debug/i2c", R"({"bus":0,"addr":"zz","data":[1],"confirm":true})", "addr"},
        {"/api/debug/registers", R"({"chain":5,"offset":"0x10","value":"0x1","confirm":true})", "chain"},
        {"/api/debug/registers", R"({"chain":7,"offset":"0x1000","value":"0x1","confirm":true})", "offset"},
        {"/api/debug/registers", R"({"chain":7,"offset":"0x10","value":"0x100000000","confirm":true})", "value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = post(c.path, c.body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(json::parse(r.body)["error"], std::string("Invalid ") + c.field);
    }
}

TEST_F(DebugRoutes, PidRoutesUseTheGainQueueAndTheSample) {
    grant_capabilities();
    EXPECT_EQ(json::parse(get("/api/debug/pid-state").body)["reason"], "thermal PID telemetry not wired in this daemon path");
    // Capacity one lets a single unread message fill the queue, which the test uses below to
    // provoke the refusal.
    auto [gain_tx, gain_rx] = brovand_common::sync::mpsc::channel<brovand_thermal::PidGains>(1);
    auto [sample_tx, sample_rx] = brovand_common::sync::watch::channel(std::optional<brovand_thermal::PidState>{});
    state->thermal_command_tx = gain_tx;
    state->pid_telemetry = sample_rx;

    // The channel is connected but still holds an empty optional, so there is no state to report
    // yet.
    EXPECT_EQ(get("/api/debug/pid-state").status, 503);
    // Gains left out are taken from the current sample. There is none yet, so the request is
    // refused rather than completed with made-up values.
    auto partial = post("/api/debug/pid-params", R"({"ki":0.2,"confirm":true})");
    EXPECT_EQ(partial.status, 409);

    auto sent = post("/api/debug/pid-params", R"({"kp":80,"ki":0.1,"kd":0.5,"confirm":true})");
    ASSERT_EQ(sent.status, 200) << sent.body;
    // A kp of 80 is limited to 50, and the reply shows the value in use, not the one asked for.
    EXPECT_EQ(json::parse(sent.body)["kp"], 50.0);
    // Gains are held as float: 0.1 becomes the nearest float, and written out as a double it shows
    // these digits.
    EXPECT_NE(sent.body.find(R"("ki":0.10000000149011612)"), std::string::npos);
    // Taking the message checks what the loop would get and also frees the queue's one place.
    auto got = gain_rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kp, 50.0F);

    // The queue full, then the loop gone.
    (void)gain_tx.try_send({});
    // The one place is taken by the message just sent. The route reports that at once instead of
    // waiting for room.
    EXPECT_EQ(json::parse(post("/api/debug/pid-params", R"({"kp":1,"ki":1,"kd":1,"confirm":true})").body)["reason"],
              "thermal command channel unavailable: no available capacity");
    // The queue is still full, yet the reason names kp: the gains are checked before sending is
    // tried.
    EXPECT_EQ(json::parse(post("/api/debug/pid-params", R"({"kp":-1,"ki":0,"kd":0,"confirm":true})").body)["reason"],
              "kp must be a finite, non-negative number");

    (void)sample_tx.send(brovand_thermal::PidState{60.0F, 1.0F, 0.5F, 40.0F, 2.0F, 0.1F, 0.5F});
    (void)gain_rx.try_recv();
    auto merged = post("/api/debug/pid-params", R"({"ki":0.2,"confirm":true})");
    ASSERT_EQ(merged.status, 200) << merged.body;
    // Only ki was sent, so kp comes from the sample, where it is 2.
    EXPECT_EQ(gain_rx.try_recv()->kp, 2.0F);
    const json sample = json::parse(get("/api/debug/pid-state").body);
    EXPECT_EQ(sample["setpoint"], 60.0);
    EXPECT_EQ(sample["available"], true);
}

// Refuses the byte that follows a frame header when it is `cmd`.
class NackCommand final : public hsim::I2cTarget {
public:
    // Wraps a real model and passes everything on except the refused byte, so the model sees a
    // frame that breaks off after its third byte.
    NackCommand(std::shared_ptr<hsim::I2cTarget> inner, std::uint8_t cmd) : m_inner(std::move(inner)), m_cmd(cmd) {}
    bool start(bool read) override { return m_inner->start(read); }
    bool write_byte(std::uint8_t byte) override {
        // m_last holds the three bytes before this one. After 55 AA and one more byte the first
        // two places match, so the byte compared with m_cmd is the fourth of the frame. The test
        // must come before the window moves on in the next line.
        const bool header = m_last[0] == 0x55 && m_last[1] == 0xAA;
        m_last = {m_last[1], m_last[2], byte};
        if (header && byte == m_cmd) return false;
        return m_inner->write_byte(byte);
    }
    std::uint8_t read_byte() override { return m_inner->read_byte(); }
    void stop() override { m_inner->stop(); }

private:
    std::shared_ptr<hsim::I2cTarget> m_inner;
    std::uint8_t m_cmd;
    std::array<std::uint8_t, 3> m_last{};
};

class PsuRoutes : public DebugRoutes {
protected:
    // Puts a supply with the given version text on the simulated bus; call it before the first
    // request that needs one. With nack_cmd set, the device on the bus is the wrapper, while
    // supply still points to the model inside, so its state can be checked directly.
    void attach(const std::string& version, std::optional<std::uint8_t> nack_cmd = std::nullopt) {
        supply = std::make_shared<hsim::LegacyApwModel>(hw_clock, version);
        supply->set_status_word(0x0001);
        std::shared_ptr<hsim::I2cTarget> device = supply;
        if (nack_cmd) device = std::make_shared<NackCommand>(supply, *nack_cmd);
        bus = brovand_api::test::attach_supply_bus(*state, hw_clock, std::move(device));
    }
    // Checks the status here and returns the parsed body, so a test can go straight to the fields.
    json control(const std::string& body, int status) {
        const auto r = post("/api/debug/psu/control", body);
        EXPECT_EQ(r.status, status) << r.body;
        return json::parse(r.body);
    }

    // The refusal's text: the router's error-body normaliser carries it as
    // "error" when the body has no other shape it keeps.
    static std::string text_of(const json& r) { return r.contains("message") ? r["message"] : r["error"]; }

    // Time in these tests moves through this clock, so waits of seconds cost nothing and can be
    // measured or stepped over.
    std::shared_ptr<hsim::FakeHwClock> hw_clock = std::make_shared<hsim::FakeHwClock>();
    std::shared_ptr<hsim::LegacyApwModel> supply;
    std::shared_ptr<hsim::SimI2cBus> bus;
};

TEST_F(PsuRoutes, SmartActionsOnTheSupply) {
    grant_capabilities();
    attach("APW121215f");
    json r = control(R"({"action":"feed_watchdog","confirm":true})", 200);
    EXPECT_EQ(r["message"], "Smart PSU watchdog fed");
    EXPECT_EQ(r["model"], "APW121215f");
    EXPECT_EQ(r["output_enabled"], true);
    // Action names are matched with their case: the same word in capitals is refused.
    EXPECT_EQ(text_of(control(R"({"action":"FEED_WATCHDOG","confirm":true})", 400)),
              "Unsupported PSU action. Use enable_watchdog, disable_watchdog, feed_watchdog, set_voltage, "
              "enable_output, or disable_output.");

    struct Case {
        const char* voltage;
        int status;
    };
    // Both ends of the range are accepted. The case outside it comes last on purpose, since r
    // keeps that answer for the check after the loop.
    for (const Case c : {Case{"11.96", 200}, Case{"15.2", 200}, Case{"16", 400}}) {
        SCOPED_TRACE(c.voltage);
        r = control(std::string(R"({"action":"set_voltage","confirm":true,"voltage_v":)") + c.voltage + "}", c.status);
    }
    EXPECT_EQ(text_of(r), "Target voltage 16.00V is outside this PSU's supported range (11.96V - 15.20V)");
    // A missing voltage is treated as 0 and fails the range check, so it can't reach the supply.
    EXPECT_EQ(text_of(control(R"({"action":"set_voltage","confirm":true})", 400)),
              "Target voltage 0.00V is outside this PSU's supported range (11.96V - 15.20V)");
    // Forgets the waits of the earlier actions, so the two seconds checked below belong to this
    // voltage change alone.
    hw_clock->clear_sleeps();
    r = control(R"({"action":"set_voltage","voltage_v":13.5,"confirm":true})", 200);
    EXPECT_EQ(r["message"], "Smart PSU voltage updated and watchdog re-armed");
    EXPECT_EQ(r["target_voltage_v"], 13.5);
    EXPECT_TRUE(r["measured_voltage_v"].is_number());
    // The watchdog must end up armed after a voltage change, or the supply would run on without
    // its protection against a stalled controller.
    EXPECT_TRUE(supply->watchdog_armed());
    EXPECT_GE(hw_clock->slept(), std::chrono::seconds(2));
}

// The supply refuses the voltage byte after taking the frame's first three:
// its receiver is left mid-frame, and the route still leaves it armed.
TEST_F(PsuRoutes, AFailedVoltageWriteLeavesTheWatchdogArmed) {
    grant_capabilities();
    attach("APW121215f", 0x83);
    // Kept to prove below that the broken-off frame did not change the output setting.
    const std::uint8_t dac_before = supply->dac();
    const json r = control(R"({"action":"set_voltage","voltage_v":13.5,"confirm":true})", 502);
    EXPECT_EQ(r["code"], "legacy_error");
    EXPECT_NE(text_of(r).find("write failed"), std::string::npos) << r.dump();
    EXPECT_EQ(supply->dac(), dac_before);
    // Arming again has to work although the receiver was left in the middle of a frame.
    EXPECT_TRUE(supply->watchdog_armed());
}

// A status reply too short to carry the flag (3 bytes) is a failed read:
// the output state is unknown (null), not "on". The one-byte echo reads of
// the writes are not shortened.
TEST_F(PsuRoutes, AShortStatusReplyLeavesTheOutputStateUnknown) {
    grant_capabilities();
    attach("APW121215f");
    bus->short_read(3, 1000);
    // The feed itself still counts as done: a failed status read costs the reported fields, not
    // the action.
    const json fed = control(R"({"action":"feed_watchdog","confirm":true})", 200);
    EXPECT_EQ(fed["output_enabled"], nullptr);
    EXPECT_EQ(fed["voltage_out"], nullptr);
    // The voltage change, too, goes through without a readable status and leaves the watchdog
    // armed.
    const json set = control(R"({"action":"set_voltage","voltage_v":13.5,"confirm":true})", 200);
    EXPECT_EQ(set["output_enabled"], nullptr);
    EXPECT_TRUE(supply->watchdog_armed());
}

// The probe names a supply only when one answers: the bus itself opens on
// every board, a smart supply or not.
TEST_F(PsuRoutes, TheProbeFindsASupplyOnlyWhenOneAnswers) {
    // No capabilities are granted in this test: the probe is a diagnostic read and does not need
    // them.
    attach("APW121215f");
    const json found = json::parse(get("/api/diagnostics/troubleshoot/psu").body);
    EXPECT_EQ(found["detected"], true);
    EXPECT_EQ(found["fw_version"], "APW121215f");
    EXPECT_EQ(found["supports_voltage_set"], true);

    // Takes the supply off its address while the bus stays open, as on a board without a smart
    // supply.
    bus->detach(0x10);
    hw_clock->advance(std::chrono::seconds(2));  // past the shared answer
    const json none = json::parse(get("/api/diagnostics/troubleshoot/psu").body);
    EXPECT_EQ(none["detected"], false);
    // The transport is still named, since the bus opened; detected and the supports flags are what
    // tell that no supply is there.
    EXPECT_EQ(none["transport"], "kernel_i2c");
    EXPECT_EQ(none["supports_voltage_set"], false);
    EXPECT_EQ(none["supports_watchdog"], false);
    EXPECT_EQ(none["voltage_out"], nullptr);
    EXPECT_TRUE(none["message"].get<std::string>().starts_with("No smart PSU answered")) << none;
}

// However fast clients poll the probe, the supply sees one probe in every
// two seconds: each probe holds the lock the watchdog feed needs.
TEST_F(PsuRoutes, ProbesInQuickSuccessionShareOneAnswer) {
    attach("APW121215f");
    const std::string first = get("/api/diagnostics/troubleshoot/psu").body;
    // The number of frames the model has seen stands for bus traffic: if it does not grow, the
    // answer was a shared one.
    const std::size_t frames = supply->frames().size();
    ASSERT_GT(frames, 0U);
    // Five steps of 300 ms reach 1500 ms, still within the two seconds. The 500 ms added after the
    // loop bring the age to 2000 ms, where a new probe is due.
    for (int i = 0; i < 5; ++i) {
        hw_clock->advance(std::chrono::milliseconds(300));
        EXPECT_EQ(get("/api/diagnostics/troubleshoot/psu").body, first);
    }
    EXPECT_EQ(supply->frames().size(), frames);
    hw_clock->advance(std::chrono::milliseconds(500));
    EXPECT_EQ(json::parse(get("/api/diagnostics/troubleshoot/psu").body)["detected"], true);
    EXPECT_GT(supply->frames().size(), frames);

    // A control may change what the probe saw: the next probe asks again.
    grant_capabilities();
    (void)control(R"({"action":"feed_watchdog","confirm":true})", 200);
    // Counted after the control, whose own frames would otherwise pass for those of the new probe.
    const std::size_t after_control = supply->frames().size();
    (void)get("/api/diagnostics/troubleshoot/psu");
    EXPECT_GT(supply->frames().size(), after_control);
}

// A control or a probe that finds another API request at the supply for
// longer than it waits is refused, not queued behind it on the supply's lock.
TEST_F(PsuRoutes, RequestsWhileAnotherHoldsTheSupplyAreRefused) {
    grant_capabilities();
    attach("APW121215f");
    const std::size_t frames = supply->frames().size();
    {
        // Stands in for another request at the supply. The inner scope matters: the gate has to be
        // free again before the last control below.
        const std::lock_guard busy(state->psu_api_slot->gate);
        const json r = control(R"({"action":"feed_watchdog","confirm":true})", 503);
        EXPECT_EQ(text_of(r), "Another request is talking to the power supply; try again");
        const auto probe = get("/api/diagnostics/troubleshoot/psu");
        EXPECT_EQ(probe.status, 503);
        EXPECT_EQ(text_of(json::parse(probe.body)), "Another request is talking to the power supply; try again");
    }
    // The refused requests sent no frame, so they did not disturb whoever holds the supply.
    EXPECT_EQ(supply->frames().size(), frames);
    EXPECT_EQ(control(R"({"action":"feed_watchdog","confirm":true})", 200)["message"], "Smart PSU watchdog fed");
}

TEST_F(PsuRoutes, OutputGateOnTheTwoBoardFamilies) {
    grant_capabilities();
    attach("APW121215f");
    // The gate line already exported.
    tmp.write("/sys/class/gpio/gpio907/direction", "out");
    // Starts at 0 so that the "1" read back below must have been written by the route.
    tmp.write("/sys/class/gpio/gpio907/value", "0");
    const json zynq = control(R"({"action":"enable_output","confirm":true})", 200);
    EXPECT_EQ(zynq["control_mode"], "gpio_enable + bitmain_apw_i2c");
    EXPECT_EQ(zynq["output_gate_enabled"], true);
    // Just the start is compared, so a newline after the digit does not matter.
    EXPECT_TRUE(tmp.read("/sys/class/gpio/gpio907/value").starts_with("1"));
    EXPECT_EQ(control(R"({"action":"disable_output","confirm":true})", 200)["output_gate_enabled"], false);

    // Works on a copy and stores it back, which changes the board name and leaves the rest of the
    // identity as granted. The same request then gets 501, because this board has no output gate
    // support in the route.
    auto info = *state->hardware_info->get();
    info.control_board = "Zynq am1-s9";
    state->hardware_info->set(info);
    EXPECT_EQ(control(R"({"action":"enable_output","confirm":true})", 501)["status"], "not_implemented");
}

}  // namespace
