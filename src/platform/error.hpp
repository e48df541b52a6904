// Failures travel as values: every fallible operation returns a Result<T>, whose error is one
// message that reaches the user unchanged and, where a caller must react to a particular failure,
// a kind to branch on. Code tests the kind, never the text, so messages can be reworded freely.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quarrydon {

// What a caller may need to branch on; most failures are just `other`.
enum class FailureKind {
    other,
    session_expired,  // the account service no longer knows the session
    no_answer,        // an HTTP request got no answer: name, connection, TLS, time limit
    body_failed,      // an answer's head arrived, then its body could not be read to the end
    body_refused,     // the receiver of a body stopped it (too large, could not be stored)
};

struct LauncherError {
    std::string message;  // shown to the user as it stands
    FailureKind kind = FailureKind::other;
};

// libstdc++ 12 does not mark std::expected [[nodiscard]]; this alias type does, so a dropped
// failure is a compiler warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, LauncherError> {
public:
    using std::expected<T, LauncherError>::expected;
};

inline std::unexpected<LauncherError> fail(std::string message,
                                           FailureKind kind = FailureKind::other) {
    return std::unexpected(LauncherError{std::move(message), kind});
}

}  // namespace quarrydon
