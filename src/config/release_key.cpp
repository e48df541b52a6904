/*
 * Converts a release key between its base64 text and raw bytes, with the size of ReleaseKey's
 * array setting the length both ways.
 */
#include "config/release_key.hpp"

#include "platform/base64.hpp"

namespace quarrydon {

Result<ReleaseKey> parse_release_key(std::string_view base64) {
    ReleaseKey key;
    if (!decode_base64(base64, key.bytes.data(), key.bytes.size()))
        return fail("not an Ed25519 public key (the base64 of 32 bytes)");
    return key;
}

std::string release_key_text(const ReleaseKey& key) {
    return encode_base64(key.bytes.data(), key.bytes.size());
}

}  // namespace quarrydon
