// One management-tool command, kept in two forms: the argument vector that
// is executed (every value one literal argument, whatever it contains) and
// the text form that the log and the trace files show.
// A command is written as a template: words separated by blanks, a double-
// quoted stretch belongs to one argument (the quotes are not part of it),
// and each "{}" takes the next value. Values are substituted after the
// template is split, so a blank, a quote or a shell character in a value
// never changes the arguments. The text form is the template with the
// values filled in, blanks and quotes as written.
// Thread safety: a value type.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

class VBOX_COMMAND {
public:
    VBOX_COMMAND() {}
    // Values beyond the template's "{}" are ignored; missing ones are empty.
    VBOX_COMMAND(const char* templ, std::initializer_list<std::string> values = {});

    std::string text;               // e.g. showvminfo "zelka_x" --machinereadable
    std::vector<std::string> args;  // the arguments after the tool's name and "-q"
    // A command that may hang for long (a start, a restore) is stopped when
    // the client asks the task to end or is lost, so that the request is
    // acted on before the client's patience runs out.
    bool ends_on_client_request = false;
    // A command of the control loop (its state query) is also stopped when
    // the client pauses or resumes the task, so that the VM follows at once.
    bool ends_on_suspend_or_resume = false;

    // "VBoxManage -q " + text: the command line as logged and traced.
    std::string line() const;
    // The tool's name, "-q" and the arguments: what is executed.
    std::vector<std::string> argv() const;
};

// The words as one line for `sh`: each in single quotes (a quote inside
// written '\''), so running the line passes exactly these words and
// nothing in them is expanded.
std::string shell_line(const std::vector<std::string>& words);
