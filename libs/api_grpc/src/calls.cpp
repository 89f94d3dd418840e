/*
 * Answers the gRPC calls from the install slots, without touching the wire format. The read calls
 * take a copy of the current snapshot and return one part of it, or UNAVAILABLE when there is
 * none. The write calls are coroutines that look up the write delegate, await its result and turn
 * it into a reply, passing a delegate's error on unchanged. The tuner constraints come from a
 * constant table and need no slots.
 */
#include <brovand_api_grpc/calls.hpp>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/wallet_mask.hpp>

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

namespace brovand_api_grpc::calls {

namespace {

using brovand_common::runtime::Task;

std::unexpected<GrpcStatus> unavailable() {
    return std::unexpected(GrpcStatus{UNAVAILABLE, std::string(SNAPSHOT_UNAVAILABLE)});
}

std::unexpected<GrpcStatus> no_delegate() {
    return std::unexpected(GrpcStatus{UNAVAILABLE, std::string(NO_DELEGATE)});
}

struct FamilyRow {
    // Lower case, because get_constraints lowers the requested name before comparing.
    std::string_view key;
    std::array<std::uint32_t, 7> points;
    // How many entries of points are in use. A row with five points leaves the last two at zero,
    // and without this count band_of would report 0 as the lowest frequency.
    std::size_t count;
};

// Operating-point frequencies (MHz) per chip family; BM1362 has no row and
// is the fallback.
constexpr std::array<FamilyRow, 6> FAMILIES{{
    {"bm1387", {250, 350, 450, 600, 650, 700, 750}, 7},
    {"bm1397", {575, 625, 675, 720, 765}, 5},
    {"bm1398", {580, 615, 650, 690, 730}, 5},
    {"bm1366", {540, 575, 605, 645, 685}, 5},
    {"bm1368", {480, 500, 525, 555, 590}, 5},
    {"bm1370", {480, 500, 525, 555, 585}, 5},
}};

constexpr std::uint32_t DEFAULT_STEP_MHZ = 25;
constexpr FrequencyBand FALLBACK_BAND{145, 645, 25};
constexpr VoltageEnvelope FALLBACK_VOLTAGE{11880, 14500};

// The step is the greatest common divisor of the gaps between neighbouring points, so counting up
// from the minimum reaches every listed point. For bm1387 the gaps are 100, 100, 150, 50, 50 and
// 50, giving 250 to 750 in steps of 50; for bm1397 they are 50, 50, 45 and 45, giving a step of 5.
FrequencyBand band_of(const FamilyRow& row) {
    std::vector<std::uint32_t> points(row.points.begin(), row.points.begin() + static_cast<std::ptrdiff_t>(row.count));
    if (points.empty()) return FALLBACK_BAND;
    std::sort(points.begin(), points.end());
    // std::unique drops only equal neighbours, so it relies on the sort above. The sort also keeps
    // the unsigned subtraction below from wrapping.
    points.erase(std::unique(points.begin(), points.end()), points.end());
    std::uint32_t step = 0;
    for (std::size_t i = 1; i < points.size(); ++i) step = std::gcd(step, points[i] - points[i - 1]);
    // With a single distinct point there are no gaps and the divisor is still 0.
    if (step == 0) step = DEFAULT_STEP_MHZ;
    return FrequencyBand{points.front(), points.back(), step};
}

}  // namespace

Answer<MinerStatus> get_status(const InstallSlots& slots) {
    auto snapshot = slots.read_snapshot();
    if (!snapshot) return unavailable();
    // read_snapshot hands out a copy, so moving from it leaves the published snapshot intact.
    return std::move(snapshot->status);
}

Answer<TunerMode> get_tuner_mode(const InstallSlots& slots) {
    auto snapshot = slots.read_snapshot();
    if (!snapshot) return unavailable();
    return std::move(snapshot->tuner_mode);
}

Answer<PoolList> get_pools(const InstallSlots& slots) {
    auto snapshot = slots.read_snapshot();
    if (!snapshot) return unavailable();
    PoolList list;
    for (GrpcPoolSummary& summary : snapshot->pools) {
        // The password keeps its default; only the url, the masked worker and the priority are
        // carried over.
        Pool pool;
        pool.url = std::move(summary.url);
        // Shortened as the REST pool routes show it: a payout address is not
        // handed out whole to a read-only client.
        pool.worker = brovand_common::wallet_mask::mask_middle(summary.worker);
        pool.priority = summary.priority;
        list.pools.push_back(std::move(pool));
    }
    return list;
}

Answer<FanState> get_fan_state(const InstallSlots& slots) {
    auto snapshot = slots.read_snapshot();
    if (!snapshot) return unavailable();
    return std::move(snapshot->fan_state);
}

// Matches the family name without regard to case or surrounding blanks. A name that is not in the
// table gets the fallback figures rather than an error, so this call cannot fail.
TunerConstraints get_constraints(std::string_view chip_family, bool home_mode) {
    const std::string family = brovand_common::ascii_case::to_lower(brovand_common::text::trim(chip_family));
    TunerConstraints reply;
    const FamilyRow* row = nullptr;
    for (const FamilyRow& candidate : FAMILIES) {
        if (family == candidate.key) {
            row = &candidate;
            break;
        }
    }
    if (row != nullptr) {
        // voltage_envelope stays unset for a listed family, and the encoder then leaves that field
        // out of the reply.
        reply.chip_family = family;
        reply.frequency_band = band_of(*row);
        reply.source = "silicon-profiles:freq-band-only-voltage-envelope-not-validated";
    } else {
        // The reply names the family whose figures it carries, not the one asked for: a request
        // for "bm9999" comes back as bm1362.
        reply.chip_family = "bm1362";
        reply.frequency_band = FALLBACK_BAND;
        reply.voltage_envelope = FALLBACK_VOLTAGE;
        reply.source = "silicon-profiles";
    }
    reply.fan_envelope = FanEnvelope{0, home_mode ? HOME_FAN_CAP : 100};
    reply.mode = home_mode ? OperatingModeHint::Home : OperatingModeHint::Standard;
    return reply;
}

// In home mode this is the smaller of the request and HOME_FAN_CAP. Outside it the value passes
// unchanged, even above 100.
std::uint32_t fan_pwm_for(std::uint32_t requested, bool home_mode) {
    return home_mode && requested >= HOME_FAN_CAP ? HOME_FAN_CAP : requested;
}

// slots is taken by value so that the coroutine frame shares ownership: the raw delegate pointer
// belongs to the slots and must stay valid while the call is suspended. The other write calls do
// the same.
Task<Answer<RebootResult>> reboot(std::shared_ptr<InstallSlots> slots) {
    GrpcWriteDelegate* delegate = slots->write_delegate();
    if (delegate == nullptr) co_return no_delegate();
    Task<GrpcWriteResult> pending = delegate->reboot();
    GrpcWriteResult outcome = co_await std::move(pending);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return RebootResult{outcome->acknowledged, std::move(outcome->detail)};
}

Task<Answer<SetTunerModeResult>> set_tuner_mode(std::shared_ptr<InstallSlots> slots, SetTunerModeRequest request) {
    GrpcWriteDelegate* delegate = slots->write_delegate();
    if (delegate == nullptr) co_return no_delegate();
    // A request without a mode is sent on as a default TunerMode, not refused.
    TunerMode sent = request.mode.value_or(TunerMode{});
    Task<GrpcWriteResult> pending = delegate->set_tuner_mode(sent);
    GrpcWriteResult outcome = co_await std::move(pending);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    SetTunerModeResult reply;
    reply.acknowledged = outcome->acknowledged;
    reply.detail = std::move(outcome->detail);
    // The mode in force as the daemon publishes it; the sent one without a
    // snapshot.
    std::optional<GrpcReadSnapshot> snapshot = slots->read_snapshot();
    // Read only after the delegate has answered; a snapshot taken before the await could not show
    // the effect of this write.
    if (snapshot) reply.active_mode = std::move(snapshot->tuner_mode);
    else reply.active_mode = std::move(sent);
    co_return reply;
}

Task<Answer<SetPoolsResult>> set_pools(std::shared_ptr<InstallSlots> slots, SetPoolsRequest request) {
    GrpcWriteDelegate* delegate = slots->write_delegate();
    if (delegate == nullptr) co_return no_delegate();
    Task<GrpcWriteResult> pending = delegate->set_pools(std::move(request));
    GrpcWriteResult outcome = co_await std::move(pending);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return SetPoolsResult{outcome->acknowledged, std::move(outcome->detail)};
}

Task<Answer<SetFanModeResult>> set_fan_mode(std::shared_ptr<InstallSlots> slots, SetFanModeRequest request,
                                            bool home_mode) {
    GrpcWriteDelegate* delegate = slots->write_delegate();
    if (delegate == nullptr) co_return no_delegate();
    // The cap has to be applied before the hand-over, since the delegate receives the request as
    // it stands here.
    request.manual_pwm = fan_pwm_for(request.manual_pwm, home_mode);
    Task<GrpcWriteResult> pending = delegate->set_fan_mode(std::move(request));
    GrpcWriteResult outcome = co_await std::move(pending);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    SetFanModeResult reply;
    reply.acknowledged = outcome->acknowledged;
    reply.detail = std::move(outcome->detail);
    // 0 stands for a delegate that reported no value; the encoder omits a zero, so the client sees
    // the field as absent.
    reply.applied_pwm = outcome->applied_pwm.value_or(0);
    co_return reply;
}

Task<Answer<LocateResult>> locate_device(std::shared_ptr<InstallSlots> slots, LocateRequest request) {
    GrpcWriteDelegate* delegate = slots->write_delegate();
    if (delegate == nullptr) co_return no_delegate();
    Task<GrpcWriteResult> pending = delegate->locate_device(request);
    GrpcWriteResult outcome = co_await std::move(pending);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    LocateResult reply;
    reply.acknowledged = outcome->acknowledged;
    reply.detail = std::move(outcome->detail);
    reply.led_state = outcome->led_state.value_or(std::string());
    co_return reply;
}

}  // namespace brovand_api_grpc::calls
