#include "tovrel/wrapper/floppy_context.h"

#include "api/app_init_data.h"
#include "lib/util.h"
#include "tovrel/engine/vbox/vbox_common.h"
#include "tovrel/wrapper/floppyio.h"
#include "tovrel/wrapper/vboxlogging.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// A value on one line of the variable list: a line break in it would start
// a line of its own there.
std::string one_line(const char* value) {
    std::string text(value);
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// Finds the end of the markup that starts at text[at] == '<': one past its
// closing '>'; npos when the text ends first. Sets `kind` to 'c' for a
// comment, CDATA section, declaration or processing instruction, 'e' for an
// end tag, 's' for a self-closed tag and 'o' for a start tag, and `name` to
// the element's name for tags.
size_t markup_end(const std::string& text, size_t at, char& kind, std::string& name) {
    auto closed_by = [&](const char* end) {
        size_t e = text.find(end, at);
        return e == std::string::npos ? e : e + strlen(end);
    };
    kind = 'c';
    if (text.compare(at, 4, "<!--") == 0) return closed_by("-->");
    if (text.compare(at, 9, "<![CDATA[") == 0) return closed_by("]]>");
    if (text.compare(at, 2, "<?") == 0) return closed_by("?>");
    char quote = 0;
    size_t i = at + 1;
    for (; i < text.size(); i++) {
        char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            break;
        }
    }
    if (i >= text.size()) return std::string::npos;
    if (text[at + 1] == '!') return i + 1;
    size_t begin = at + 1 + (text[at + 1] == '/' ? 1 : 0);
    size_t n = begin;
    while (n < i && !strchr(" \t\r\n/>", text[n])) n++;
    name = text.substr(begin, n - begin);
    kind = text[at + 1] == '/' ? 'e' : text[i - 1] == '/' ? 's' : 'o';
    return i + 1;
}

}  // namespace

std::string floppy_variable_list(const APP_INIT_DATA& aid) {
    char buf[64];
    std::string text;
    text += "ZELKA_USERNAME=" + one_line(aid.user_name) + "\n";
    text += "ZELKA_AUTHENTICATOR=" + one_line(aid.authenticator) + "\n";
    snprintf(buf, sizeof(buf), "%d", aid.userid);
    text += std::string("ZELKA_USERID=") + buf + "\n";
    snprintf(buf, sizeof(buf), "%d", aid.hostid);
    text += std::string("ZELKA_HOSTID=") + buf + "\n";
    snprintf(buf, sizeof(buf), "%.17g", aid.user_total_credit);
    text += std::string("ZELKA_USER_TOTAL_CREDIT=") + buf + "\n";
    snprintf(buf, sizeof(buf), "%.17g", aid.host_total_credit);
    text += std::string("ZELKA_HOST_TOTAL_CREDIT=") + buf + "\n";
    return text;
}

std::string floppy_init_data_copy(const std::string& text, size_t limit, std::string& left_out) {
    left_out.clear();
    if (text.size() <= limit) return text;
    std::string root;
    int depth = 0;
    size_t cut = std::string::npos;  // the end of the last top-level element that fits
    size_t cut_end_tag = 0;
    std::vector<std::pair<std::string, int>> dropped;
    std::string child;
    for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at)) {
        char kind;
        std::string name;
        size_t end = markup_end(text, at, kind, name);
        if (end == std::string::npos) break;
        at = end;
        if (kind == 'c') continue;
        if (root.empty()) {
            if (kind != 'o') break;
            root = name;
            cut_end_tag = root.size() + 4;  // "</" name ">\n"
            cut = end < text.size() && text[end] == '\n' ? end + 1 : end;
            depth = 1;
            continue;
        }
        if (depth == 1 && kind != 'e') child = name;
        if (kind == 'o') depth++;
        if (kind == 'e') depth--;
        if (depth == 0) break;  // the root's end tag
        if (depth != 1) continue;
        // A top-level element ends here: with the root's end tag it fits, or
        // it and everything after it is left out.
        size_t line_end = end < text.size() && text[end] == '\n' ? end + 1 : end;
        size_t need = line_end + (text[line_end - 1] == '\n' ? 0 : 1) + cut_end_tag;
        if (need <= limit && dropped.empty()) {
            cut = line_end;
        } else if (dropped.empty() || dropped.back().first != child) {
            dropped.emplace_back(child, 1);
        } else {
            dropped.back().second++;
        }
    }
    if (root.empty()) return text.substr(0, limit);
    for (const auto& d : dropped) {
        if (!left_out.empty()) left_out += ", ";
        left_out += d.first;
        if (d.second > 1) left_out += " (" + std::to_string(d.second) + ")";
    }
    if (left_out.empty()) left_out = "the end of the file";
    std::string copy = text.substr(0, cut);
    if (!copy.empty() && copy.back() != '\n') copy += '\n';
    return copy + "</" + root + ">\n";
}

void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm) {
    if (!vm.enable_floppyio) return;
    // A guest that resumes where it was has read its context; one that boots
    // reads it again, also from a VM an earlier run made.
    if (!vm.guest_boots) return;
    if (!vm.floppy_channel) {
        vm.floppy_channel = new FloppyIONS::FloppyIO(vm.floppy_image_filename.c_str(),
                                                     FloppyIONS::F_NOCREATE | FloppyIONS::F_KEEPDATA);
    }
    std::string text;
    if (vm.enable_mirk_dataformat) {
        text = floppy_variable_list(aid);
    } else if (read_file_string("init_data.xml", text) != 0) {
        vboxlog_msg("WARNING: Cannot write init_data.xml to floppy abstration device");
    } else {
        std::string left_out;
        text = floppy_init_data_copy(text, FloppyIONS::MAX_TEXT, left_out);
        if (!left_out.empty()) {
            vboxlog_msg("init_data.xml does not fit on the floppy: %zu bytes written, left out: %s",
                        text.size(), left_out.c_str());
        }
    }
    vm.write_floppy(text);
}
