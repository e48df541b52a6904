#include "platform/json_full.hpp"

#include <exception>

#include "platform/text.hpp"

namespace quarrydon {

std::string to_json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parse_json(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        // The reader quotes what it last read, which may hold bytes that are not UTF-8.
        return fail(to_valid_utf8(e.what()));
    }
}

const Json* find_member(const Json& value, std::initializer_list<std::string_view> keys) {
    const Json* at = &value;
    for (std::string_view key : keys) {
        if (!at->is_object()) return nullptr;
        const auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

}  // namespace quarrydon
