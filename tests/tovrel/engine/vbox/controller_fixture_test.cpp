// Definitions of the controller fixture's helpers (and a check of them).
#include "tests/tovrel/engine/vbox/controller_fixture.h"

#include <regex>


namespace tovrel_test {

// The parameter is not called aid, as it is in the header, because that would hide the global
// being assigned.
void use_init_data(const APP_INIT_DATA& data) { aid = data; }

// Splits at line breaks; a last line without one is kept as well. For "stamp a\nb\n" the result is
// the single entry "a\nb".
std::vector<std::string> log_lines(const std::string& captured) {
    // Static, so the pattern is compiled once and reused by later calls.
    static const std::regex stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+\\): ");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < captured.size()) {
        size_t end = captured.find('\n', start);
        if (end == std::string::npos) end = captured.size();
        std::string line = captured.substr(start, end - start);
        std::smatch m;
        if (std::regex_search(line, m, stamp)) {
            lines.push_back(m.suffix());
        } else if (!lines.empty()) {
            lines.back() += "\n" + line;  // a continuation line of a multi-line message
        } else {
            // Unstamped text before the first stamped line has nothing to join, so it starts an
            // entry of its own.
            lines.push_back(line);
        }
        start = end + 1;
    }
    return lines;
}

TEST(ControllerFixture, LogLinesDropTheStampAndKeepContinuations) {
    EXPECT_EQ(log_lines("2026-01-02 03:04:05 (12): first\n2026-01-02 03:04:05 (12): a\nb\n"),
              (std::vector<std::string>{"first", "a\nb"}));
}

}  // namespace tovrel_test
