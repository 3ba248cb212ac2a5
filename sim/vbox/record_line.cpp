/*
 * Converts between lists of fields and escaped, tab-separated lines, and cuts text into such
 * lines. Escaping leaves no raw TAB or newline inside a field, so the splitters can treat those
 * two bytes as separators without looking at context.
 */
#include "sim/vbox/record_line.h"

std::string join_fields(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); i++) {
        if (i) line += '\t';
        for (char c : fields[i]) {
            switch (c) {
            case '\\': line += "\\\\"; break;
            case '\t': line += "\\t"; break;
            case '\n': line += "\\n"; break;
            case '\r': line += "\\r"; break;
            default: line += c;
            }
        }
    }
    return line;
}

std::vector<std::string> split_fields(const std::string& line) {
    // Starting with one field means the result is never empty, so callers may read the first field
    // unchecked.
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            char e = line[++i];
            // An unknown escape gives the character itself, which also turns a doubled backslash
            // into one. A lone backslash ending the line is kept.
            fields.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // "a\nb" and "a\nb\n" both give two lines; the final newline adds no empty one.
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}
