// Finding the user behind a loopback connection: against small tables in the kernel's format
// (as an x86-64 kernel prints them), and against real connections the test opens, from this user
// and, when the test runs as root, from another one.
#include "peer_user.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "program_harness.hpp"

namespace tarnovexilium::testing {
namespace {

const std::string k_v4_heading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
const std::string k_v6_heading =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A row of either table: local and remote as the kernel prints them, the state, user and inode.
std::string row(const std::string& local, const std::string& remote, const std::string& state,
                int uid, unsigned long inode) {
    // Split at spaces, the user is the eighth field and the inode the tenth. A row that the lookup
    // is to accept needs an inode other than 0.
    return "   7: " + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 " +
           std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

// The text must not be empty, since pop_back on an empty string is undefined.
std::string without_newline(std::string text) {
    text.pop_back();
    return text;
}

// 127.0.0.1 and 127.0.0.2, ports 40000 (9C40), 40001 (9C41) and 8080 (1F90).
const std::string k_client = "0100007F:9C40";
// The kernel prints the address as one 32-bit number in the machine's byte order, so 7F 00 00 01
// reads 0100007F on x86-64. The port is in normal order: 1F90 is 8080.
const std::string k_service = "0100007F:1F90";
const std::string k_mapped_client = "0000000000000000FFFF00000100007F:9C40";
const std::string k_mapped_service = "0000000000000000FFFF00000100007F:1F90";
// ::1 has its one in the last byte, which comes first in the last number: 01000000.
const std::string k_v6_client = "00000000000000000000000001000000:9C40";
const std::string k_v6_service = "00000000000000000000000001000000:1F90";

// One connection and the tables to find it in. Remote is the client's end as the service sees it,
// so in the tables it stands as the local address of the client's own row.
struct TableCase {
    const char* what;
    std::optional<std::string> v4;  // nothing: no such table
    std::optional<std::string> v6;
    const char* remote_addr;
    int remote_port;
    const char* local_addr;
    int local_port;
    std::optional<uid_t> user;  // nothing: the lookup fails
};

TEST(LoopbackPeerUser, ReadsTheClientEndsUserFromTheKernelsTables) {
    // A loopback connection has two rows with the ends swapped. This one belongs to the service as
    // user 0, and taking it for the client's would give the client that user.
    const std::string served = row(k_service, k_client, "01", 0, 4242);  // the service's own end
    const TableCase cases[] = {
        {"the client's end, after the service's own",
         k_v4_heading + served + row(k_client, k_service, "01", 1000, 51234), k_v6_heading,
         "127.0.0.1", 40000, "127.0.0.1", 8080, 1000},
        {"a client half-closed after sending still has its user",
         k_v4_heading + row(k_client, k_service, "05", 1000, 51234), k_v6_heading, "127.0.0.1",
         40000, "127.0.0.1", 8080, 1000},
        {"the last row without a newline",
         k_v4_heading + served + without_newline(row(k_client, k_service, "01", 7, 9)),
         std::nullopt, "127.0.0.1", 40000, "127.0.0.1", 8080, 7},
        {"another client port is another connection",
         k_v4_heading + row("0100007F:9C41", k_service, "01", 1000, 51234), k_v6_heading,
         "127.0.0.1", 40000, "127.0.0.1", 8080, std::nullopt},
        {"only the service's end: the client has gone", k_v4_heading + served, k_v6_heading,
         "127.0.0.1", 40000, "127.0.0.1", 8080, std::nullopt},
        {"an entry without a socket (TIME_WAIT) shows user 0 whoever made it",
         k_v4_heading + row(k_client, k_service, "06", 0, 0), k_v6_heading, "127.0.0.1", 40000,
         "127.0.0.1", 8080, std::nullopt},
        {"an IPv6 client of the IPv4 service is listed in tcp6, mapped", k_v4_heading + served,
         k_v6_heading + row(k_mapped_client, k_mapped_service, "01", 1001, 61), "127.0.0.1", 40000,
         "127.0.0.1", 8080, 1001},
        {"a machine without IPv6 has no tcp6", k_v4_heading + served, std::nullopt, "127.0.0.1",
         40000, "127.0.0.1", 8080, std::nullopt},
        {"the server library's mapped spelling of an IPv4 peer",
         k_v4_heading + row(k_client, k_service, "01", 1002, 5), k_v6_heading, "::ffff:127.0.0.1",
         40000, "::ffff:127.0.0.1", 8080, 1002},
        {"IPv6 loopback", k_v4_heading,
         k_v6_heading + row(k_v6_client, k_v6_service, "01", 1003, 8), "::1", 40000, "::1", 8080,
         1003},
        {"all of 127/8 is loopback", k_v4_heading + row("0200007F:9C40", k_service, "01", 1004, 5),
         k_v6_heading, "127.0.0.2", 40000, "127.0.0.1", 8080, 1004},
        {"an address that is not loopback is never looked up",
         k_v4_heading + row("0501A8C0:9C40", "0A01A8C0:1F90", "01", 1000, 5), k_v6_heading,
         "192.168.1.5", 40000, "192.168.1.10", 8080, std::nullopt},
        {"an unreadable address", k_v4_heading, k_v6_heading, "localhost", 40000, "127.0.0.1", 8080,
         std::nullopt},
        {"a port out of range", k_v4_heading, k_v6_heading, "127.0.0.1", 0, "127.0.0.1", 8080,
         std::nullopt},
        {"a row that is not the kernel's",
         k_v4_heading + "   7: 0100007F:9C40 0100007F:1F90 01 x y z w 1000 0\n", k_v6_heading,
         "127.0.0.1", 40000, "127.0.0.1", 8080, std::nullopt},
        {"a row far too long", k_v4_heading + std::string(100000, ' ') + "\n", k_v6_heading,
         "127.0.0.1", 40000, "127.0.0.1", 8080, std::nullopt},
        {"no tables at all", std::nullopt, std::nullopt, "127.0.0.1", 40000, "127.0.0.1", 8080,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so a table left out is a missing file and not one from an
        // earlier case.
        TempDir folder;
        const SocketTables tables{folder.path() / "tcp", folder.path() / "tcp6"};
        // The stream is a temporary, closed at the end of the statement, so the table is on file
        // before the lookup reads it.
        if (c.v4) std::ofstream(tables.v4) << *c.v4;
        if (c.v6) std::ofstream(tables.v6) << *c.v6;
        const auto user =
            loopback_peer_user(c.remote_addr, c.remote_port, c.local_addr, c.local_port, tables);
        if (c.user) {
            ASSERT_TRUE(user) << user.error().message;
            EXPECT_EQ(*user, *c.user);
        } else {
            // The message, and with it *user, is evaluated only when a user was found.
            EXPECT_FALSE(user) << "found user " << *user;
        }
    }
}

// Both ends of a real connection to a listener on 127.0.0.1.
class RealConnection : public ::testing::Test {
protected:
    // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then
    // tells.
    void SetUp() override {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The kernel completes connections into this queue before accept is called, so a test can
        // connect and then accept in one thread.
        ASSERT_EQ(::listen(listener_, 4), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }
    // gtest runs this even after SetUp or the test has failed, so descriptors that were never
    // opened are told by -1.
    void TearDown() override {
        if (accepted_ >= 0) ::close(accepted_);
        if (listener_ >= 0) ::close(listener_);
    }

    // Accepts the next connection and looks its user up the way the service does, from the
    // addresses of the accepted socket.
    Result<uid_t> accept_and_look_up() {
        // Overwrites accepted_, so a caller that accepts again closes the earlier one first.
        accepted_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted_ < 0) return fail("accept failed");
        return look_up();
    }
    Result<uid_t> look_up() const {
        sockaddr_in remote{};
        sockaddr_in local{};
        socklen_t remote_length = sizeof remote;
        socklen_t local_length = sizeof local;
        if (::getpeername(accepted_, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0 ||
            ::getsockname(accepted_, reinterpret_cast<sockaddr*>(&local), &local_length) != 0)
            return fail("no addresses");
        char remote_text[INET_ADDRSTRLEN] = {};
        char local_text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &remote.sin_addr, remote_text, sizeof remote_text);
        ::inet_ntop(AF_INET, &local.sin_addr, local_text, sizeof local_text);
        return loopback_peer_user(remote_text, ntohs(remote.sin_port), local_text,
                                  ntohs(local.sin_port));
    }

    int listener_ = -1;
    int accepted_ = -1;
    int port_ = 0;
};

TEST_F(RealConnection, IsThisUsersOverIPv4AndIPv6UntilTheClientCloses) {
    const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(v4, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    ASSERT_EQ(::connect(v4, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    auto user = accept_and_look_up();
    ASSERT_TRUE(user) << user.error().message;
    EXPECT_EQ(*user, ::geteuid());
    // Once the client has closed its end, nobody owns it any more.
    ::close(v4);
    // The accepted end is still open and keeps both addresses, so the same lookup can be made
    // again.
    user = look_up();
    EXPECT_FALSE(user) << "found user " << *user << " for a closed client";
    ::close(accepted_);
    // Keeps TearDown from closing the same number twice.
    accepted_ = -1;

    // A client that made an IPv6 socket and connected to the IPv4 address, mapped.
    const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6 < 0) GTEST_SKIP() << "no IPv6 on this machine";
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(static_cast<std::uint16_t>(port_));
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
    ASSERT_EQ(::connect(v6, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
    user = accept_and_look_up();
    ::close(v6);
    // Asserted after v6 is closed, as a failed ASSERT leaves the test at once.
    ASSERT_TRUE(user) << user.error().message;
    EXPECT_EQ(*user, ::geteuid());
}

TEST_F(RealConnection, IsAnotherUsersWhenAnotherUserConnects) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
    constexpr uid_t k_nobody = 65534;
    // The child must keep its socket until the lookup is over, since a closed client has no user.
    // It waits in read until the last writing end is closed, which is why it closes its own copy
    // first.
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only calls that are safe after fork: connect as nobody, then hold the connection open
        // until the test closes the pipe.
        ::close(hold[1]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(k_nobody) != 0 || ::setuid(k_nobody) != 0)
            ::_exit(2);
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port_));
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            ::_exit(3);
        char byte;
        (void)::read(hold[0], &byte, 1);
        ::_exit(0);
    }
    ::close(hold[0]);
    const auto user = accept_and_look_up();
    ::close(hold[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 2 means the change of user failed, 3 the connection.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Only now, with the child let go and reaped, may a failed lookup end the test.
    ASSERT_TRUE(user) << user.error().message;
    EXPECT_EQ(*user, k_nobody);
}

}  // namespace
}  // namespace tarnovexilium::testing
