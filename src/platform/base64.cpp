#include "platform/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace quarrydon {

std::string encode_base64(const unsigned char* bytes, std::size_t count) {
    std::string text(4 * ((count + 2) / 3), '\0');
    // Writes a terminating NUL after the text: one byte more than the text itself.
    std::vector<unsigned char> out(text.size() + 1);
    EVP_EncodeBlock(out.data(), bytes, static_cast<int>(count));
    text.assign(reinterpret_cast<const char*>(out.data()), text.size());
    return text;
}

// OpenSSL's decoder alone is lenient (it skips blanks and ignores stray bits), so the bytes it
// gives are encoded again and must give the very text that came in.
bool decode_base64(std::string_view text, unsigned char* bytes, std::size_t count) {
    if (text.size() != 4 * ((count + 2) / 3)) return false;
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int got = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                    static_cast<int>(text.size()));
    if (got < 0 || static_cast<std::size_t>(got) < count) return false;
    if (encode_base64(out.data(), count) != text) return false;
    std::copy_n(out.begin(), count, bytes);
    return true;
}

}  // namespace quarrydon
