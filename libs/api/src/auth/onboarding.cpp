/*
 * Keeps the persisted onboarding record in step with the auth store and the setup files. A load
 * first gathers facts (password, sessions, acknowledgement, setup marker, install intent), then
 * takes onboarding_lock, reads the stored JSON and either repairs it against those facts or builds
 * a fresh record from them. An update runs the same load, applies the caller's change and saves,
 * all under one hold of the lock. The phase string is derived from the other fields, and the
 * completeness answer is computed from those fields rather than from the phase.
 */
#include <brovand_api/auth/onboarding.hpp>

#include "files.hpp"

#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/auth/store.hpp>
#include <brovand_api/routes/setup/onboarding_complete.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/json_reader.hpp>

#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brovand_api::auth {

namespace decode = brovand_common::decode;

// The spec is a function-local static, built on first use, so the returned reference stays valid.
// The type_identity argument only selects the overload. The key strings must match those
// encode_onboarding_state writes, or a saved record would not read back.
const decode::RecordSpec<OnboardingAuthState>& decode_spec(std::type_identity<OnboardingAuthState>) {
    static const decode::RecordSpec<OnboardingAuthState> spec = decode::record<OnboardingAuthState>(
        "OnboardingAuthState", decode::UnknownKeys::Skip,
        {decode::field<&OnboardingAuthState::password_set>("password_set"),
         decode::field<&OnboardingAuthState::token_issued>("token_issued"),
         decode::field<&OnboardingAuthState::password_opt_out>("password_opt_out")});
    return spec;
}

const decode::RecordSpec<OnboardingTrustState>& decode_spec(std::type_identity<OnboardingTrustState>) {
    static const decode::RecordSpec<OnboardingTrustState> spec = decode::record<OnboardingTrustState>(
        "OnboardingTrustState", decode::UnknownKeys::Skip,
        {decode::field<&OnboardingTrustState::install_origin>("install_origin"),
         decode::field<&OnboardingTrustState::bootstrap_transport>("bootstrap_transport"),
         decode::field<&OnboardingTrustState::hardening_profile>("hardening_profile"),
         decode::field<&OnboardingTrustState::credentials_rotated>("credentials_rotated"),
         decode::field<&OnboardingTrustState::ssh_keys_enrolled>("ssh_keys_enrolled"),
         decode::field<&OnboardingTrustState::password_auth_disabled>("password_auth_disabled")});
    return spec;
}

const decode::RecordSpec<OnboardingStepState>& decode_spec(std::type_identity<OnboardingStepState>) {
    static const decode::RecordSpec<OnboardingStepState> spec = decode::record<OnboardingStepState>(
        "OnboardingStepState", decode::UnknownKeys::Skip,
        {decode::field<&OnboardingStepState::safety_ack>("safety_ack"),
         decode::field<&OnboardingStepState::safety_opt_out>("safety_opt_out"),
         decode::field<&OnboardingStepState::circuit_configured>("circuit_configured"),
         decode::field<&OnboardingStepState::mode_configured>("mode_configured"),
         decode::field<&OnboardingStepState::pool_configured>("pool_configured"),
         decode::field<&OnboardingStepState::complete>("complete")});
    return spec;
}

const decode::RecordSpec<OnboardingState>& decode_spec(std::type_identity<OnboardingState>) {
    static const decode::RecordSpec<OnboardingState> spec = decode::record<OnboardingState>(
        "OnboardingState", decode::UnknownKeys::Skip,
        {decode::field<&OnboardingState::version>("version"), decode::field<&OnboardingState::phase>("phase"),
         decode::field<&OnboardingState::created_at>("created_at"),
         decode::field<&OnboardingState::updated_at>("updated_at"),
         decode::field<&OnboardingState::completed_at>("completed_at"),
         decode::field<&OnboardingState::power_source>("power_source"),
         decode::field<&OnboardingState::auth>("auth"), decode::field<&OnboardingState::trust>("trust"),
         decode::field<&OnboardingState::steps>("steps")});
    return spec;
}

namespace {

namespace bfs = brovand_common::fs;

// Assigns and notes whether the value changed.
template <class T, class U>
void assign(T& field, U&& value, bool& changed) {
    // An equal value leaves the flag alone, so a load that finds nothing new can skip the write.
    if (field == value) return;
    field = std::forward<U>(value);
    changed = true;
}

// A missing document, a document that is not an object, an absent key and a value that is not a
// string all give nullopt, so callers need only one fallback.
std::optional<std::string> string_field(const std::optional<nlohmann::json>& doc, std::string_view key) {
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

struct Facts {
    bool password = false;      // P
    bool sessions = false;      // N > 0
    bool acknowledged = false;  // A
    bool marker = false;        // M
    // nullopt means the install intent gave no string for this key; apply_intent then keeps the
    // stored value.
    std::optional<std::string> install_origin;
    std::optional<std::string> bootstrap_transport;
    std::optional<std::string> hardening_profile;
};

// Must run without onboarding_lock held, because the auth store queries may take the store lock,
// which comes first in the lock order.
Facts gather_facts(AuthRuntime& rt) {
    Facts f;
    f.password = auth_configured(rt);
    f.sessions = active_session_count(rt) > 0;
    const std::optional<nlohmann::json> ack = read_json_file(rt, SAFETY_ACK_PATH);
    if (ack && ack->is_object()) {
        const auto it = ack->find("acknowledged");
        // Only a JSON true counts: the string "true" or the number 1 leaves this false. The end()
        // test has to come first, since the later tests dereference the iterator.
        f.acknowledged = it != ack->end() && it->is_boolean() && it->get<bool>();
    }
    f.marker = bfs::exists(rt.root, SETUP_MARKER_PATH);
    f.install_origin = install_intent_field(rt, "install_origin");
    f.bootstrap_transport = install_intent_field(rt, "bootstrap_transport");
    f.hardening_profile = install_intent_field(rt, "hardening_profile");
    return f;
}

void apply_intent(OnboardingTrustState& trust, const Facts& f, bool& changed) {
    if (f.install_origin) assign(trust.install_origin, *f.install_origin, changed);
    if (f.bootstrap_transport) assign(trust.bootstrap_transport, *f.bootstrap_transport, changed);
    if (f.hardening_profile) assign(trust.hardening_profile, *f.hardening_profile, changed);
}

// Repairs a decoded record and saves it only when something was assigned. The caller holds
// onboarding_lock. Password and session flags follow the facts in both directions, while
// acknowledgement and completion are only ever raised here, so a vanished marker does not undo a
// completed setup.
OnboardingState reconcile(AuthRuntime& rt, OnboardingState s, const Facts& f) {
    const std::string t = onboarding_timestamp(rt);
    bool changed = false;
    if (s.version == 0) assign(s.version, std::uint8_t{1}, changed);
    if (s.created_at.empty()) assign(s.created_at, t, changed);
    if (s.updated_at.empty()) assign(s.updated_at, t, changed);
    assign(s.auth.password_set, f.password, changed);
    assign(s.auth.token_issued, f.sessions, changed);
    // A real password cancels an earlier opt-out. Without one, the stored opt-out is left as it
    // is, since it can be what lets setup_complete() hold.
    if (f.password) {
        assign(s.auth.password_opt_out, false, changed);
        assign(s.trust.credentials_rotated, true, changed);
    } else {
        assign(s.trust.credentials_rotated, false, changed);
    }
    apply_intent(s.trust, f, changed);
    // An acknowledgement counts from either the file or the record, so losing the file does not
    // withdraw it. It also replaces an opt-out.
    if (f.acknowledged || s.steps.safety_ack) {
        assign(s.steps.safety_ack, true, changed);
        assign(s.steps.safety_opt_out, false, changed);
    }
    // The setup marker implies the steps that lead up to it. With a marker but no password and no
    // opt-out, steps.complete becomes true, yet setup_complete() stays false and the phase is
    // "first_boot" unless a hardening flag is set.
    if (!s.steps.complete && f.marker) {
        assign(s.steps.mode_configured, true, changed);
        assign(s.steps.complete, true, changed);
        assign(s.steps.safety_ack, true, changed);
    }
    // Runs after the marker step, so a record completed just above gets its time in the same pass.
    // The marker's own time is preferred, with the current timestamp as fallback. completed_at is
    // set without assign(), hence the save that does not look at the changed flag.
    if (s.steps.complete && !s.completed_at) {
        s.completed_at = read_setup_completed_at(rt).value_or(t);
        s.refresh_phase();
        (void)save_onboarding_state(rt, s);
        return s;
    }
    // The phase depends on the fields repaired above, so it is recomputed last. It does not set
    // the changed flag itself.
    s.refresh_phase();
    if (changed) (void)save_onboarding_state(rt, s);
    return s;
}

// Used when the stored record is absent or does not decode. Opt-outs and other choices known only
// to the record start from their defaults, and the rest is rebuilt from the facts. The caller
// holds onboarding_lock.
OnboardingState fresh(AuthRuntime& rt, const Facts& f) {
    OnboardingState s = OnboardingState::default_record();
    const std::string t = onboarding_timestamp(rt);
    s.created_at = t;
    s.updated_at = t;
    // Stays empty when the marker is absent or carries no time. In the second case the next
    // reconcile sees a complete record without a time and fills it in.
    s.completed_at = read_setup_completed_at(rt);
    s.auth.password_set = f.password;
    s.trust.credentials_rotated = f.password;
    s.auth.token_issued = f.sessions;
    // The record is saved below whatever the intent changes, so the flag is not looked at.
    bool unused = false;
    apply_intent(s.trust, f, unused);
    s.steps.safety_ack = f.acknowledged;
    s.steps.complete = f.marker;
    if (f.marker) {
        s.steps.safety_ack = true;
        s.steps.mode_configured = true;
    }
    s.refresh_phase();
    (void)save_onboarding_state(rt, s);
    return s;
}

}  // namespace

OnboardingState OnboardingState::default_record() { return OnboardingState{}; }

// The safety step and the password step each accept an explicit opt-out in place of the real
// thing. Circuit and pool settings do not count towards completion.
bool OnboardingState::setup_complete() const {
    return steps.complete && steps.mode_configured && (steps.safety_ack || steps.safety_opt_out) &&
           (auth.password_set || auth.password_opt_out);
}

// The first match wins, so either hardening flag gives "hardened" even while setup is incomplete.
// A password with unfinished steps gives "owner_auth_set"; finished steps with a password opt-out
// give "configured".
void OnboardingState::refresh_phase() {
    if (trust.password_auth_disabled || trust.ssh_keys_enrolled) {
        phase = "hardened";
    } else if (setup_complete()) {
        phase = "configured";
    } else if (auth.password_set) {
        phase = "owner_auth_set";
    } else {
        phase = "first_boot";
    }
}

// Each key here needs its counterpart in the decode specs above; a field added in one place only
// would be lost between save and load.
std::string encode_onboarding_state(const OnboardingState& s) {
    std::string out;
    brovand_common::json::Writer w(out, {.pretty = true});
    w.begin_object();
    w.member("version", s.version);
    w.member("phase", s.phase);
    w.member("created_at", s.created_at);
    w.member("updated_at", s.updated_at);
    w.member("completed_at", s.completed_at);
    w.member("power_source", s.power_source);
    w.key("auth").begin_object();
    w.member("password_set", s.auth.password_set);
    w.member("token_issued", s.auth.token_issued);
    w.member("password_opt_out", s.auth.password_opt_out);
    w.end_object();
    w.key("trust").begin_object();
    w.member("install_origin", s.trust.install_origin);
    w.member("bootstrap_transport", s.trust.bootstrap_transport);
    w.member("hardening_profile", s.trust.hardening_profile);
    w.member("credentials_rotated", s.trust.credentials_rotated);
    w.member("ssh_keys_enrolled", s.trust.ssh_keys_enrolled);
    w.member("password_auth_disabled", s.trust.password_auth_disabled);
    w.end_object();
    w.key("steps").begin_object();
    w.member("safety_ack", s.steps.safety_ack);
    w.member("safety_opt_out", s.steps.safety_opt_out);
    w.member("circuit_configured", s.steps.circuit_configured);
    w.member("mode_configured", s.steps.mode_configured);
    w.member("pool_configured", s.steps.pool_configured);
    w.member("complete", s.steps.complete);
    w.end_object();
    w.end_object();
    return out;
}

// nullopt makes load_with_facts replace the record with a fresh one, so a change to the specs that
// rejects older records discards their stored choices.
std::optional<OnboardingState> decode_onboarding_state(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto r = brovand_common::json::from_value<OnboardingState>(value);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// Seconds with a fixed suffix, not a calendar date: 1700000000 becomes "1700000000s_since_epoch".
std::string onboarding_timestamp(AuthRuntime& rt) { return fmt::format("{}s_since_epoch", rt.unix_now()); }

namespace {

// The caller holds the onboarding lock.
OnboardingState load_with_facts(AuthRuntime& rt, const Facts& facts) {
    const std::optional<nlohmann::json> stored = read_json_file(rt, ONBOARDING_PATH);
    std::optional<OnboardingState> decoded = stored ? decode_onboarding_state(*stored) : std::nullopt;
    if (!decoded) return fresh(rt, facts);
    return reconcile(rt, std::move(*decoded), facts);
}

}  // namespace

OnboardingState load_onboarding_state(AuthRuntime& rt) {
    // The store's facts are read before the lock: a migrating store load
    // takes the store lock, and the store's writers may update this record
    // while they hold it, so the two locks are only ever taken in that order.
    const Facts facts = gather_facts(rt);
    // Any load may write (a repair, a fresh record): it holds the lock so a
    // step saved meanwhile is not overwritten by an older copy.
    std::lock_guard lock(rt.onboarding_lock);
    return load_with_facts(rt, facts);
}

// Takes no lock, because reconcile, fresh and update_onboarding_state call it while already
// holding onboarding_lock. The directory is created first so that the write has somewhere to go.
fs_util::IoStatus save_onboarding_state(AuthRuntime& rt, const OnboardingState& state) {
    fs_util::IoStatus dir = detail::create_dir_all(rt.root, "/data/brova");
    if (!dir) return dir;
    return fs_util::atomic_write_bytes(rt.root, ONBOARDING_PATH, encode_onboarding_state(state));
}

// The change sees a record already repaired against the facts. It runs under onboarding_lock, so
// it must not call load_onboarding_state or this function again. The phase is saved as the change
// leaves it; refresh_phase is not run afterwards.
fs_util::IoStatus update_onboarding_state(AuthRuntime& rt, const std::function<void(OnboardingState&)>& change) {
    const Facts facts = gather_facts(rt);
    std::lock_guard lock(rt.onboarding_lock);
    OnboardingState state = load_with_facts(rt, facts);
    change(state);
    return save_onboarding_state(rt, state);
}

// An unreadable file and malformed JSON look the same to the caller: both give nullopt.
std::optional<nlohmann::json> read_json_file(AuthRuntime& rt, std::string_view path) {
    brovand_common::Result<std::string> text = bfs::read_to_string(rt.root, path);
    if (!text) return std::nullopt;
    auto value = brovand_common::json::parse_value(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::optional<std::string> install_intent_field(AuthRuntime& rt, std::string_view key) {
    return string_field(read_json_file(rt, INSTALL_INTENT_PATH), key);
}

std::optional<std::string> read_setup_completed_at(AuthRuntime& rt) {
    return string_field(read_json_file(rt, SETUP_MARKER_PATH), "completed_at");
}

}  // namespace brovand_api::auth

namespace brovand_api::rest {

// Goes through a full load, so even this query may repair and write the record.
bool onboarding_complete(auth::AuthRuntime& rt) { return auth::load_onboarding_state(rt).setup_complete(); }

}  // namespace brovand_api::rest
