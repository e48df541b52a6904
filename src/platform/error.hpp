// Failures travel as values: every fallible operation returns a Result<T>, whose error is one
// message string that reaches the user unchanged.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quarrydon {

struct LauncherError {
    std::string message;  // shown to the user as it stands
};

// libstdc++ 12 does not mark std::expected [[nodiscard]]; this alias type does, so a dropped
// failure is a compiler warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, LauncherError> {
public:
    using std::expected<T, LauncherError>::expected;
};

inline std::unexpected<LauncherError> fail(std::string message) {
    return std::unexpected(LauncherError{std::move(message)});
}

}  // namespace quarrydon
