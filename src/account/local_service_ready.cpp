/*
 * Turns one line of JSON text into the service's address and tokens, and gives bad JSON and a
 * missing required member the same failure message.
 */
#include "account/local_service_ready.hpp"

#include "platform/json_full.hpp"

namespace quarrydon {

Result<LocalServiceReady> read_local_service_ready(std::string_view line) {
    auto record = parse_json(line);
    if (!record) return fail("Local backend did not become ready.");
    const Json* url = find_member(*record, {"url"});
    const Json* shutdown = find_member(*record, {"shutdown_token"});
    if (url == nullptr || !url->is_string() || shutdown == nullptr || !shutdown->is_string())
        return fail("Local backend did not become ready.");
    // Optional, unlike the two above: a missing or non-string token becomes an empty string, not a
    // failure.
    const Json* registration = find_member(*record, {"registration_token"});
    return LocalServiceReady{
        url->get<std::string>(), shutdown->get<std::string>(),
        registration != nullptr && registration->is_string() ? registration->get<std::string>()
                                                             : std::string()};
}

}  // namespace quarrydon
