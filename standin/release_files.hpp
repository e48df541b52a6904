// The release files a service started with --releases serves under "/releases/": the regular files
// of that folder and of the folders below it, and nothing else. A name is taken from the request
// target and percent-decoded once, segment by segment; a segment that is empty, starts with "." or
// decodes to a NUL or a "/" is refused, so dot-files, "..", and names cut short at a NUL never
// reach the file system. Every segment is opened below the folder's own descriptor without
// following a link, and only a regular file is answered: a link (whether it points inside the
// folder or out of it), a folder, a FIFO or a device gets the same 404 as a missing name.
//
// Files are streamed from their descriptor in 64 KiB reads, so a connection costs one buffer
// whatever the file's size. A Range header naming one byte range gets that range (206); one that
// cannot be met gets 416; several ranges, or a header that is not one well-formed byte range, get
// the whole file (200), as a server that ignores Range would answer. (A Range header the HTTP
// library cannot parse at all it refuses itself with 416, before any route runs.) The launcher
// itself never asks for a range.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "error.hpp"

namespace tarnovexilium {

// What a Range header asks of a file of `size` bytes.
struct RangeAnswer {
    enum class Kind { whole, part, unsatisfiable };
    Kind kind = Kind::whole;
    std::uint64_t first = 0;   // part: the first byte sent
    std::uint64_t length = 0;  // part: how many bytes, at least one
};
RangeAnswer read_range(std::string_view header, std::uint64_t size);

class ReleaseFiles {
public:
    // Opens the folder once; later renames of its path do not change what is served.
    static Result<std::shared_ptr<const ReleaseFiles>> open(const std::filesystem::path& folder);
    ~ReleaseFiles();
    ReleaseFiles(const ReleaseFiles&) = delete;
    ReleaseFiles& operator=(const ReleaseFiles&) = delete;

    // Answers a GET or HEAD whose target starts with "/releases/". May be called from many
    // threads at once.
    void answer(const httplib::Request& req, httplib::Response& res) const;

private:
    explicit ReleaseFiles(int folder) : folder_(folder) {}
    int folder_;
};

}  // namespace tarnovexilium
