#include "release_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnovexilium {
namespace {

// One read from the file, and all the memory a download holds besides the library's own.
constexpr std::size_t k_chunk = 64 * 1024;

// A descriptor closed when it goes away.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The file of one answer and its read buffer. The content provider holds it, so it is closed when
// the library lets go of the answer: after the last byte, or once the client has gone away.
struct OpenFile {
    explicit OpenFile(UniqueFd descriptor) : fd(std::move(descriptor)) {}
    UniqueFd fd;
    std::array<char, k_chunk> buffer{};
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// Decimal digits as a number; one too large for 64 bits becomes the largest, which no file reaches.
std::uint64_t saturating_number(std::string_view digits) {
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (most - digit) / 10) return most;
        value = value * 10 + digit;
    }
    return value;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One segment of the target, percent-decoded; nothing when a "%" is not followed by two
// hexadecimal digits or the name may not be served.
std::optional<std::string> decoded_name(std::string_view segment) {
    std::string name;
    name.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            name += segment[i];
            continue;
        }
        if (i + 2 >= segment.size()) return std::nullopt;
        const int high = hex_value(segment[i + 1]);
        const int low = hex_value(segment[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        name += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // A NUL would end the name the system sees; a "/" would be a folder the target did not
    // spell as one; "." and ".." lead out of the folder, and dot-files are never published.
    if (name.empty() || name.front() == '.' || name.find('\0') != std::string::npos ||
        name.find('/') != std::string::npos)
        return std::nullopt;
    return name;
}

// The names below "/releases/" that the target spells, or nothing when it may not name a file.
std::optional<std::vector<std::string>> names_of(std::string_view target) {
    target = target.substr(0, target.find('?'));
    constexpr std::string_view prefix = "/releases/";
    if (!target.starts_with(prefix)) return std::nullopt;
    target.remove_prefix(prefix.size());
    std::vector<std::string> names;
    while (true) {
        const auto slash = target.find('/');
        auto name = decoded_name(target.substr(0, slash));
        if (!name) return std::nullopt;
        names.push_back(std::move(*name));
        if (slash == std::string_view::npos) return names;
        target.remove_prefix(slash + 1);
    }
}

struct RegularFile {
    UniqueFd fd;
    std::uint64_t size;
};

// The regular file the names lead to, opened for reading, or nothing. No link is followed at any
// level, and opening never waits (a FIFO opens at once and is then refused as what it is).
std::optional<RegularFile> open_below(int folder, const std::vector<std::string>& names) {
    UniqueFd held;
    int at = folder;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const int next = ::openat(at, names[i].c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (next < 0) return std::nullopt;
        held.reset(next);
        at = next;
    }
    UniqueFd file(::openat(at, names.back().c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) return std::nullopt;
    struct stat facts {};
    if (::fstat(file.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(facts.st_size);
    return RegularFile{std::move(file), size};
}

std::string media_type(std::string_view name) {
    if (name.ends_with(".json")) return "application/json";
    if (name.ends_with(".zip")) return "application/zip";
    return "application/octet-stream";
}

void not_found(httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":"Not found"})", "application/json");
}

}  // namespace

RangeAnswer read_range(std::string_view header, std::uint64_t size) {
    const RangeAnswer whole{};
    header = trimmed(header);
    const auto equals = header.find('=');
    if (equals == std::string_view::npos) return whole;
    const std::string_view unit = trimmed(header.substr(0, equals));
    constexpr std::string_view bytes = "bytes";
    if (unit.size() != bytes.size() ||
        !std::equal(unit.begin(), unit.end(), bytes.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
        return whole;
    const std::string_view spec = trimmed(header.substr(equals + 1));
    // Several ranges would need a multipart answer; the whole file is as correct an answer.
    if (spec.find(',') != std::string_view::npos) return whole;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view first_text = spec.substr(0, dash);
    const std::string_view last_text = spec.substr(dash + 1);

    if (first_text.empty()) {  // the last n bytes
        if (!all_digits(last_text)) return whole;
        const std::uint64_t count = saturating_number(last_text);
        if (count == 0 || size == 0) return {RangeAnswer::Kind::unsatisfiable, 0, 0};
        const std::uint64_t length = std::min(count, size);
        return {RangeAnswer::Kind::part, size - length, length};
    }
    if (!all_digits(first_text) || (!last_text.empty() && !all_digits(last_text))) return whole;
    const std::uint64_t first = saturating_number(first_text);
    std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    if (!last_text.empty()) {
        last = saturating_number(last_text);
        if (last < first) return whole;  // not a range at all: the header is ignored
    }
    if (first >= size) return {RangeAnswer::Kind::unsatisfiable, 0, 0};
    last = std::min(last, size - 1);
    return {RangeAnswer::Kind::part, first, last - first + 1};
}

Result<std::shared_ptr<const ReleaseFiles>> ReleaseFiles::open(
    const std::filesystem::path& folder) {
    // The folder itself may be reached through links: it is the operator's own choice.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return fail("--releases " + folder.string() + " is not a folder: " +
                    system_error_text(error));
    }
    return std::shared_ptr<const ReleaseFiles>(new ReleaseFiles(fd));
}

ReleaseFiles::~ReleaseFiles() { ::close(folder_); }

void ReleaseFiles::answer(const httplib::Request& req, httplib::Response& res) const {
    const auto names = names_of(req.target);
    if (!names) return not_found(res);
    auto opened = open_below(folder_, *names);
    if (!opened) return not_found(res);
    // From here the descriptor is closed with the last copy of this, which the content provider
    // holds while the answer is being written.
    auto file = std::make_shared<OpenFile>(std::move(opened->fd));
    const std::uint64_t size = opened->size;
    const std::string type = media_type(names->back());
    res.set_header("Accept-Ranges", "bytes");

    // A client resuming on a condition this server cannot check gets the whole file.
    const RangeAnswer range = req.has_header("Range") && !req.has_header("If-Range")
                                  ? read_range(req.get_header_value("Range"), size)
                                  : RangeAnswer{};
    std::uint64_t first = 0;
    std::uint64_t length = size;
    switch (range.kind) {
    case RangeAnswer::Kind::whole:
        res.status = 200;
        break;
    case RangeAnswer::Kind::part:
        res.status = 206;
        first = range.first;
        length = range.length;
        res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                            std::to_string(first + length - 1) + "/" +
                                            std::to_string(size));
        break;
    case RangeAnswer::Kind::unsatisfiable:
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content(R"({"error":"Range not satisfiable"})", "application/json");
        return;
    }
    // The library takes a content provider only for a body of at least one byte.
    if (length == 0) return res.set_content(std::string(), type);

    res.set_content_provider(
        static_cast<std::size_t>(length), type,
        [file, first](std::size_t offset, std::size_t left, httplib::DataSink& sink) {
            const std::size_t want = std::min(left, file->buffer.size());
            ssize_t got = 0;
            do {
                got = ::pread(file->fd.get(), file->buffer.data(), want,
                              static_cast<off_t>(first + offset));
            } while (got < 0 && errno == EINTR);
            // A failed read, or a file cut shorter since it was opened, ends the connection: the
            // client sees fewer bytes than announced rather than a wrong file.
            if (got <= 0) return false;
            return sink.write(file->buffer.data(), static_cast<std::size_t>(got));
        });
}

}  // namespace tarnovexilium
