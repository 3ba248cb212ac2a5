// A recording stand-in for the management tool inside the test process:
// plugged into a controller's runner, it records every command and answers
// it from a table, and records the pauses instead of waiting.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tovrel/engine/vbox/vbox_runner.h"

namespace tovrel_test {

class FAKE_TOOL {
public:
    struct ANSWER {
        std::string prefix;  // matches a command text starting with it
        std::deque<std::pair<std::string, int>> replies;  // the last one repeats
    };

    std::vector<std::string> commands;               // command texts, in order
    std::vector<std::vector<std::string>> argvs;     // what would have been executed
    std::vector<double> pauses;
    std::vector<ANSWER> answers;
    // Runs before each command is answered, as the tool's side effects would.
    std::function<void(const std::string&)> on_command;

    // Answers commands starting with `prefix` (first matching rule wins):
    // each call takes the next reply, the last one stays.
    void answer(const std::string& prefix, const std::string& output, int result = 0) {
        for (ANSWER& a : answers) {
            if (a.prefix == prefix) {
                a.replies.push_back({output, result});
                return;
            }
        }
        answers.push_back({prefix, {{output, result}}});
    }

    VBM_RUNNER runner() {
        VBM_RUNNER r;
        r.attempt = [this](const VBOX_COMMAND& c, std::string& output, unsigned int) {
            commands.push_back(c.text);
            argvs.push_back(c.argv());
            if (on_command) on_command(c.text);
            for (ANSWER& a : answers) {
                if (c.text.compare(0, a.prefix.size(), a.prefix) != 0) continue;
                std::pair<std::string, int> reply = a.replies.front();
                if (a.replies.size() > 1) a.replies.pop_front();
                output = reply.first;
                return reply.second;
            }
            output = "";
            return 0;
        };
        r.pause = [this](double s) { pauses.push_back(s); };
        return r;
    }

    // Commands whose text starts with `prefix`.
    std::vector<std::string> matching(const std::string& prefix) const {
        std::vector<std::string> v;
        for (const std::string& c : commands) {
            if (c.compare(0, prefix.size(), prefix) == 0) v.push_back(c);
        }
        return v;
    }
};

}  // namespace tovrel_test
