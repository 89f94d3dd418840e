// The silicon-profile routes over bundle trees under a temporary root.
#include <brovand_api/routes/profiles/silicon_profiles.hpp>
#include <brovand_api/state.hpp>

#include "clocked_state_fixture.hpp"

#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

namespace profiles = brovand_api::routes::profiles;
namespace http = brovand_api::http;
namespace reg = brovand_silicon_profiles::registry;
namespace sync = brovand_common::sync;
using brovand_api_types::OperatingMode;
using brovand_common::runtime::Task;
using brovand_common::sim::EnvOverride;

constexpr std::string_view DIR = "/etc/brovand/profiles.d";

std::string bundle_text(std::string_view model, std::string_view hashboard, std::string_view chip,
                        std::string_view source_class = "datasheet", std::string_view firmware = "2023.06.01") {
    return R"({"schema_version":1,"miner_model":")" + std::string(model) + R"(","hashboard":")" +
           std::string(hashboard) + R"(","chip":")" + std::string(chip) +
           R"(","source":{"vendor":"v","firmware_version":")" + std::string(firmware) +
           R"(","extracted_from_sha256":"s","extraction_date":"d"},"source_class":")" + std::string(source_class) +
           R"(","presets":[{"step":0,"freq_mhz":500,"voltage_v":8.8,"source":"datasheet"}]})";
}

TEST(ApiProfileIds, ParseTable) {
    struct Case {
        std::string id;
        std::optional<std::string> hashboard;  // none: malformed
    };
    const std::vector<Case> cases = {
        {"antminer_s9__x__bm1387__datasheet", "x"},
        {"antminer_s9____bm1387__datasheet", ""},
        {R"(antminer\u005fs9__x__bm1387__datasheet)", "x"},
        {"antminer_s9__x__bm1387", std::nullopt},
        {"antminer_s9__x__bm1387__datasheet__y", std::nullopt},
        {"Antminer_S9__x__bm1387__datasheet", std::nullopt},
        {"antminer_s9__x__bm9999__datasheet", std::nullopt},
        {R"(antminer_s9"__x__bm1387__datasheet)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto parts = profiles::parse_profile_id(c.id);
        ASSERT_EQ(parts.has_value(), c.hashboard.has_value());
        if (!parts) continue;
        EXPECT_EQ(parts->hashboard, *c.hashboard);
        EXPECT_EQ(parts->miner_model, reg::MinerModel::AntminerS9);
        EXPECT_EQ(parts->chip, reg::ProfileChip::Bm1387);
        EXPECT_EQ(parts->source_class, reg::SourceClass::Datasheet);
    }
}

TEST(ApiProfileIds, PartTextInItsCharset) {
    http::FormPart latin{"profile", std::nullopt, "application/json; charset=iso-8859-1", "caf\xe9"};
    EXPECT_EQ(profiles::decode_part_text(latin), "caf\xc3\xa9");
    http::FormPart plain{"profile", std::nullopt, std::nullopt, "caf\xc3\xa9"};
    EXPECT_EQ(profiles::decode_part_text(plain), "caf\xc3\xa9");
    http::FormPart broken{"profile", std::nullopt, "text/plain; charset=UTF-8", "caf\xe9"};
    EXPECT_FALSE(profiles::decode_part_text(broken).has_value());
    http::FormPart unknown{"profile", std::nullopt, "text/plain; charset=x-none", "a"};
    EXPECT_FALSE(profiles::decode_part_text(unknown).has_value());
}

class ApiProfileRoutes : public brovand_api::test::ClockedStateFixture {
protected:
    ApiProfileRoutes() : ClockedStateFixture(OperatingMode::Standard) {
        brovand_api::test::grant_every_capability(*state);
    }

    void reload() { ASSERT_TRUE(reg::reload_registry(tmp.root(), *state->profiles, DIR).has_value()); }

    http::Response call(Task<http::Response> task) { return run(std::move(task)); }

    static http::Request with_id(http::Method method, std::string id) {
        http::Request r;
        r.method = method;
        r.path_params.emplace_back("id", std::move(id));
        return r;
    }

    static http::Request json_request(http::Method method, std::string body) {
        http::Request r;
        r.method = method;
        r.headers.set("content-type", "application/json");
        r.body = std::move(body);
        return r;
    }

    static nlohmann::json json_of(const http::Response& r) { return nlohmann::json::parse(r.body, nullptr, false); }

    EnvOverride dir = EnvOverride::unset("BROVAND_PROFILE_DIR");
};

TEST_F(ApiProfileRoutes, ListAndReadById) {
    EXPECT_EQ(call(profiles::list_silicon_profiles({}, state)).body, "[]");
    tmp.write(std::string(DIR) + "/a.json", bundle_text("antminer_s19", "a", "bm1398"));
    tmp.write(std::string(DIR) + "/b.json", bundle_text("antminer_s19", "a", "bm1362"));
    reload();
    const http::Response listed = call(profiles::list_silicon_profiles({}, state));
    const nlohmann::json list = json_of(listed);
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0]["id"], "antminer_s19__a__bm1362__datasheet");
    EXPECT_EQ(list[1]["id"], "antminer_s19__a__bm1398__datasheet");
    // The summaries keep their declared key order.
    EXPECT_TRUE(listed.body.starts_with(
        R"([{"id":"antminer_s19__a__bm1362__datasheet","miner_model":"antminer_s19","hashboard":"a","chip":"bm1362","source_class":"datasheet","preset_count":1},)"))
        << listed.body;

    const http::Response found = call(profiles::get_silicon_profile(with_id(http::Method::Get, "antminer_s19__a__bm1398__datasheet"), state));
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(json_of(found)["chip"], "bm1398");
    struct Case {
        std::string id;
        int status;
        std::string error;
    };
    const std::vector<Case> refused = {
        {"antminer_s19__a__bm1398__vendor_extracted", 404, "profile antminer_s19__a__bm1398__vendor_extracted not found"},
        {"antminer_s19__a__bm1398", 404, "profile id antminer_s19__a__bm1398 is malformed"},
    };
    for (const Case& c : refused) {
        const http::Response r = call(profiles::get_silicon_profile(with_id(http::Method::Get, c.id), state));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(json_of(r), (nlohmann::json{{"error", c.error}}));
    }
}

TEST_F(ApiProfileRoutes, ImportLandsInTheOperatorDirectoryAndDeleteRemovesOnlyFromThere) {
    const std::string body = R"({"bundle":)" + bundle_text("antminer_s9", "../../etc/x y", "bm1387") + "}";
    const http::Response imported = call(profiles::import_silicon_profile_json(json_request(http::Method::Post, body), state));
    ASSERT_EQ(imported.status, 201) << imported.body;
    const nlohmann::json answer = json_of(imported);
    const std::string path = std::string(DIR) + "/operator/antminer-s9-etc-x-y-2023-06-01.json";
    EXPECT_EQ(answer["path"], path);
    EXPECT_EQ(answer["id"], "antminer_s9__../../etc/x y__bm1387__datasheet");
    EXPECT_TRUE(tmp.exists(path));

    // A vendor file directly in the profile directory is never deleted.
    tmp.write(std::string(DIR) + "/vendor.json", bundle_text("antminer_s19", "v", "bm1398", "vendor_extracted"));
    reload();
    const http::Response vendor =
        call(profiles::delete_silicon_profile(with_id(http::Method::Delete, "antminer_s19__v__bm1398__vendor_extracted"), state));
    EXPECT_EQ(vendor.status, 403);
    EXPECT_EQ(json_of(vendor)["error"],
              "profile is not in the operator subdirectory; refuse to delete baked or vendor files");
    EXPECT_TRUE(tmp.exists(std::string(DIR) + "/vendor.json"));

    const std::string id = "antminer_s9__../../etc/x y__bm1387__datasheet";
    const http::Response deleted = call(profiles::delete_silicon_profile(with_id(http::Method::Delete, id), state));
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.body, R"({"deleted":")" + id + R"(","path":")" + path + R"("})");
    EXPECT_FALSE(tmp.exists(path));
    const http::Response gone = call(profiles::delete_silicon_profile(with_id(http::Method::Delete, id), state));
    EXPECT_EQ(gone.status, 404);
}

TEST_F(ApiProfileRoutes, DeletionScanPassesOverAFifoAndFindsAMovedFile) {
    tmp.write(std::string(DIR) + "/operator/renamed.json", bundle_text("antminer_s19", "a", "bm1398"));
    tmp.write(std::string(DIR) + "/operator/upper.JSON", bundle_text("antminer_s19", "a", "bm1398"));
    tmp.write(std::string(DIR) + "/vendor.json", bundle_text("antminer_s19", "v", "bm1398"));
    reload();
    // A FIFO named like a bundle would block a plain open for ever; the
    // vendor bundle's deletion scans every entry and must still answer.
    ASSERT_EQ(::mkfifo(tmp.path(std::string(DIR) + "/operator/x.json").c_str(), 0600), 0);
    const http::Response vendor =
        call(profiles::delete_silicon_profile(with_id(http::Method::Delete, "antminer_s19__v__bm1398__datasheet"), state));
    EXPECT_EQ(vendor.status, 403);
    const http::Response r =
        call(profiles::delete_silicon_profile(with_id(http::Method::Delete, "antminer_s19__a__bm1398__datasheet"), state));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r)["path"], std::string(DIR) + "/operator/renamed.json");
    EXPECT_TRUE(tmp.exists(std::string(DIR) + "/operator/upper.JSON"));
    EXPECT_TRUE(tmp.exists(std::string(DIR) + "/operator/x.json"));
}

TEST_F(ApiProfileRoutes, LiveConfirmedBundlesAreImmutable) {
    tmp.write(std::string(DIR) + "/operator/lc.json", bundle_text("antminer_s19", "a", "bm1398", "live_confirmed"));
    reload();
    const http::Response r = call(
        profiles::delete_silicon_profile(with_id(http::Method::Delete, "antminer_s19__a__bm1398__live_confirmed"), state));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(json_of(r)["error"], "live_confirmed_immutable");
    EXPECT_TRUE(tmp.exists(std::string(DIR) + "/operator/lc.json"));
}

TEST_F(ApiProfileRoutes, MultipartImportTakesTheLastProfilePart) {
    auto form = [](std::string parts) {
        http::Request r;
        r.method = http::Method::Post;
        r.headers.set("content-type", "multipart/form-data; boundary=XX");
        r.body = std::move(parts) + "--XX--\r\n";
        return r;
    };
    auto part = [](std::string name, std::string content_type, std::string data) {
        return "--XX\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"b.json\"\r\nContent-Type: " +
               content_type + "\r\n\r\n" + data + "\r\n";
    };
    const http::Response none = call(profiles::import_silicon_profile_multipart(
        form(part("Profile", "application/json", bundle_text("antminer_s9", "a", "bm1387"))), state));
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(json_of(none)["error"], "expected multipart field named 'profile' containing JSON bundle");

    const http::Response latin = call(profiles::import_silicon_profile_multipart(
        form(part("profile", "application/json", "{}") +
             part("profile", "application/json; charset=iso-8859-1", bundle_text("antminer_s9", "caf\xe9", "bm1387"))),
        state));
    ASSERT_EQ(latin.status, 201) << latin.body;
    EXPECT_EQ(json_of(latin)["id"], "antminer_s9__caf\xc3\xa9__bm1387__datasheet");

    const http::Response invalid = call(profiles::import_silicon_profile_json(
        json_request(http::Method::Post,
                     R"({"bundle":{"schema_version":1,"miner_model":"antminer_s9","hashboard":"a","chip":"bm1387","source":{"vendor":"v","firmware_version":"f","extracted_from_sha256":"s","extraction_date":"d"},"source_class":"datasheet","presets":[]}})"),
        state));
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(json_of(invalid)["error"],
              "validation failed: bundle has no presets (must contain at least one profile row)");
}

TEST_F(ApiProfileRoutes, SelectionIsRegisteredAndHandedToTheAutotuner) {
    tmp.write(std::string(DIR) + "/a.json", bundle_text("antminer_s19", "a", "bm1398"));
    reload();
    auto put = [this](std::string body) {
        return call(profiles::set_active_silicon_profile(json_request(http::Method::Put, std::move(body)), state));
    };
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    const std::vector<Case> refused = {
        {R"({"profile_id":"x","model":"antminer_s19","hashboard":"a"})", 400, "malformed profile_id x"},
        {R"({"profile_id":"antminer_s9__a__bm1398__datasheet","model":"antminer_s19","hashboard":"a"})", 400,
         "profile_id antminer_s9__a__bm1398__datasheet does not match requested (model=AntminerS19, hashboard=a)"},
        {R"({"profile_id":"antminer_s19__b__bm1398__datasheet","model":"antminer_s19","hashboard":"b"})", 404,
         "profile antminer_s19__b__bm1398__datasheet not loaded"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.body);
        const http::Response r = put(c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(json_of(r), (nlohmann::json{{"error", c.error}}));
    }
    EXPECT_EQ(put(R"({"profile_id":"x","model":"antminer_zz","hashboard":"a"})").status, 422);

    // No channel: registered all the same.
    const std::string body = R"({"profile_id":"antminer_s19__a__bm1398__vendor_extracted","model":"antminer_s19","hashboard":"a"})";
    const nlohmann::json alone = json_of(put(body));
    EXPECT_EQ(alone["registry"], "registered");
    EXPECT_EQ(alone["runtime"]["status"], "unavailable");
    EXPECT_EQ(alone["note"], "selection persisted; autotuner runtime wiring landed in W13-A");
    EXPECT_EQ(state->profiles->read([](const reg::ProfileRegistry& r) {
        return r.active_id(reg::MinerModel::AntminerS19, "a");
    }),
              "antminer_s19__a__bm1398__vendor_extracted");

    auto [tx, rx] = sync::mpsc::channel<brovand_autotuner::LiveTunerCommand>(4);
    state->live_tuner_tx = tx;
    auto answer = [](brovand_autotuner::LiveTunerCommandReceiver commands) -> Task<void> {
        auto command = co_await commands.recv();
        if (!command) co_return;
        auto& pick = std::get<brovand_autotuner::LiveTunerCommand::SiliconProfileCommand>(*command);
        EXPECT_EQ(pick.presets.size(), 1U);
        EXPECT_EQ(pick.presets[0].freq_mhz, 500U);
        (void)pick.ack.send(brovand_autotuner::SiliconProfileAck{pick.profile_id, pick.miner_model, pick.hashboard,
                                                                 "applied", true,
                                                                 brovand_autotuner::LiveTunerAckStatus::AppliedLive});
    };
    brovand_common::runtime::TaskScope scope(io.get_executor());
    scope.spawn(answer(std::move(rx)));
    const nlohmann::json live = json_of(put(body));
    EXPECT_EQ(live["runtime"]["status"], "applied");
    EXPECT_EQ(live["runtime"]["applied_runtime"], true);
    EXPECT_EQ(live["runtime"]["profile_id"], "antminer_s19__a__bm1398__vendor_extracted");
    const auto records = audit_records();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[1].event, brovand_api_types::audit_log::AuditEvent(brovand_api_types::audit_log::AutotunerProfileSelect{
                                    "silicon:antminer_s19/a/antminer_s19__a__bm1398__vendor_extracted"}));
}

TEST_F(ApiProfileRoutes, WritesNeedTheirCapabilityAndMode) {
    state->operating_mode->set(OperatingMode::Home);
    const http::Response reload_home = call(profiles::reload_silicon_profiles({}, state));
    EXPECT_EQ(reload_home.status, 403);
    state->operating_mode->set(OperatingMode::Standard);
    state->hardware_info = std::make_shared<brovand_api::HardwareInfoSlot>();
    const http::Response unknown = call(profiles::reload_silicon_profiles({}, state));
    EXPECT_EQ(unknown.status, 409);
    EXPECT_EQ(json_of(unknown)["kind"], "unknown-hardware");
}

}  // namespace
