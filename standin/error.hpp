// Failures travel as values here too: an operation that can fail returns Result<T>, whose error is
// one message for standard error or the game's log. The stand-in is its own program, so it keeps
// its own small copy of this type instead of borrowing the launcher's.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tarnovexilium {

struct Failure {
    std::string message;
};

// libstdc++ 12 does not mark std::expected [[nodiscard]]; this type does.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Failure> {
public:
    using std::expected<T, Failure>::expected;
};

inline std::unexpected<Failure> fail(std::string message) {
    return std::unexpected(Failure{std::move(message)});
}

// The operating system's text for an errno value.
std::string system_error_text(int error);

}  // namespace tarnovexilium
