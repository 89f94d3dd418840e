#pragma once
// Loading the configuration file: read, parse, carry legacy settings over to
// their current keys, validate; and, at start-up, choosing which file to load
// and falling back to a safe management-only configuration when none is
// usable. The daemon never refuses to start over its configuration: the worst
// case is mining disabled with one line on standard error saying why.
//
// Nothing here writes the file, and nothing is kept between calls: every
// load returns a fresh value (run-time re-readers rely on that).

#include <brovand/config/config.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brovand::config {

inline constexpr std::string_view PRIMARY_CONFIG_PATH = "/data/brovand.toml";
inline constexpr std::string_view FALLBACK_CONFIG_PATH = "/etc/brovand.toml";

// Source labels of the management-only configuration.
inline constexpr std::string_view SOURCE_INVALID_PRIMARY = "<management-only-default:invalid-primary>";
inline constexpr std::string_view SOURCE_NO_CONFIG = "<management-only-default:no-config>";

// The file a configuration was read from, or nothing when `source` is one of
// the labels above (the built-in defaults came from no file to watch).
inline std::optional<std::string> source_file(std::string_view source) {
    if (source == SOURCE_INVALID_PRIMARY || source == SOURCE_NO_CONFIG) return std::nullopt;
    return std::string(source);
}

// Reads `path` (resolved under `root`), parses it, migrates the legacy
// `power.mode`, `mode.active = "heater"` and `[heater]` settings and
// validates the result. Errors:
//   "failed to read config file: <path>" over the OS error (a file that is
//     not UTF-8 cannot be read);
//   "failed to parse config file: <path>" over the parser's report;
//   the bare message of a refused `power.mode` or of the first failing check.
// On success `power.mode` and `heater` are absent.
[[nodiscard]] brovand_common::Result<BrovandConfig> load(const brovand_common::fs::Root& root, std::string_view path);

// `load` for a running daemon reading its file again: an empty file is an
// error too ("…: the file is empty"), not all the defaults, since it is a
// file being rewritten in place or lost, and the defaults would switch off
// what the running unit does.
[[nodiscard]] brovand_common::Result<BrovandConfig> reload(const brovand_common::fs::Root& root,
                                                           std::string_view path);

// The same parse, migration and checks over a document's text: errors are
// the parser's report or the failing check's message, with no path.
[[nodiscard]] brovand_common::Result<BrovandConfig> load_text(const brovand_common::fs::Root& root,
                                                              std::string_view content);

// What `load_text` says about `content` with every record a table, as text;
// nothing when it loads. Every configuration write asks this before it
// writes (the API holds it as its loader check), so a save never leaves a
// file the next start refuses, nor one with a record in the array form
// (unless the file on the unit already holds that record so).
[[nodiscard]] std::optional<std::string> loader_refusal(const brovand_common::fs::Root& root,
                                                        std::string_view content);

// Every section at its defaults and mining disabled; not validated.
[[nodiscard]] BrovandConfig management_only_default();

struct ConfigSelection {
    BrovandConfig config;
    // The path that was loaded, exactly as given, or one of the two
    // management-only labels.
    std::string source;
    // What to write to standard error before logging exists (ends in "\n");
    // none when the primary file loaded.
    std::optional<std::string> stderr_line;
};

// Start-up choice: the "--config" path when given, else the primary path;
// when that fails and does not exist (a directory exists), the fallback; when
// it exists but fails, or the fallback fails too, the management-only
// configuration.
[[nodiscard]] ConfigSelection select_config(const brovand_common::fs::Root& root,
                                            std::optional<std::string_view> config_arg);

}  // namespace brovand::config
