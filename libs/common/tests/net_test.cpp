#include "brovand_common/net.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace brovand_common::net;

TEST(NetSocketAddr, NumericAddressesOnly) {
    struct Case {
        const char* in;
        const char* shown;  // nullptr: refused
        IpFamily family = IpFamily::V4;
        std::uint16_t port = 0;
        std::uint32_t scope = 0;
    };
    const Case cases[] = {
        {"127.0.0.1:50051", "127.0.0.1:50051", IpFamily::V4, 50051},
        {"0.0.0.0:0", "0.0.0.0:0", IpFamily::V4, 0},
        {"255.255.255.255:65535", "255.255.255.255:65535", IpFamily::V4, 65535},
        {"1.2.3.4:00080", "1.2.3.4:80", IpFamily::V4, 80},
        {"[::1]:50051", "[::1]:50051", IpFamily::V6, 50051},
        {"[::]:3333", "[::]:3333", IpFamily::V6, 3333},
        {"[fe80::1%2]:1", "[fe80::1%2]:1", IpFamily::V6, 1, 2},
        {"[2001:DB8:0:0:1:0:0:1]:8080", "[2001:db8::1:0:0:1]:8080", IpFamily::V6, 8080},
        {"[::ffff:10.0.0.1]:4028", "[::ffff:10.0.0.1]:4028", IpFamily::V6, 4028},
        {"::1:50051", nullptr},
        {"::1", nullptr},
        {"localhost:50051", nullptr},
        {"1.2.3.4:65536", nullptr},
        {"1.2.3.4", nullptr},
        {"1.2.3.4:", nullptr},
        {"1.2.3.4:-1", nullptr},
        {"1.2.3.4:+80", nullptr},
        {"1.2.3.4:80 ", nullptr},
        {" 1.2.3.4:80", nullptr},
        {"01.2.3.4:80", nullptr},
        {"256.1.1.1:80", nullptr},
        {"1.2.3:80", nullptr},
        {"[1.2.3.4]:80", nullptr},
        {"[::1]", nullptr},
        {"[::1]:", nullptr},
        {"[::1]50051", nullptr},
        {"[::1:50051", nullptr},
        {"[fe80::1%eth0]:1", nullptr},
        {"[fe80::1%]:1", nullptr},
        {"[fe80::1%4294967296]:1", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = parse_socket_addr(c.in);
        if (!c.shown) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "invalid socket address syntax");
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->to_string(), c.shown);
        EXPECT_EQ(r->ip.family, c.family);
        EXPECT_EQ(r->port, c.port);
        EXPECT_EQ(r->scope_id, c.scope);
    }
}

TEST(NetIpAddr, BareAddressAndCanonicalText) {
    struct Case {
        const char* in;
        const char* shown;  // nullptr: refused
    };
    const Case cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"::1", "::1"},
        {"::", "::"},
        {"0:0:0:0:0:0:0:0", "::"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},      // longest run of zeros
        {"1:0:0:2:2:0:0:3", "1::2:2:0:0:3"},    // first of equal runs
        {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},  // single zero groups stay
        {"0:0:1:0:0:0:0:0", "0:0:1::"},
        {"FE80:0000:0000:0000:0000:0000:0000:00AB", "fe80::ab"},
        {"::ffff:192.168.1.10", "::ffff:192.168.1.10"},
        {"::1.2.3.4", "::102:304"},  // only the mapped form keeps dotted text
        {"0.0.0.0:8080", nullptr},
        {"localhost", nullptr},
        {"[::]", nullptr},
        {" 0.0.0.0", nullptr},
        {"0.0.0.0 ", nullptr},
        {"fe80::1%2", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = parse_ip_addr(c.in);
        if (!c.shown) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "invalid IP address syntax");
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->to_string(), c.shown);
    }
    const auto v4 = parse_ip_addr("10.1.2.3");
    ASSERT_TRUE(v4);
    EXPECT_TRUE(v4->is_v4());
    EXPECT_EQ(v4->octets[0], 10);
    EXPECT_EQ(v4->octets[3], 3);
}

}  // namespace
