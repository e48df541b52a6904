// Reads one JSON string per line on standard input, parses each with parse_url, and writes one JSON
// object per line: {"failure":true}, or the URL's fields under the names a browser's URL object
// uses. The differential test in tests/url_oracle feeds it and compares with Node's URL.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/url.hpp"

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        nlohmann::json out;
        std::string input;
        try {
            input = nlohmann::json::parse(line).get<std::string>();
        } catch (const nlohmann::json::exception& e) {
            std::cerr << "url_probe: not a JSON string: " << e.what() << "\n";
            return 2;
        }
        const quarrydon::Result<quarrydon::Url> url = quarrydon::parse_url(input);
        if (!url) {
            out["failure"] = true;
        } else {
            out["href"] = url->href;
            out["protocol"] = url->protocol;
            out["username"] = url->username;
            out["password"] = url->password;
            out["host"] = url->host;
            out["hostname"] = url->hostname;
            out["port"] = url->port;
            out["pathname"] = url->pathname;
            out["search"] = url->search;
            out["hash"] = url->hash;
        }
        std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return 0;
}
