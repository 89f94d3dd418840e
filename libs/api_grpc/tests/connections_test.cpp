#include <brovand_api_grpc/connections.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace {

namespace conn = brovand_api_grpc::connections;
using conn::Admission;

TEST(GrpcConnections, CapsHoldUntilGrpcHasClosedAConnection) {
    std::set<ino_t> open;
    int lookups = 0;
    conn::Ledger ledger(4, 2, [&] {
        ++lookups;
        return open;
    });
    auto admit = [&](ino_t socket, const char* peer) {
        open.insert(socket);
        const Admission verdict = ledger.admit(socket, peer);
        if (verdict != Admission::Admitted) open.erase(socket);  // closed at once
        return verdict;
    };
    struct Step {
        ino_t socket;
        const char* peer;
        Admission expected;
    };
    const Step steps[] = {
        {1, "10.0.0.1", Admission::Admitted}, {2, "10.0.0.1", Admission::Admitted},
        {3, "10.0.0.1", Admission::PeerFull},  // a third from one address
        {4, "10.0.0.2", Admission::Admitted}, {5, "10.0.0.3", Admission::Admitted},
        {6, "10.0.0.4", Admission::Full},  // a fifth in all
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.socket);
        EXPECT_EQ(admit(s.socket, s.peer), s.expected);
    }
    // Under the caps nothing is looked up; each refusal looked once.
    EXPECT_EQ(lookups, 2);

    // grpc closed one of the first address's connections: room again, for
    // that address and in all.
    open.erase(1);
    EXPECT_EQ(admit(7, "10.0.0.1"), Admission::Admitted);
    EXPECT_EQ(ledger.size(), 4U);
    EXPECT_EQ(admit(8, "10.0.0.5"), Admission::Full);

    // A socket number the kernel hands out again is the new connection, not
    // a second one.
    EXPECT_EQ(admit(7, "10.0.0.1"), Admission::Admitted);
    EXPECT_EQ(ledger.size(), 4U);
}

TEST(GrpcConnections, TheProcessSocketsIncludeAnOpenOne) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_TRUE(conn::process_sockets().contains(st.st_ino));
    ::close(fd);
    EXPECT_FALSE(conn::process_sockets().contains(st.st_ino));
}

}  // namespace
