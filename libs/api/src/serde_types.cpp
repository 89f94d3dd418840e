#include <brovand_api/serde_types.hpp>

namespace brovand_api::serde_types {

std::string_view runtime_health_mode_name(RuntimeHealthMode mode) {
    switch (mode) {
        case RuntimeHealthMode::Native:
            return "native";
        case RuntimeHealthMode::Proxy:
            return "proxy";
        case RuntimeHealthMode::Hybrid:
            return "hybrid";
    }
    return "native";
}

RuntimeHealthSnapshot RuntimeHealthSnapshot::for_mode(RuntimeHealthMode mode) {
    RuntimeHealthSnapshot snapshot;
    snapshot.mode = mode;
    if (mode == RuntimeHealthMode::Proxy) {
        snapshot.cgminer_url = "http://127.0.0.1:4028";
        snapshot.cgminer_reachable = false;
    }
    return snapshot;
}

brovand_common::sync::OnceCell<RuntimeHealthReceiver>& runtime_health_slot() {
    static brovand_common::sync::OnceCell<RuntimeHealthReceiver> slot;
    return slot;
}

}  // namespace brovand_api::serde_types
