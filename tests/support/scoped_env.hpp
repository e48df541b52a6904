// Sets (or removes) one environment variable for as long as the object lives, then puts back what
// was there. The environment is process-wide: use it only while no other thread reads it.
#pragma once

#include <optional>
#include <string>

namespace quarrydon::testing {

class ScopedEnv {
public:
    // value absent: the variable is removed for the duration.
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace quarrydon::testing
