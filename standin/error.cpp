/*
 * Looks up errno texts through the standard library's system category.
 */
#include "error.hpp"

#include <system_error>

namespace tarnovexilium {

std::string system_error_text(int error) { return std::system_category().message(error); }

}  // namespace tarnovexilium
