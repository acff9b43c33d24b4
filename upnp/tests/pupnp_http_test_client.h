// curl as the HTTP client of the description and document tests: one request, its status,
// headers and body.
#pragma once

#include <stdlib.h>
#include <strings.h>

#include <string>

#include "testing/pu_emulation.h"
#include "testing/pu_test_support.h"

namespace pupnp_test {

struct http_answer {
    int exit = -1;  // curl's exit status
    int status = 0;
    std::string headers;  // the header block as received
    std::string body;

    // The value of the first header with the name (any case), or "" when there is none.
    std::string header(const std::string &name) const {
        std::string value;
        find(name, &value);
        return value;
    }
    bool has_header(const std::string &name) const { return find(name, nullptr); }

private:
    bool find(const std::string &name, std::string *value) const {
        size_t pos = 0;
        while (pos < headers.size()) {
            size_t end = headers.find("\r\n", pos);
            if (end == std::string::npos) end = headers.size();
            std::string line = headers.substr(pos, end - pos);
            if (line.size() > name.size() && line[name.size()] == ':' &&
                strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
                size_t v = name.size() + 1;
                while (v < line.size() && line[v] == ' ') ++v;
                if (value != nullptr) *value = line.substr(v);
                return true;
            }
            pos = end + 2;
        }
        return false;
    }
};

// Runs curl with the arguments (which name the URL) inside the scratch directory's files.
inline http_answer curl(const pu_testing::scratch_dir &dir, const std::string &arguments,
                        const std::string &prefix = "") {
    const std::string head = dir.file("curl.head");
    const std::string body = dir.file("curl.body");
    pu_testing::write_file(head, "");
    pu_testing::write_file(body, "");
    http_answer answer;
    pu_testing::run_command(prefix + "curl -s --max-time " +
                                std::to_string(15 * pu_testing::emulation_slowdown()) + " -D '" +
                                head + "' -o '" + body + "' " + arguments,
                            &answer.exit);
    answer.headers = pu_testing::read_file(head);
    answer.body = pu_testing::read_file(body);
    if (answer.headers.compare(0, 5, "HTTP/") == 0) {
        size_t space = answer.headers.find(' ');
        if (space != std::string::npos) answer.status = atoi(answer.headers.c_str() + space + 1);
    }
    return answer;
}

}  // namespace pupnp_test
