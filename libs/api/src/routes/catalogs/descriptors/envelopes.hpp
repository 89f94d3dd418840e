#pragma once
// The envelopes of the constant documents (and of the update capability):
// the shared records each was distilled from, why it is published, what it
// touches and the record it follows. They stand together so that the
// documents' own files hold only their content.

#include "envelope.hpp"

namespace brovand_api::rest::descriptor {

// ---- other firmwares' interfaces

inline constexpr Envelope VNISH_OVERLAY{
    .source = "vnish_overlay_layout",
    .interop = "BROVA_OS documents the VNish overlay-on-stock layout + the exact recovery command so a "
               "VNish\u2192BROVA_OS migration can be planned safely from one transparent reference.",
    .note = "RE'd VNish-on-stock overlay layout + recovery reference. Read-only; touches no VNish unit, no "
            "flash/network/hardware I/O.",
    .schema = "vnish_overlay_layout",
};

inline constexpr Envelope VNISH_SCHEMA{
    .source = "vnish_settings",
    .interop = "BROVA_OS ships a clean-room RE reference of VNish REST shapes so fleet tooling can detect/interop "
               "across firmwares from one API.",
    .note = "RE-derived VNish REST response-shape reference (default-instantiated). Read-only; touches no VNish "
            "unit, no network, no hardware I/O.",
    .schema = "vnish_settings",
};

inline constexpr Envelope LUXOS_STATUS_CODES{
    .source = "luxos_rest_envelope",
    .interop = "BROVA_OS publishes the LuxOS REST status-code + HTTP-status contract so fleet tooling can decode "
               "LuxOS responses through one transparent reference.",
    .note = "RE'd LuxOS REST status-code reference. Read-only; touches no LuxOS unit, no network or hardware "
            "I/O.",
    .schema = "luxos_rest_envelope",
};

inline constexpr Envelope LUXOS_RESPONSES{
    .source = "luxos_response_payloads",
    .interop = "BROVA_OS publishes a clean-room RE reference of LuxOS CGMiner-compat response shapes so "
               "pyasic/hass-miner tooling can interop across firmwares from one API.",
    .note = "RE'd LuxOS CGMiner-compat response-shape reference (default-instantiated). Read-only; touches no "
            "LuxOS unit, no network or hardware I/O.",
    .schema = "luxos_response_payloads",
};

inline constexpr Envelope LUXOS_WEB_MAP{
    .source = "luxos_web_pages",
    .interop = "BROVA_OS documents the LuxOS web-UI surface so operators migrating off LuxOS have a transparent map "
               "of what BROVA_OS replaces.",
    .note = "RE'd LuxOS web-UI surface map. Read-only; touches no LuxOS unit, no network or hardware I/O.",
    .schema = "luxos_web_pages",
};

inline constexpr Envelope LUXOS_ARCHITECTURE{
    .source = "luxos_system_architecture",
    .interop = "BROVA_OS documents the LuxOS NAND/init/kernel layout so uninstall-to-stock / BROVA_OS install can "
               "be planned safely from one transparent reference.",
    .note = "RE'd LuxOS NAND/MTD + init + kernel layout. Read-only recovery-planning reference; issues no flash, "
            "network, or hardware I/O.",
    .schema = "luxos_system_architecture",
};

inline constexpr Envelope PROTO_WIRE_TYPES{
    .source = "braiinsos_proto_wire_types",
    .interop = "BROVA_OS publishes the BraiinsOS gRPC proto unit-type contract + conversions transparently for "
               "cross-firmware tooling.",
    .note = "BraiinsOS gRPC proto unit-wrapper reference (default-instantiated). Read-only; no network or "
            "hardware I/O.",
    .schema = "braiinsos_proto_wire_types",
};

inline constexpr Envelope NETWORK_CONFIG_SCHEMA{
    .source = "braiinsos_network_configuration",
    .note = "Network-configuration schema reference. Read-only; changes no network state and issues no network "
            "or hardware I/O.",
    .notes = "BROVA_OS publishes its network-config schema + RFC-1035 hostname bound transparently.",
    .schema = "network_configuration",
};

// ---- this system's vocabularies and policies

inline constexpr Envelope DPS{
    .source = "braiinsos_dps_configuration",
    .note = "Dynamic-Power-Scaling reference. Read-only; changes no power state and issues no hardware I/O.",
    .notes = "BROVA_OS publishes the DPS mode set + per-family thermal-threshold table + scale-up conditions "
             "transparently.",
    .schema = "dps_configuration",
};

inline constexpr Envelope COOLING_MODES{
    .source = "braiinsos_cooling_mode",
    .note = "Cooling-mode taxonomy reference. Read-only; changes no cooling state and issues no hardware I/O.",
    .notes = "BROVA_OS publishes the full cooling-mode taxonomy (incl. immersion/hydro) + fan-pause semantics "
             "transparently.",
    .schema = "cooling_mode",
};

inline constexpr Envelope TUNING_CONSTRAINTS{
    .source = "braiinsos_constraints",
    .note = "BraiinsOS-RE'd documented tuning-constraint catalog. Read-only; changes no tuning state and issues "
            "no hardware I/O.",
    .notes = "BROVA_OS transparently publishes the documented tuning-constraint envelope (param \u2192 category "
             "\u2192 min/max).",
    .schema = "tuning_constraints",
};

inline constexpr Envelope SENSOR_OUTLIER{
    .source = "sensor_outlier",
    .note = "Canonical temp-sensor outlier-rejection policy. Read-only; no live sensor read; no hardware I/O.",
    .notes = "BROVA_OS rejects persistently-bad temp-sensor readings from the thermal aggregate (bounded by "
             "min_per_board so a board never goes fully unmonitored) and publishes the policy.",
    .schema = "sensor_outlier",
};

inline constexpr Envelope FAILOVER_POLICY{
    .source = "luxos_pool_failover",
    .note = "Pool-failover policy reference (LuxOS-RE-distilled). Read-only; issues no pool connection or "
            "hardware I/O.",
    .notes = "BROVA_OS exposes the full pool-failover state machine + trigger taxonomy + backoff schedule "
             "transparently. See also /api/pools.failover for the live runtime snapshot.",
    .schema = "pool_failover",
};

inline constexpr Envelope ERROR_VOCAB{
    .note = "Cross-firmware status/error vocabulary for pyasic/hass-miner parity + honest error surfacing. "
            "Read-only; no hardware I/O.",
    .schema = "error_vocab",
};

inline constexpr Envelope STATE_MACHINE{
    .note = "Canonical policy thresholds only \u2014 not live FSM state; no hardware I/O.",
    .schema = "state_machine",
};

inline constexpr Envelope RECOVERY_ACTIONS{
    .note = "BROVA_OS recovery surface is read-only by default \u2014 these routes are documented for parity "
            "reference, not exposed as live actions.",
    .read_only = std::nullopt,
    .schema = "luxos_recovery",
};

inline constexpr Envelope PSU_BYPASS_MATRIX{
    .source = "psu_bypass",
    .note = "Kovu-board requirement matrix + BROVA_OS PSU-bypass modes. Read-only catalog; no PSU/I2C/hardware "
            "I/O.",
    .notes = "BROVA_OS requires NO Kovu-PSS / Kovu-HBS board \u2014 PSU model-string and hashboard-detection "
             "checks were designed out from day 1 (FullBypass enables 120V single-board home mining). The "
             "kovu_requirement_matrix above is reverse-engineered interop data for cross-firmware tooling.",
    .schema = "psu_bypass",
};

inline constexpr Envelope THERMAL_SENSORS{
    .note = "catalog only \u2014 does NOT change live thermal thresholds",
    .read_only = std::nullopt,
    .schema = "luxos_sensor_topology",
};

inline constexpr Envelope COLD_ENVIRONMENT{
    .source = "cold_environment",
    .note = "Canonical cold-environment target auto-adjust policy + a deterministic sample curve (pure fn; no "
            "live sensor read, no hardware I/O).",
    .notes = "BROVA_OS transparently exposes its cold-environment chip-temp-target auto-adjust "
             "(home/space-heater first). Below cold_threshold_c the effective target steps down (bounded by "
             "max_downshift_c / min_effective_target_c).",
    .schema = "cold_environment",
};

inline constexpr Envelope STRATUM_PROTOCOL{
    .source = "{stratum_v1_messages,stratum_v2_messages}",
    .note = "Stratum protocol-support transparency. BROVA_OS implements a Stratum V1 client (the default) and an "
            "opt-in Stratum V2 (Noise NX) client. Read-only; issues no pool connection.",
    .notes = "BROVA_OS ships a Stratum V1 client (the default) and an opt-in Stratum V2 (Noise NX encrypted) "
             "client. SV2 is config-selected and its live accepted-share proof is still pending. See "
             "/api/competitive/readiness.",
    .schema = "stratum_protocol",
};

inline constexpr Envelope MINING_RAMP{
    .source = "{ramp_curve,autotune_phase}",
    .note = "Canonical boot-to-mining ramp reference + autotune phase config. Read-only; "
            "classify_ramp_progress(milestone, observed_seconds) is the runtime verdict helper. No hardware I/O.",
    .schema = "mining_ramp",
};

// ---- built from the unit's state

inline constexpr Envelope UPDATE_CAPABILITY{
    .note = "Transparency contract only \u2014 issues no update/flash/rollback action and no hardware I/O.",
    .notes = "BROVA_OS enforces ed25519-signed, fail-closed OTA: the MANIFEST.sig is verified against a "
             "compile-time pin and/or /etc/brovaos/release_ed25519.pub before any sysupgrade. Read-only "
             "transparency surface.",
    .schema = "update_capability",
};

}  // namespace brovand_api::rest::descriptor
