#include "update/release_layout.hpp"

namespace quarrydon {

Result<std::string> check_release_path(std::string_view path) {
    auto unsafe = [] { return fail("Unsafe update archive path"); };
    if (path.empty() || path.find_first_of("\\:") != std::string_view::npos || path.front() == '/')
        return unsafe();
    bool first = true;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (component == "..") return unsafe();
        if (first && component == ".") return unsafe();
        first = false;
        start = end + 1;
    }
    return std::string(path);
}

}  // namespace quarrydon
