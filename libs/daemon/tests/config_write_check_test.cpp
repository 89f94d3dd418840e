// Every configuration write the API makes is checked by the daemon's own
// loader first: a document the next start would refuse is refused by the
// route with the loader's text, and the file on disk always loads.
#include <brovand/config/load.hpp>
#include <brovand/modes/default/app_state.hpp>
#include <brovand_api/config/config_checks.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/config_patch.hpp>
#include <brovand_api/config/config_table.hpp>
#include <brovand_common/fs.hpp>

#include "../../api/tests/cgminer_fixture.hpp"
#include "../../api/tests/route_call_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace brovand::loader_checked_writes_test {
namespace {

namespace rest = brovand_api::rest;
using brovand_api::http::Method;

constexpr std::string_view CONFIG = "/data/brovand.toml";

// The daemon installs the loader check when it builds its API state.
void install_daemon_loader_check() {
    namespace sync = brovand_common::sync;
    auto core = brovand::daemon::new_app_state_core(
        {}, sync::watch::channel(brovand_api::MinerState{}).second,
        sync::broadcast::channel<brovand_diagnostics::DiagnosticProgress>(4).first);
    (void)brovand::daemon::new_app_state(std::move(core));
}

class LoaderCheckedWrites : public brovand_api::test::RouteCallFixture {
protected:
    LoaderCheckedWrites() {
        install_daemon_loader_check();
        grant_capabilities();
    }

    std::string stored() const {
        return brovand_common::fs::read_to_string(tmp.root(), CONFIG).value_or("<missing>");
    }
    // A unit without its file: none it held earlier.
    void forget_file() const {
        (void)brovand_common::fs::remove(tmp.root(), CONFIG);
        rest::forget_primary_config_held(tmp.root());
    }
    brovand_api::http::Response import(std::string_view toml) {
        return post("/api/config/import", nlohmann::json{{"config_toml", toml}}.dump());
    }
    std::optional<std::string> loader_says(const rest::TomlValue& document) const {
        auto text = rest::config_to_toml(document);
        EXPECT_TRUE(text);
        return brovand::config::loader_refusal(tmp.root(), text ? *text : std::string());
    }
    // After any answer, what is on disk is something the next start loads.
    void expect_file_loads() const {
        if (!brovand_common::fs::exists(tmp.root(), CONFIG)) return;
        auto loaded = brovand::config::load(tmp.root(), CONFIG);
        EXPECT_TRUE(loaded) << loaded.error().display_chain() << "\n" << stored();
    }
};

std::string error_of(const brovand_api::http::Response& r) {
    const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    return body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>()
                                                                                   : "<no error: " + r.body + ">";
}

// One field of a generated document: its section and line, good and bad
// alike, including the forms operators were seen to save.
struct Line {
    const char* section;
    std::string text;
};

std::vector<Line> line_pool() {
    return {
        {"general", "hostname = \"rig-7\""},
        {"general", "hostname = \"a\\nb\""},
        {"general", "hostname = \"" + std::string(300, 'h') + "\""},
        {"general", "hostname = \"-edge\""},
        {"general", "log_level = \"info\""},
        {"general", "no_such_key = 1"},
        {"api", "http_port = 8080"},
        {"api", "http_port = 1e400"},
        {"api", "http_port = 99999"},
        {"api", "http_port = \"8080\""},
        {"api", "http_port = -1"},
        {"api", "cgminer_port = 4028"},
        {"mining", "frequency_mhz = 600"},
        {"mining", "frequency_mhz = -1"},
        {"mining", "frequency_mhz = 650.5"},
        {"mining", "enabled = true"},
        {"mining", "enabled = \"yes\""},
        {"mining", "bogus = 2"},
        {"thermal", "target_temp_c = 60"},
        {"thermal", "target_temp_c = -500"},
        {"thermal", "target_temp_c = 300"},
        {"thermal", "hot_temp_c = 80"},
        {"pool", "url = \"stratum+tcp://pool.example:3333\""},
        {"pool", "url = \"nonsense\""},
        {"pool", "worker = \"w1\""},
        {"pool", "priority = [1, 2]"},
    };
}

// A document of up to four sections with one to three lines each; now and
// then the pool comes as an array of tables, which the loader refuses.
std::string generate(std::mt19937& rng, const std::vector<Line>& pool) {
    std::map<std::string, std::vector<std::string>> sections;
    const int lines = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int i = 0; i < lines; ++i) {
        const Line& l = pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
        std::vector<std::string>& body = sections[l.section];
        // A key given twice is a parse error: keep the first.
        const std::string key = l.text.substr(0, l.text.find(' '));
        bool seen = false;
        for (const std::string& b : body) seen = seen || b.starts_with(key + " ");
        if (!seen) body.push_back(l.text);
    }
    const bool pool_array = std::uniform_int_distribution<int>(0, 9)(rng) == 0;
    std::string doc;
    for (const auto& [name, body] : sections) {
        doc += (name == "pool" && pool_array) ? "[[pool]]\n" : "[" + name + "]\n";
        for (const std::string& b : body) doc += b + "\n";
    }
    return doc;
}

TEST_F(LoaderCheckedWrites, GeneratedDocumentsTheLoaderRefusesAreRefusedWithItsText) {
    std::mt19937 rng(65);
    const std::vector<Line> pool = line_pool();
    int refused_by_loader = 0;
    int saved = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string doc = generate(rng, pool);
        SCOPED_TRACE(doc);
        auto parsed = rest::parse_config_text(doc);
        ASSERT_TRUE(parsed) << parsed.error();

        // Import onto no file: the merged document is the upload's sections.
        forget_file();
        auto loaded = rest::load_config_document(tmp.root());
        ASSERT_TRUE(loaded);
        rest::TomlValue merged = std::move(*loaded);
        for (const auto& e : parsed->entries) rest::table_set(merged, e.key, e.value);
        rest::check_config_schema_version(merged);
        const std::optional<std::string> verdict = loader_says(merged);
        const auto imported = import(doc);
        if (verdict) {
            ++refused_by_loader;
            EXPECT_EQ(imported.status, 400);
            EXPECT_EQ(error_of(imported), *verdict);
            EXPECT_FALSE(brovand_common::fs::exists(tmp.root(), CONFIG));
        } else if (imported.status == 200) {
            ++saved;
        }
        expect_file_loads();

        // The same document as a JSON update onto no file.
        forget_file();
        const nlohmann::json body = rest::toml_to_json_value(*parsed);
        auto translated = rest::json_to_toml_value(body);
        const std::string before = stored();
        const auto updated = post("/api/config", body.dump());
        if (!translated) {
            EXPECT_EQ(updated.status, 400);
        } else {
            auto loaded_now = rest::load_config_document(tmp.root());
            ASSERT_TRUE(loaded_now);
            rest::TomlValue document = std::move(*loaded_now);
            rest::merge_config_value(document, std::move(*translated));
            if (const std::optional<std::string> said = loader_says(document)) {
                EXPECT_EQ(updated.status, 400);
                EXPECT_EQ(error_of(updated), *said);
            }
        }
        if (updated.status != 200) {
            EXPECT_EQ(stored(), before);
        }
        expect_file_loads();
    }
    // The generator reaches both outcomes often.
    EXPECT_GT(refused_by_loader, 300);
    EXPECT_GT(saved, 50);
}

// A file that held the configuration and went blank is no fresh start for an
// import: merged onto nothing, it would keep only the upload.
TEST_F(LoaderCheckedWrites, AnImportOverAFileThatWentBlankIsRefused) {
    tmp.write(CONFIG, "[general]\nhostname = \"rig-1\"\n");
    ASSERT_TRUE(rest::load_config_document(tmp.root()));
    tmp.write(CONFIG, "");
    const auto r = import("[led]\nenabled = true\n");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r),
              "Failed to read config: the file is empty, though it held a configuration earlier; restore it first");
    EXPECT_EQ(stored(), "");
}

TEST_F(LoaderCheckedWrites, TheReportedSavesAreRefusedAndChangeNothing) {
    const std::string base = "[general]\nhostname = \"rig-1\"\n\n[mining]\nfrequency_mhz = 600\n";
    struct Case {
        const char* name;
        Method method;
        std::string path;
        std::string body;
    };
    const auto imp = [](std::string toml) { return nlohmann::json{{"config_toml", std::move(toml)}}.dump(); };
    const std::vector<Case> cases = {
        {"import http_port=1e400", Method::Post, "/api/config/import", imp("[api]\nhttp_port = 1e400\n")},
        {"import http_port=99999", Method::Post, "/api/config/import", imp("[api]\nhttp_port = 99999\n")},
        {"import http_port=\"8080\"", Method::Post, "/api/config/import", imp("[api]\nhttp_port = \"8080\"\n")},
        {"import unknown key", Method::Post, "/api/config/import", imp("[mining]\nfrequency_mhzz = 600\n")},
        {"import [[pool]]", Method::Post, "/api/config/import", imp("[[pool]]\nurl = \"stratum+tcp://a:1\"\n")},
        {"import frequency_mhz=-1", Method::Post, "/api/config/import", imp("[mining]\nfrequency_mhz = -1\n")},
        {"import 1 MB hostname", Method::Post, "/api/config/import",
         imp("[general]\nhostname = \"" + std::string(1 << 20, 'a') + "\"\n")},
        {"import hostname a\\nb", Method::Post, "/api/config/import", imp("[general]\nhostname = \"a\\nb\"\n")},
        {"update http_port=99999", Method::Post, "/api/config", R"({"api":{"http_port":99999}})"},
        {"update http_port=\"8080\"", Method::Post, "/api/config", R"({"api":{"http_port":"8080"}})"},
        {"update frequency_mhz=-1", Method::Post, "/api/config", R"({"mining":{"frequency_mhz":-1}})"},
        {"update hostname a\\nb", Method::Post, "/api/config", R"({"general":{"hostname":"a\nb"}})"},
        {"update unknown key", Method::Post, "/api/config", R"({"thermal":{"no_such":1}})"},
        // A record in the array form would be read by position past every
        // range check: gRPC on the HTTP port here.
        {"update api.grpc as an array", Method::Post, "/api/config", R"({"api":{"grpc":[true,8080]}})"},
        {"import api.grpc as an array", Method::Post, "/api/config/import", imp("[api]\ngrpc = [true, 8080]\n")},
        {"update a section as an array", Method::Post, "/api/config", R"({"thermal":[1,2]})"},
        {"import a section as an array", Method::Post, "/api/config/import", imp("thermal = [50, 60]\n")},
        {"hostname route 3,000 chars", Method::Post, "/api/network/hostname",
         nlohmann::json{{"hostname", std::string(3000, 'a')}}.dump()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tmp.write(CONFIG, base);
        const auto r = call(c.method, c.path, c.body);
        EXPECT_EQ(r.status, 400) << r.body.substr(0, 400);
        EXPECT_EQ(stored(), base);
    }
    // The loader's own words reach the client.
    tmp.write(CONFIG, base);
    const auto port = call(Method::Post, "/api/config/import", imp("[api]\nhttp_port = 99999\n"));
    EXPECT_EQ(error_of(port), *brovand::config::loader_refusal(tmp.root(), "[api]\nhttp_port = 99999\n"
                                                                             "\n[general]\nhostname = \"rig-1\"\n"
                                                                             "\n[mining]\nfrequency_mhz = 600\n"))
        << error_of(port);
    EXPECT_NE(error_of(call(Method::Post, "/api/config", R"({"general":{"hostname":"a\nb"}})")).find("general.hostname"),
              std::string::npos);
    // A good save still goes through.
    EXPECT_EQ(call(Method::Post, "/api/config", R"({"mining":{"frequency_mhz":650}})").status, 200);
    EXPECT_TRUE(brovand::config::load(tmp.root(), CONFIG));
    // A file written on the unit may hold a record in the array form; only
    // saves are held to tables.
    const std::string positional = "[api]\ngrpc = [true, 50052]\n";
    ASSERT_TRUE(brovand::config::load_text(tmp.root(), positional));
    EXPECT_EQ(brovand::config::load_text(tmp.root(), positional)->api.grpc.port, 50052);
    const std::optional<std::string> refused = brovand::config::loader_refusal(tmp.root(), positional);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("invalid type: sequence, expected struct GrpcApiConfig"), std::string::npos) << *refused;
    // One the file already holds does not block other saves; a new one still does.
    tmp.write(CONFIG, positional);
    EXPECT_EQ(call(Method::Post, "/api/config", R"({"mining":{"frequency_mhz":650}})").status, 200);
    EXPECT_EQ(brovand::config::load(tmp.root(), CONFIG)->api.grpc.port, 50052);
    EXPECT_EQ(call(Method::Post, "/api/config", R"({"thermal":[1,2]})").status, 400);
}

TEST(LoaderCheckedCgminerSetters, RefusedValuesAnswerAnErrorAndChangeNothing) {
    install_daemon_loader_check();
    brovand_api::test::CgminerFixture f;
    brovand_api_types::hardware_info::HardwareInfo info;
    info.chip_type = "BM1387";
    info.identification_confidence = "exact";
    info.control_board = "Zynq am2-s17";
    f.state->hardware_info->set(info);
    const std::string base = "[general]\nhostname = \"rig-1\"\n";
    f.tmp.write(CONFIG, base);
    const std::string id = f.ask_json("logon").at("SESSION").at(0).at("SessionID").get<std::string>();
    for (const std::string& request : {"tempctrlset|" + id + ",target=-500", "frequencyset|" + id + ",-1",
                                       "netset|" + id + ",dhcp=true,hostname=" + std::string(3000, 'a')}) {
        SCOPED_TRACE(request.substr(0, 60));
        const nlohmann::json reply = f.ask_json(request);
        EXPECT_EQ(brovand_api::test::status_of(reply).at("STATUS"), "E") << reply.dump().substr(0, 300);
        EXPECT_EQ(brovand_common::fs::read_to_string(f.tmp.root(), CONFIG).value_or(""), base);
    }
    // A value the loader takes is saved.
    const nlohmann::json ok = f.ask_json("frequencyset|" + id + ",600");
    EXPECT_EQ(brovand_api::test::status_of(ok).at("STATUS"), "S") << ok.dump();
}

}  // namespace
}  // namespace brovand::loader_checked_writes_test
