#pragma once
// Configuration backup: the export of the configuration document with every
// secret, payout address and URL credential masked, its re-import (which puts
// the unit's own stored values back behind the masks and merges the uploaded
// sections onto the current document), and the manifest of the two
// configuration files. The route list also carries the donation and swarm
// routes, so the whole family mounts with one line.

#include <brovand_api/http/types.hpp>
#include <brovand_api/router/error.hpp>
#include <brovand_common/fs.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api::rest {

// The sections an import took from the upload and the current sections it
// kept, both in byte order.
struct ConfigImportOutcome {
    std::vector<std::string> applied_sections;
    std::vector<std::string> preserved_sections;

    friend bool operator==(const ConfigImportOutcome&, const ConfigImportOutcome&) = default;
};

// Checks the uploaded document (TOML syntax, only the daemon's sections, the
// value rules), then under the configuration-file lock restores the stored
// values behind "<redacted>" placeholders, replaces the uploaded sections
// whole in the current document (an unreadable current document counts as
// empty), stamps the schema version and writes "/data/brovand.toml". Nothing
// is written unless every check passed. Blocks on file I/O.
[[nodiscard]] std::expected<ConfigImportOutcome, RestError> import_config_text(const brovand_common::fs::Root& root,
                                                                              std::string_view config_toml);

struct ConfigExport {
    std::string config_toml;
    // general.schema_version of the exported document when it is an integer.
    std::optional<std::int64_t> schema_version;
};

// The current document with secrets, payout addresses and URL credentials
// masked, as TOML text; the load or serialisation failure otherwise. Takes no
// lock: writers replace the file by a rename. Blocks on file I/O.
[[nodiscard]] std::expected<ConfigExport, std::string> export_config_text(const brovand_common::fs::Root& root);

// The backup manifest's JSON: what is known of the two configuration files
// without reading them, and the redaction policy. Never fails.
[[nodiscard]] std::string config_backup_manifest_body(const brovand_common::fs::Root& root);

// POST /api/config/import (capability config-rw).
[[nodiscard]] brovand_common::runtime::Task<http::Response> import_config(http::Request request,
                                                                          std::shared_ptr<AppState> state);
// GET /api/config/export.
[[nodiscard]] brovand_common::runtime::Task<http::Response> export_config(http::Request request,
                                                                          std::shared_ptr<AppState> state);
// GET /api/config/backup/manifest.
[[nodiscard]] brovand_common::runtime::Task<http::Response> config_backup_manifest(http::Request request,
                                                                                   std::shared_ptr<AppState> state);

// The bindings of the export, import, manifest, donation and swarm routes.
[[nodiscard]] http::RouteList config_io_routes();

}  // namespace brovand_api::rest
