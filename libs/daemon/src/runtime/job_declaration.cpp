#include <brovand/runtime/job_declaration.hpp>

#include <brovand_stratum/v2/jd_connection.hpp>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace brovand::runtime::job_declaration {

namespace blog = brovand_common::log;
namespace jd = brovand_stratum::v2::jd;
using brovand_common::clock::Clock;
using brovand_common::runtime::Task;

JdSettings from_config(const config::JobDeclarationConfig& section) {
    std::string mode(brovand_common::text::trim(section.mode));
    for (char& c : mode) {
        c = c == '-' ? '_' : brovand_common::ascii_case::lower(c);
    }
    JdSettings s;
    s.bitcoind_rpc_url = section.bitcoind_rpc_url;
    s.bitcoind_rpc_user = section.bitcoind_rpc_user;
    s.bitcoind_rpc_password = section.bitcoind_rpc_password;
    s.bitcoind_rpc_cookie = brovand_common::SecretString(section.bitcoind_rpc_cookie);
    s.template_provider_url = section.template_provider_url;
    s.job_declarator_url = section.job_declarator_url;
    s.coinbase_output_address = section.coinbase_output_address;
    s.template_refresh_interval_s = section.template_refresh_interval_s;
    s.coinbase_output_max_additional_size = section.coinbase_output_max_additional_size;
    s.coinbase_output_max_additional_sigops = section.coinbase_output_max_additional_sigops;
    s.enabled = section.enabled;
    s.mode = (mode == "declare_tx_data" || mode == "full_template" || mode == "full") ? JdMode::FullTemplate
                                                                                        : JdMode::CoinbaseOnly;
    s.fallback_to_pool_templates = section.fallback_to_pool_templates;
    s.declare_tx_data = s.mode == JdMode::FullTemplate || section.declare_tx_data;
    return s;
}

std::chrono::seconds refresh_interval(std::uint32_t configured_s) {
    return std::chrono::seconds(std::clamp<std::uint32_t>(configured_s, 5, 300));
}

namespace {

std::uint64_t wall_seconds(const Clock& clock) {
    const auto since = clock.wall_now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Task<std::expected<jd::JdFrame, std::string>> read_one(jd::JdEndpointConnection* conn) {
    co_return co_await jd::read_frame(*conn);
}

struct TemplateOutcome {
    std::optional<jd::NewTemplate> new_template;
    std::optional<jd::SetNewPrevHash> prev_hash;
};

// Step 4: constraints out, then template and previous hash within the window.
Task<TemplateOutcome> probe_template_provider(Clock& clock, const JdSettings& settings, JdRuntimeStatus& status) {
    TemplateOutcome out;
    auto conn = co_await jd::connect_endpoint(clock, "template_provider", settings.template_provider_url, 0,
                                              jd::PROTOCOL_TEMPLATE_DISTRIBUTION);
    if (!conn) {
        status.last_error = fmt::format("template_provider: {}", conn.error());
        co_return out;
    }
    status.template_provider_connected = true;

    const jd::Bytes constraints = jd::encode_coinbase_output_constraints(settings.coinbase_output_max_additional_size,
                                                                         settings.coinbase_output_max_additional_sigops);
    auto sent = co_await jd::write_frame(*conn, jd::encode_frame(jd::COINBASE_OUTPUT_CONSTRAINTS, constraints));
    if (!sent) {
        status.last_error = fmt::format("template_provider: failed to send CoinbaseOutputConstraints: {}", sent.error());
    }

    const auto deadline = clock.now() + TEMPLATE_WINDOW;
    while (!(out.new_template && out.prev_hash)) {
        auto read = co_await brovand_common::clock::timeout_at(clock, deadline, read_one(&*conn));
        if (!read) break;
        if (!*read) {
            status.last_error = fmt::format("template_provider: frame read failed: {}", read->error());
            break;
        }
        const jd::JdFrame& frame = **read;
        if (frame.msg_type == jd::NEW_TEMPLATE) {
            auto parsed = jd::parse_new_template(frame.payload);
            if (!parsed) {
                status.last_error = fmt::format("template_provider: failed to parse NewTemplate: {}", parsed.error());
                continue;
            }
            ++status.templates_constructed;
            status.current_template_id = parsed->template_id;
            status.coinbase_value_remaining_sats = parsed->coinbase_tx_value_remaining;
            status.last_template_age_s = 0;
            out.new_template = std::move(*parsed);
        } else if (frame.msg_type == jd::SET_NEW_PREV_HASH) {
            auto parsed = jd::parse_set_new_prev_hash(frame.payload);
            if (!parsed) {
                status.last_error =
                    fmt::format("template_provider: failed to parse SetNewPrevHash: {}", parsed.error());
                continue;
            }
            out.prev_hash = *parsed;
        }
    }
    status.template_prev_hash_ready = out.new_template.has_value() && out.prev_hash.has_value();
    co_return out;
}

// Step 5: one token request and its answer.
Task<std::optional<jd::AllocateMiningJobTokenSuccess>> probe_job_declarator(Clock& clock, const JdSettings& settings,
                                                                            JdRuntimeStatus& status) {
    auto conn = co_await jd::connect_endpoint(clock, "job_declarator", settings.job_declarator_url,
                                              settings.declare_tx_data ? 1 : 0, jd::PROTOCOL_JOB_DECLARATION);
    if (!conn) {
        status.last_error = fmt::format("job_declarator: {}", conn.error());
        co_return std::nullopt;
    }
    status.job_declarator_connected = true;

    auto request = jd::encode_allocate_mining_job_token(settings.coinbase_output_address);
    if (!request) {
        status.last_error = fmt::format("job_declarator: failed to encode AllocateMiningJobToken: {}", request.error());
        co_return std::nullopt;
    }
    auto sent = co_await jd::write_frame(*conn, jd::encode_frame(jd::ALLOCATE_MINING_JOB_TOKEN, *request));
    if (!sent) {
        status.last_error = fmt::format("job_declarator: failed to send AllocateMiningJobToken: {}", sent.error());
        co_return std::nullopt;
    }

    auto reply = co_await brovand_common::clock::timeout(clock, TOKEN_RESPONSE_TIMEOUT, read_one(&*conn));
    if (!reply) {
        status.last_error = "job_declarator: token response timed out";
        co_return std::nullopt;
    }
    if (!*reply) {
        status.last_error = fmt::format("job_declarator: token response failed: {}", reply->error());
        co_return std::nullopt;
    }
    const jd::JdFrame& frame = **reply;
    if (frame.msg_type == jd::ALLOCATE_MINING_JOB_TOKEN_SUCCESS) {
        auto parsed = jd::parse_allocate_mining_job_token_success(frame.payload);
        if (!parsed) {
            status.last_error = fmt::format("job_declarator: failed to parse token response: {}", parsed.error());
            co_return std::nullopt;
        }
        if (parsed->request_id != jd::TOKEN_REQUEST_ID) {
            status.last_error = fmt::format("job_declarator: token response request_id {} did not match {}",
                                            parsed->request_id, jd::TOKEN_REQUEST_ID);
            co_return std::nullopt;
        }
        status.mining_job_token_available = true;
        co_return std::move(*parsed);
    }
    if (frame.msg_type == jd::ALLOCATE_MINING_JOB_TOKEN_ERROR) {
        auto parsed = jd::parse_allocate_mining_job_token_error(frame.payload);
        status.last_error = fmt::format("job_declarator: token allocation returned error {}",
                                        parsed ? parsed->error_code : std::string("unparseable_error"));
        co_return std::nullopt;
    }
    status.last_error =
        fmt::format("job_declarator: expected AllocateMiningJobTokenSuccess, got 0x{:02x}", frame.msg_type);
    co_return std::nullopt;
}

}  // namespace

Task<JdRuntimeStatus> run_probe(Clock& clock, JdSettings settings) {
    JdRuntimeStatus status = JdRuntimeStatus::from_settings(settings, wall_seconds(clock));
    if (!settings.enabled) co_return status;
    if (settings.template_provider_url.empty() || settings.job_declarator_url.empty()) {
        status.runtime_state = "missing_endpoints";
        status.last_error = "Template Provider and Job Declarator endpoints are required";
        co_return status;
    }

    TemplateOutcome tmpl = co_await probe_template_provider(clock, settings, status);
    std::optional<jd::AllocateMiningJobTokenSuccess> token = co_await probe_job_declarator(clock, settings, status);
    status.connected = status.template_provider_connected && status.job_declarator_connected;

    if (status.connected && token && status.templates_constructed > 0 && status.template_prev_hash_ready) {
        if (!tmpl.new_template) {
            status.last_error = "template_provider: missing NewTemplate payload";
        } else if (!tmpl.prev_hash) {
            status.last_error = "template_provider: missing SetNewPrevHash payload";
        } else {
            auto candidate = jd::assemble_candidate(*tmpl.new_template, *tmpl.prev_hash, *token);
            if (!candidate) {
                status.last_error = std::move(candidate.error());
            } else {
                status.coinbase_output_count = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(candidate->coinbase_tx_outputs_count, UINT32_MAX));
                status.custom_job_last_template_id = candidate->template_id;
                status.candidate = std::make_shared<const jd::CustomJobCandidate>(std::move(*candidate));
                status.custom_job_candidate_ready = true;
            }
        }
    }

    if (status.custom_job_candidate_ready) {
        status.runtime_state = "custom_job_candidate_ready";
        status.last_error.reset();
    } else if (status.connected && status.mining_job_token_available) {
        status.runtime_state = "connected_token_ready";
    } else if (status.connected) {
        status.runtime_state = "connected_setup_complete";
    } else if (status.template_provider_connected || status.job_declarator_connected) {
        status.runtime_state = "partial_connection";
    } else {
        status.runtime_state = "connection_failed";
    }
    co_return status;
}

Task<void> run_supervisor(Clock& clock, JobDeclarationClient client, brovand_common::clock::Duration refresh,
                          StatusSender status_tx, brovand_common::sync::CancellationToken shutdown) {
    brovand_common::clock::Interval ticks = brovand_common::clock::interval(clock, refresh);
    for (;;) {
        auto woke = co_await brovand_common::runtime::select(shutdown.cancelled(), ticks.tick());
        if (woke.index() == 0) {
            BROVAND_INFO(LOG_TARGET, "SV2 Job Declaration supervisor stopping");
            co_return;
        }
        JdRuntimeStatus status = co_await run_probe(clock, client.settings());
        if (client.settings().enabled) {
            BROVAND_DEBUG(LOG_TARGET, "SV2 Job Declaration supervisor probe completed",
                          blog::field("connected", status.connected), blog::text("runtime_state", status.runtime_state));
        }
        // Dropped when nobody listens.
        (void)status_tx.send(std::move(status));
    }
}

void spawn_supervisor(brovand_common::runtime::TaskScope& scope, Clock& clock, config::JobDeclarationConfig section,
                      StatusSender status_tx, brovand_common::sync::CancellationToken shutdown) {
    JdSettings settings = from_config(section);
    const std::chrono::seconds refresh = refresh_interval(settings.template_refresh_interval_s);
    JobDeclarationClient client(std::move(settings));
    (void)scope.spawn(run_supervisor(clock, std::move(client), refresh, std::move(status_tx), std::move(shutdown)));
}

}  // namespace brovand::runtime::job_declaration
