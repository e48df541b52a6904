#include "update/extract_archive.hpp"

namespace quarrydon {

Result<void> extract_archive(const UniqueFd&, const std::filesystem::path&) {
    return fail("Invalid update archive");
}

}  // namespace quarrydon
