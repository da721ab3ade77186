#pragma once
// The lines of a commander's log ("[<time>] <text>\n" each) without their time
// stamps; a line appended without a stamp stays as it is.
#include <string>
#include <vector>

namespace zintar::test {

inline std::vector<std::string> logLinesWithoutTimes(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        auto p = line.find("] ");
        out.push_back(line.rfind('[', 0) == 0 && p != std::string::npos ? line.substr(p + 2)
                                                                        : line);
        start = nl + 1;
    }
    return out;
}

}  // namespace zintar::test
