// The release files a service started with a folder of published releases serves: regular files of
// that folder only, whole or one byte range, streamed from the file, through real connections to a
// service in this process.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "release_files.hpp"
#include "service_fixture.hpp"

namespace tarnovexilium::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ASSERT_TRUE needs a void function and returns only from here: the test is marked as failed, but
// the caller goes on.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

// Bytes that differ from offset to offset, so a part taken from the wrong place shows.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // i * 7 alone would repeat every 256 bytes; i / 251 shifts the later rounds. Offset 0 gives 0,
    // offset 256 gives 1 and offset 65536 gives 5, so data off by a whole 64 KiB read shows too.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return bytes;
}

// What one request got. A header the answer lacks is an empty string, which is what the range
// cases expect of Content-Range in a 200.
struct Reply {
    int status = 0;  // 0: no answer
    std::string body;
    std::string content_type;
    std::string content_range;
    std::string content_length;
};

class ReleaseFilesTest : public ServiceFixture {
protected:
    // Done in the constructor, so the files and the setting are there before gtest calls SetUp.
    ReleaseFilesTest() {
        const fs::path& folder = published.path();
        write_file(folder / "release-manifest.json", manifest);
        write_file(folder / "tarnovexilium.zip", archive);
        write_file(folder / "release-manifest.json.sig", signature);
        write_file(folder / "in.txt", "inside\n");
        write_file(folder / "empty.bin", "");
        write_file(folder / ".hidden", "hidden\n");
        fs::create_directory(folder / ".dir");
        write_file(folder / ".dir/file", "hidden too\n");
        fs::create_directory(folder / "sub");
        write_file(folder / "sub/file.txt", "deeper\n");
        write_file(outside.path() / "secret.txt", "outside\n");
        // Every link leads to something that exists, inside the folder, outside it, or as a folder
        // on the way, so a 404 cannot come from a missing target.
        fs::create_symlink("in.txt", folder / "link-in");
        fs::create_symlink(outside.path() / "secret.txt", folder / "link-out");
        fs::create_symlink("sub", folder / "link-dir");
        // Opening a FIFO to read normally waits for a writer, and none ever comes here.
        EXPECT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
        base_settings.releases = folder;
    }

    // Makes a connection of its own for each request. When no answer comes in time the status
    // stays 0, which no case expects, so a hanging service fails the test instead of blocking it.
    Reply get(const std::string& target, const httplib::Headers& headers = {},
              bool head = false) {
        httplib::Client client("127.0.0.1", port());
        client.set_url_encode(false);  // targets go out exactly as written
        client.set_connection_timeout(std::chrono::seconds(5));
        client.set_read_timeout(std::chrono::seconds(10));
        const auto result = head ? client.Head(target, headers) : client.Get(target, headers);
        Reply reply;
        if (!result) return reply;
        reply.status = result->status;
        reply.body = result->body;
        reply.content_type = result->get_header_value("Content-Type");
        reply.content_range = result->get_header_value("Content-Range");
        reply.content_length = result->get_header_value("Content-Length");
        return reply;
    }

    // How many descriptors of this process are open on the file.
    static int descriptors_on(const fs::path& file) {
        // Each entry of /proc/self/fd is a link to what the descriptor has open. This sees the
        // service's files because the service runs in this process.
        int count = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            // A descriptor may be closed between the listing and this call; with an error code
            // that gives an empty path instead of an exception.
            std::error_code error;
            if (fs::read_symlink(entry.path(), error) == file) ++count;
        }
        return count;
    }

    TempDir published;
    TempDir outside;
    const std::string manifest = R"({"version":"1.0.0"})";
    const std::string signature = std::string(86, 'A') + "==\n";
    // Larger than one read of the server, and not a whole number of them.
    const std::string archive = pattern(3 * 64 * 1024 + 123);
};

TEST_F(ReleaseFilesTest, ServesRegularFilesOfTheFolderOnly) {
    struct Case {
        const char* target;
        int status;
        std::optional<std::string> body;  // nothing: the archive's bytes
        const char* content_type;
    };
    const std::string not_found = R"({"error":"Not found"})";
    // %69 is i, %2e a dot, %2F a slash. Escapes count as what they stand for, so %69n.txt is
    // served and %2ehidden is refused like .hidden. A slash must be written plainly: sub/file.txt
    // is served, sub%2Ffile.txt is not. What comes after a question mark plays no part in the
    // name. Refused and missing names get the same 404 and body, so the answer does not tell
    // whether a hidden file exists.
    const Case cases[] = {
        {"/releases/release-manifest.json", 200, manifest, "application/json"},
        {"/releases/tarnovexilium.zip", 200, std::nullopt, "application/zip"},
        // The manifest's signature, which launchers with a release key ask for.
        {"/releases/release-manifest.json.sig", 200, signature, "application/octet-stream"},
        {"/releases/in.txt", 200, "inside\n", "application/octet-stream"},
        {"/releases/in.txt?v=2", 200, "inside\n", "application/octet-stream"},
        {"/releases/%69n.txt", 200, "inside\n", "application/octet-stream"},
        {"/releases/sub/file.txt", 200, "deeper\n", "application/octet-stream"},
        {"/releases/empty.bin", 200, "", "application/octet-stream"},
        // A NUL no longer cuts the name short.
        {"/releases/in.txt%00.zip", 404, not_found, "application/json"},
        {"/releases/in.txt%00", 404, not_found, "application/json"},
        // Links are not followed, wherever they point.
        {"/releases/link-in", 404, not_found, "application/json"},
        {"/releases/link-out", 404, not_found, "application/json"},
        {"/releases/link-dir/file.txt", 404, not_found, "application/json"},
        // Dot-files and dot-folders, however spelt, and the way out of the folder.
        {"/releases/.hidden", 404, not_found, "application/json"},
        {"/releases/%2ehidden", 404, not_found, "application/json"},
        {"/releases/.dir/file", 404, not_found, "application/json"},
        {"/releases/../releases/in.txt", 404, not_found, "application/json"},
        {"/releases/sub/../in.txt", 404, not_found, "application/json"},
        {"/releases/sub%2F..%2Fin.txt", 404, not_found, "application/json"},
        {"/releases/sub%2Ffile.txt", 404, not_found, "application/json"},
        // Folders are never listed; a FIFO is refused without waiting for a writer.
        {"/releases/sub", 404, not_found, "application/json"},
        {"/releases/sub/", 404, not_found, "application/json"},
        {"/releases/", 404, not_found, "application/json"},
        {"/releases//in.txt", 404, not_found, "application/json"},
        {"/releases/fifo", 404, not_found, "application/json"},
        {"/releases/missing.zip", 404, not_found, "application/json"},
        {"/releases/in%2", 404, not_found, "application/json"},
        {"/releases/in%zz.txt", 404, not_found, "application/json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply reply = get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.content_type, c.content_type);
        const std::string& body = c.body ? *c.body : archive;
        EXPECT_EQ(reply.body.size(), body.size());
        EXPECT_TRUE(reply.body == body);  // not printed: the archive is 192 KiB
    }
}

TEST_F(ReleaseFilesTest, AnswersOneByteRangeAndTheWholeFileForSeveral) {
    const std::size_t size = archive.size();
    const std::string size_text = std::to_string(size);
    // 1500 ranges in 4505 characters, each asking for the whole archive: answered one by one they
    // would come to about 295 MB.
    std::string many = "bytes=0-";
    for (int i = 1; i < 1500; ++i) many += ",0-";
    struct Case {
        std::string range;
        int status;
        std::size_t first;   // of the archive's bytes in the body
        std::size_t length;  // how many
        std::string content_range;
    };
    // The last byte of a range counts, so 0-9 is ten bytes. The archive has 196731 bytes: -5 asks
    // for the last five, 196726 to 196730. 65530-65545 crosses the end of the first 64 KiB, at
    // 65536. An end or suffix beyond the file is cut to it, while a start at the size, or a suffix
    // of 0, leaves nothing to send and gives 416.
    const Case cases[] = {
        {"bytes=0-9", 206, 0, 10, "bytes 0-9/" + size_text},
        {"bytes=65530-65545", 206, 65530, 16, "bytes 65530-65545/" + size_text},
        {"bytes=100-", 206, 100, size - 100, "bytes 100-" + std::to_string(size - 1) + "/" + size_text},
        {"bytes=-5", 206, size - 5, 5, "bytes " + std::to_string(size - 5) + "-" +
                                           std::to_string(size - 1) + "/" + size_text},
        {"bytes=-999999999", 206, 0, size, "bytes 0-" + std::to_string(size - 1) + "/" + size_text},
        {"bytes=10-999999999", 206, 10, size - 10,
         "bytes 10-" + std::to_string(size - 1) + "/" + size_text},
        {"bytes=0-1,4-5", 200, 0, size, ""},
        {many, 200, 0, size, ""},
        {"bytes=" + size_text + "-", 416, 0, 0, "bytes */" + size_text},
        {"bytes=-0", 416, 0, 0, "bytes */" + size_text},
    };
    for (const auto& c : cases) {
        // Cut short, as one of the ranges is thousands of characters long.
        SCOPED_TRACE(c.range.substr(0, 40));
        const Reply reply = get("/releases/tarnovexilium.zip", {{"Range", c.range}});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.content_range, c.content_range);
        if (c.status == 416) {
            EXPECT_EQ(reply.body, R"({"error":"Range not satisfiable"})");
            continue;
        }
        EXPECT_EQ(reply.content_type, "application/zip");
        EXPECT_EQ(reply.body.size(), c.length);
        EXPECT_TRUE(reply.body == archive.substr(c.first, c.length));
    }
    // A range on a condition this server has no validator for: the whole file.
    const Reply conditional = get("/releases/tarnovexilium.zip",
                                  {{"Range", "bytes=0-9"}, {"If-Range", "\"v1\""}});
    EXPECT_EQ(conditional.status, 200);
    EXPECT_TRUE(conditional.body == archive);
}

TEST_F(ReleaseFilesTest, HeadSaysTheLengthWithoutABody) {
    const Reply whole = get("/releases/tarnovexilium.zip", {}, true);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.content_length, std::to_string(archive.size()));
    EXPECT_EQ(whole.body, "");
    // 1-4 is four bytes, and Content-Length gives the length of the part, not of the file.
    const Reply part = get("/releases/tarnovexilium.zip", {{"Range", "bytes=1-4"}}, true);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.content_length, "4");
    EXPECT_EQ(part.body, "");
}

TEST_F(ReleaseFilesTest, ClosesTheFileWhenTheClientGoesAwayMidway) {
    // Far more than the socket buffers hold, so the server is still sending when the client
    // leaves. Sparse: it takes no room.
    const fs::path big = published.path() / "big.zip";
    { std::ofstream(big, std::ios::binary).put('\0'); }
    // 256 MiB by size; the part never written reads as zeros.
    fs::resize_file(big, 256u << 20);
    {
        // The client goes away where this block ends and the connection is destroyed.
        RawConnection connection(port());
        ASSERT_TRUE(connection.send("GET /releases/big.zip HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(port()) + "\r\n\r\n"));
        ASSERT_TRUE(connection.ended_within(std::chrono::seconds(10)));  // the answer has begun
        // Shows that the file is open during the sending; without it, the 0 at the end would prove
        // nothing.
        EXPECT_EQ(descriptors_on(big), 1);
    }
    // The service notices the lost client in its own time, so the count is asked every 20 ms for
    // up to 30 seconds.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (descriptors_on(big) != 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(descriptors_on(big), 0);
}

TEST(ReleaseFilesFolder, MustBeAFolder) {
    TempDir dir;
    write_file(dir.path() / "file", "x");
    const auto file = ReleaseFiles::open(dir.path() / "file");
    // The message ends with the system's own text for the error. For a missing folder only the
    // failure is checked.
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message,
              "--releases " + (dir.path() / "file").string() + " is not a folder: Not a directory");
    EXPECT_FALSE(ReleaseFiles::open(dir.path() / "missing"));
}

TEST(ReadRange, TakesOneByteRangeAndIgnoresTheRest) {
    using Kind = RangeAnswer::Kind;
    // first and length matter for a part and are 0 for the two other kinds.
    struct Case {
        const char* header;
        std::uint64_t size;
        Kind kind;
        std::uint64_t first;
        std::uint64_t length;
    };
    // 18446744073709551616 is 2^64, one more than 64 bits hold. It must count as huge: wrapped to
    // 0, the start would give the whole file instead of unsatisfiable, the suffix would be
    // unsatisfiable instead of ten bytes, and 1-0 would be ignored as reversed instead of giving
    // bytes 1 to 9. In an empty file no range can be met. A reversed or malformed range is no
    // error: it is ignored and the whole file is the answer.
    const Case cases[] = {
        {"bytes=0-0", 10, Kind::part, 0, 1},
        {"bytes=2-4", 10, Kind::part, 2, 3},
        {"bytes=9-", 10, Kind::part, 9, 1},
        {"bytes=0-99", 10, Kind::part, 0, 10},
        {"bytes=-3", 10, Kind::part, 7, 3},
        {"bytes=-30", 10, Kind::part, 0, 10},
        {"BYTES=1-2", 10, Kind::part, 1, 2},
        {"bytes=-18446744073709551616", 10, Kind::part, 0, 10},
        {"bytes=1-18446744073709551616", 10, Kind::part, 1, 9},
        {"bytes=10-", 10, Kind::unsatisfiable, 0, 0},
        {"bytes=18446744073709551616-", 10, Kind::unsatisfiable, 0, 0},
        {"bytes=-0", 10, Kind::unsatisfiable, 0, 0},
        {"bytes=0-", 0, Kind::unsatisfiable, 0, 0},
        {"bytes=-1", 0, Kind::unsatisfiable, 0, 0},
        // Not one byte range: answered as if there were no Range header.
        {"bytes=0-1,3-4", 10, Kind::whole, 0, 0},
        {"bytes=4-2", 10, Kind::whole, 0, 0},
        {"bytes=-", 10, Kind::whole, 0, 0},
        {"bytes=a-2", 10, Kind::whole, 0, 0},
        {"bytes=+1-2", 10, Kind::whole, 0, 0},
        {"bytes 1-2", 10, Kind::whole, 0, 0},
        {"items=1-2", 10, Kind::whole, 0, 0},
        {"", 10, Kind::whole, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const RangeAnswer answer = read_range(c.header, c.size);
        EXPECT_EQ(answer.kind, c.kind);
        EXPECT_EQ(answer.first, c.first);
        EXPECT_EQ(answer.length, c.length);
    }
}

}  // namespace
}  // namespace tarnovexilium::testing
