#include <brovand_api/routes/restore/restore_to_stock.hpp>

namespace brovand_api::routes::restore_to_stock {

// The values stand in for the project owner's detection constants until
// they are supplied; each has the form and length the scan relies on.
const IocConstants& default_ioc_constants() {
    static const IocConstants constants{
        .shadow_hash_prefix = "$6$PLACEHOLDERSALT0$PLACEHOLDER0",
        .efuse_digest_prefix = "0000000000000000",
        .vendor_key_comment = "vendor@example.org",
        .telemetry_endpoint = "198.51.100.200:12345",
        .telemetry_address = "198.51.100.200",
        .telemetry_host = "dtu.telemetry.local",
        .unlock_vendor_domain = "example.com",
    };
    return constants;
}

}  // namespace brovand_api::routes::restore_to_stock
