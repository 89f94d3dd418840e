#include <brovand_api/webhook/listener.hpp>

#include <brovand_common/json_reader.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <array>
#include <limits>

namespace brovand_api::webhook {

namespace {

constexpr std::string_view TARGET = "brovand_api::webhook";
namespace blog = brovand_common::log;
namespace decode = brovand_common::decode;
using brovand_common::runtime::Task;

constexpr std::array<std::string_view, 8> EVENT_NAMES = {"authorize_state", "job_received", "clean_job",
                                                         "dispatch_burst",  "nonce_burst",  "share_accepted",
                                                         "share_rejected",  "lucky_share"};

// The members of a mining-sync message in their positional order.
enum class Member : std::uint8_t {
    Type,
    TimestampMs,
    Event,
    ChainId,
    Count,
    JobId,
    Difficulty,
    TargetDifficulty,
    Intensity,
    ErrorCode,
    ErrorMsg,
};
constexpr std::array<std::string_view, 11> MEMBER_NAMES = {"type",       "timestamp_ms",      "event",
                                                           "chain_id",   "count",             "job_id",
                                                           "difficulty", "target_difficulty", "intensity",
                                                           "error_code", "error_msg"};

bool unsigned_up_to(const decode::Node& n, std::uint64_t max) {
    if (n.kind != decode::Kind::Integer) return false;
    if (n.integer_is_u64) return n.u64 <= max;
    return n.integer >= 0 && static_cast<std::uint64_t>(n.integer) <= max;
}

bool is_number(const decode::Node& n) { return n.kind == decode::Kind::Integer || n.kind == decode::Kind::Float; }

double number_of(const decode::Node& n) {
    if (n.kind == decode::Kind::Float) return n.number;
    return n.integer_is_u64 ? static_cast<double>(n.u64) : static_cast<double>(n.integer);
}

struct Reading {
    std::array<bool, 11> seen{};
    ListenedMessage out;
    bool event_named = false;

    // False when the value does not fit the member.
    bool take(Member m, const decode::Node& v) {
        const bool null = v.kind == decode::Kind::Null;
        switch (m) {
            case Member::Type: return v.kind == decode::Kind::String;
            case Member::TimestampMs: return unsigned_up_to(v, std::numeric_limits<std::uint64_t>::max());
            case Member::Event: {
                if (v.kind != decode::Kind::String) return false;
                for (std::size_t i = 0; i < EVENT_NAMES.size(); ++i) {
                    if (v.text != EVENT_NAMES[i]) continue;
                    out.kind = i == 5 ? ListenedKind::ShareAccepted
                                      : (i == 7 ? ListenedKind::LuckyShare : ListenedKind::Other);
                    event_named = true;
                    return true;
                }
                return false;
            }
            case Member::ChainId: return null || unsigned_up_to(v, 255);
            case Member::Count: return null || unsigned_up_to(v, std::numeric_limits<std::uint32_t>::max());
            case Member::JobId:
            case Member::ErrorMsg: return null || v.kind == decode::Kind::String;
            case Member::Difficulty:
                if (is_number(v)) out.difficulty = number_of(v);
                return null || is_number(v);
            case Member::TargetDifficulty:
            case Member::Intensity: return null || is_number(v);
            case Member::ErrorCode:
                return null || (v.kind == decode::Kind::Integer && !v.integer_is_u64);
        }
        return false;
    }

    [[nodiscard]] bool complete() const {
        return seen[static_cast<std::size_t>(Member::Type)] && seen[static_cast<std::size_t>(Member::TimestampMs)] &&
               seen[static_cast<std::size_t>(Member::Event)] && event_named;
    }
};


void emit(const WebhookQueueSender& queue, WebhookEvent event) {
    const std::string kind(event.kind_name());
    auto sent = queue.try_send(std::move(event));
    if (sent) return;
    if (sent.error().kind == brovand_common::sync::mpsc::TrySendError<WebhookEvent>::Kind::full) {
        BROVAND_DEBUG(TARGET, "webhook queue full — event dropped (endpoint slow/down)", blog::text("event", kind));
    } else {
        BROVAND_DEBUG(TARGET, "webhook dispatcher gone — event dropped", blog::text("event", kind));
    }
}

}  // namespace

std::optional<ListenedMessage> decode_mining_sync(std::string_view text) {
    auto tree = brovand_common::json::parse_tree(text);
    if (!tree) return std::nullopt;
    Reading r;
    if (tree->kind == decode::Kind::Table) {
        for (const decode::Entry& e : tree->entries) {
            std::size_t index = MEMBER_NAMES.size();
            for (std::size_t i = 0; i < MEMBER_NAMES.size(); ++i) {
                if (e.key == MEMBER_NAMES[i]) index = i;
            }
            if (index == MEMBER_NAMES.size()) continue;  // unknown members are skipped
            if (r.seen[index]) return std::nullopt;      // a member given twice
            r.seen[index] = true;
            if (!r.take(static_cast<Member>(index), e.value)) return std::nullopt;
        }
    } else if (tree->kind == decode::Kind::Array) {
        if (tree->items.size() > MEMBER_NAMES.size()) return std::nullopt;
        for (std::size_t i = 0; i < tree->items.size(); ++i) {
            r.seen[i] = true;
            if (!r.take(static_cast<Member>(i), tree->items[i])) return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (!r.complete()) return std::nullopt;
    return r.out;
}

std::optional<ListenedMessage> read_mining_sync(std::string_view text) {
    // Without either name, spelled out or escaped, no message can name one
    // of the two kinds: skipping it undecoded is what the strict read gives.
    if (text.find("share_accepted") == std::string_view::npos && text.find("lucky_share") == std::string_view::npos &&
        text.find('\\') == std::string_view::npos) {
        return ListenedMessage{};
    }
    return decode_mining_sync(text);
}

Task<void> event_listener_task(brovand_common::sync::broadcast::Receiver<std::string> bus,
                               std::uint64_t milestone_interval, brovand_common::sync::CancellationToken shutdown,
                               WebhookQueueSender queue) {
    using brovand_common::runtime::select;
    using Kind = brovand_common::sync::broadcast::RecvError::Kind;
    std::uint64_t accepted_shares = 0;
    std::uint64_t last_milestone = 0;
    for (;;) {
        auto woke = co_await select(shutdown.cancelled(), bus.recv());
        if (woke.index() == 0) {
            BROVAND_DEBUG(TARGET, "webhook mining-sync bridge stopping (shutdown)");
            co_return;
        }
        auto& received = std::get<1>(woke);
        if (!received) {
            if (received.error().kind == Kind::closed) {
                BROVAND_DEBUG(TARGET, "mining-sync bus closed — webhook bridge exiting");
                co_return;
            }
            if (received.error().kind == Kind::lagged) {
                BROVAND_DEBUG(TARGET, "webhook bridge lagged mining-sync bus",
                              blog::field("skipped", received.error().skipped));
            }
            continue;
        }
        const std::optional<ListenedMessage> message = read_mining_sync(*received);
        if (!message) continue;
        if (message->kind == ListenedKind::ShareAccepted) {
            ++accepted_shares;
            if (milestone_interval != 0 && accepted_shares - last_milestone >= milestone_interval) {
                last_milestone = accepted_shares;
                emit(queue, WebhookEvent{ShareMilestone{accepted_shares}});
            }
        } else if (message->kind == ListenedKind::LuckyShare) {
            emit(queue, WebhookEvent{LuckyShare{message->difficulty}});
        }
    }
}

}  // namespace brovand_api::webhook
