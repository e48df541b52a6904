// Incremental SHA-256 on OpenSSL's libcrypto, fed as bytes arrive.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quarrydon {

class Sha256 {
public:
    static Result<Sha256> create();
    void update(std::string_view bytes);
    // The digest as 64 lowercase hexadecimal digits. The object is spent afterwards.
    std::string finish_hex();

private:
    struct Context;
    struct Free {
        void operator()(Context* context) const;
    };
    explicit Sha256(std::unique_ptr<Context, Free> context) : context_(std::move(context)) {}
    std::unique_ptr<Context, Free> context_;
};

}  // namespace quarrydon
