#include "peer_user.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace tarnovexilium {
namespace {

// An address and port the way a table row holds them: the address's bytes in network order
// (4 for IPv4, 16 for IPv6) and the port as a number.
struct Endpoint {
    std::array<unsigned char, 16> bytes{};
    std::size_t size = 0;
    unsigned port = 0;
    bool operator==(const Endpoint&) const = default;
};

// The text of an address as the server library gives it, as 16 bytes of IPv6 (IPv4 mapped).
std::optional<std::array<unsigned char, 16>> mapped_address(std::string_view text) {
    const std::string address(text);
    std::array<unsigned char, 16> bytes{};
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        bytes[10] = 0xff;
        bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &v4, 4);
        return bytes;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        std::memcpy(bytes.data(), &v6, 16);
        return bytes;
    }
    return std::nullopt;
}

bool is_v4_mapped(const std::array<unsigned char, 16>& bytes) {
    static constexpr std::array<unsigned char, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

bool is_loopback(const std::array<unsigned char, 16>& bytes) {
    if (is_v4_mapped(bytes)) return bytes[12] == 127;
    static constexpr std::array<unsigned char, 16> v6_loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == v6_loopback;
}

Endpoint v4_endpoint(const std::array<unsigned char, 16>& mapped, unsigned port) {
    Endpoint endpoint;
    std::memcpy(endpoint.bytes.data(), mapped.data() + 12, 4);
    endpoint.size = 4;
    endpoint.port = port;
    return endpoint;
}

Endpoint v6_endpoint(const std::array<unsigned char, 16>& bytes, unsigned port) {
    Endpoint endpoint;
    endpoint.bytes = bytes;
    endpoint.size = 16;
    endpoint.port = port;
    return endpoint;
}

// "0100007F:1F90": the kernel prints the address as 32-bit words, each the word's bytes in
// network order read as a number of this machine, and the port as a number. So each word's value
// is put back into memory as this machine stores numbers.
std::optional<Endpoint> parse_endpoint(std::string_view text, std::size_t size) {
    const std::size_t colon = text.find(':');
    if (colon != size * 2 || text.size() != colon + 5) return std::nullopt;
    Endpoint endpoint;
    endpoint.size = size;
    for (std::size_t word = 0; word < size / 4; ++word) {
        std::uint32_t value = 0;
        const char* first = text.data() + word * 8;
        const auto [end, error] = std::from_chars(first, first + 8, value, 16);
        if (error != std::errc() || end != first + 8) return std::nullopt;
        std::memcpy(endpoint.bytes.data() + word * 4, &value, 4);
    }
    const char* first = text.data() + colon + 1;
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), endpoint.port, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return endpoint;
}

// The next field separated by blanks, taken off the front of line.
std::string_view next_field(std::string_view& line) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const auto end = std::min(line.find(' '), line.size());
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

// The user of a row describing a live socket from local to remote; nothing for any other row
// (the heading among them).
// "   3: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000  0 51234 ..."
//     sl  local         remote        st queues            timer       retrnsmt  uid timeout inode
std::optional<uid_t> owner_in_row(std::string_view row, const Endpoint& local,
                                  const Endpoint& remote) {
    std::string_view rest = row;
    (void)next_field(rest);  // slot
    const auto row_local = parse_endpoint(next_field(rest), local.size);
    if (!row_local || *row_local != local) return std::nullopt;
    const auto row_remote = parse_endpoint(next_field(rest), remote.size);
    if (!row_remote || *row_remote != remote) return std::nullopt;
    for (int skipped = 0; skipped < 4; ++skipped) (void)next_field(rest);  // st to retrnsmt
    const std::string_view uid_text = next_field(rest);
    (void)next_field(rest);  // timeout
    const std::string_view inode_text = next_field(rest);
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
    const auto uid_read = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
    const auto inode_read =
        std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), inode);
    if (uid_text.empty() || uid_read.ec != std::errc() ||
        uid_read.ptr != uid_text.data() + uid_text.size() || inode_text.empty() ||
        inode_read.ec != std::errc() || inode_read.ptr != inode_text.data() + inode_text.size())
        return std::nullopt;
    if (inode == 0) return std::nullopt;  // no live socket behind it: its user says nothing
    return static_cast<uid_t>(uid);
}

// Rows are a couple of hundred bytes; a longer one is not a table the kernel wrote.
constexpr std::size_t k_longest_row = 4096;

// Searches one table, reading it in pieces and stopping at the first match.
Result<std::optional<uid_t>> owner_in_table(const std::filesystem::path& table,
                                            const Endpoint& local, const Endpoint& remote) {
    const int fd = ::open(table.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("Open " + table.string() + ": " + system_error_text(errno));
    std::string pending;
    std::array<char, 16384> buffer{};
    Result<std::optional<uid_t>> found = std::optional<uid_t>();
    while (true) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            found = fail("Read " + table.string() + ": " + system_error_text(errno));
            break;
        }
        if (got == 0) {
            if (!pending.empty()) *found = owner_in_row(pending, local, remote);
            break;
        }
        pending.append(buffer.data(), static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            *found =
                owner_in_row(std::string_view(pending).substr(start, end - start), local, remote);
            if (*found) break;
        }
        if (*found) break;
        pending.erase(0, start);
        if (pending.size() > k_longest_row) {
            found = fail("Read " + table.string() + ": a row is too long");
            break;
        }
    }
    ::close(fd);
    return found;
}

}  // namespace

Result<uid_t> loopback_peer_user(std::string_view remote_addr, int remote_port,
                                 std::string_view local_addr, int local_port,
                                 const SocketTables& tables) {
    const auto remote = mapped_address(remote_addr);
    const auto local = mapped_address(local_addr);
    const auto valid_port = [](int port) { return port > 0 && port <= 65535; };
    if (!remote || !local || !is_loopback(*remote) || !is_loopback(*local) ||
        !valid_port(remote_port) || !valid_port(local_port))
        return fail("Not a loopback connection: " + std::string(remote_addr) + " port " +
                    std::to_string(remote_port));
    const auto client_port = static_cast<unsigned>(remote_port);
    const auto server_port = static_cast<unsigned>(local_port);

    // The client's end: from the connection's remote address to its local one.
    if (is_v4_mapped(*remote) && is_v4_mapped(*local)) {
        auto owner = owner_in_table(tables.v4, v4_endpoint(*remote, client_port),
                                    v4_endpoint(*local, server_port));
        if (!owner) return std::unexpected(owner.error());
        if (*owner) return **owner;
    }
    // An IPv6 socket, connected to an IPv6 or an IPv4-mapped address. A machine without IPv6
    // has no tcp6 table, and then no such socket either.
    std::error_code error;
    if (!is_v4_mapped(*remote) || std::filesystem::exists(tables.v6, error)) {
        auto owner = owner_in_table(tables.v6, v6_endpoint(*remote, client_port),
                                    v6_endpoint(*local, server_port));
        if (!owner) return std::unexpected(owner.error());
        if (*owner) return **owner;
    }
    return fail("No live socket of this machine is the other end of " + std::string(remote_addr) +
                " port " + std::to_string(remote_port));
}

}  // namespace tarnovexilium
