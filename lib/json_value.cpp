/*
 * Parses JSON text into a tree of JSON_VALUE by recursive descent and writes such a tree back as
 * text. JSON_VALUE::parse checks the size, then hands the text to a READER, whose methods share
 * one cursor, p_, and fill the caller's value in place. A method that fails returns its code at
 * once and leaves p_ where it stopped, which parse reports as the error offset. Writing walks the
 * tree recursively and sends strings and member names through json_quote.
 */
#include "lib/json_value.h"

#include "lib/error_numbers.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Works on the bytes from p_ up to end_, so the text needs no terminating zero. It keeps pointers
// to the text and a reference to the limits, so both must outlive it.
class READER {
public:
    READER(const char* data, size_t size, const JSON_LIMITS& limits)
        : p_(data), begin_(data), end_(data + size), limits_(limits) {}

    int read_document(JSON_VALUE& v) {
        skip_space();
        int rc = read_value(v, 0);
        if (rc) return rc;
        skip_space();
        // Only white space may follow the value: "1 2" fails with offset 2.
        return p_ == end_ ? 0 : fail();
    }
    size_t offset() const { return static_cast<size_t>(p_ - begin_); }

private:
    const char* p_;
    const char* begin_;
    const char* end_;
    const JSON_LIMITS& limits_;

    int fail() const { return ERR_BAD_FORMAT; }
    bool at(char c) const { return p_ < end_ && *p_ == c; }
    bool is_digit() const { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; }

    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
    }

    // Moves p_ only on a full match, so a misspelt word leaves the error offset at its first
    // letter.
    bool literal(const char* word) {
        const char* q = p_;
        for (; *word; word++, q++) {
            if (q == end_ || *q != *word) return false;
        }
        p_ = q;
        return true;
    }

    // `depth` counts the containers around this value. Each '{' or '[' passes on one more, and the
    // container refuses a depth above max_depth, which bounds the recursion: with a limit of 64
    // the 65th nested array fails.
    int read_value(JSON_VALUE& v, size_t depth) {
        if (p_ == end_) return fail();
        switch (*p_) {
        case '{': return read_object(v, depth + 1);
        case '[': return read_array(v, depth + 1);
        case '"': v.type = JSON_VALUE::STRING; return read_string(v.text);
        case 't':
        case 'f':
            v.type = JSON_VALUE::BOOLEAN;
            v.boolean = *p_ == 't';
            return literal(v.boolean ? "true" : "false") ? 0 : fail();
        // Sets no type: `v` is NUL already, being either cleared by parse or just added by
        // emplace_back.
        case 'n': return literal("null") ? 0 : fail();
        default: return read_number(v);
        }
    }

    int read_object(JSON_VALUE& v, size_t depth) {
        if (depth > limits_.max_depth) return ERR_BUFFER_OVERFLOW;
        v.type = JSON_VALUE::OBJECT;
        p_++;
        skip_space();
        if (at('}')) {
            p_++;
            return 0;
        }
        for (;;) {
            // Checked on every pass, so a comma must be followed by another name: {"a":1,} fails
            // at the '}'.
            if (!at('"')) return fail();
            // The member is added first and then filled in place, which saves copying a whole
            // subtree. The reference stays valid because the nested read grows only the containers
            // inside this member.
            v.members.emplace_back();
            int rc = read_string(v.members.back().first);
            if (rc) return rc;
            skip_space();
            if (!at(':')) return fail();
            p_++;
            skip_space();
            rc = read_value(v.members.back().second, depth);
            if (rc) return rc;
            skip_space();
            if (at('}')) {
                p_++;
                return 0;
            }
            if (!at(',')) return fail();
            p_++;
            skip_space();
        }
    }

    int read_array(JSON_VALUE& v, size_t depth) {
        if (depth > limits_.max_depth) return ERR_BUFFER_OVERFLOW;
        v.type = JSON_VALUE::ARRAY;
        p_++;
        skip_space();
        if (at(']')) {
            p_++;
            return 0;
        }
        for (;;) {
            v.items.emplace_back();
            // After a comma a ']' is no value, so [1,] ends up in read_number and fails there.
            int rc = read_value(v.items.back(), depth);
            if (rc) return rc;
            skip_space();
            if (at(']')) {
                p_++;
                return 0;
            }
            if (!at(',')) return fail();
            p_++;
            skip_space();
        }
    }

    // Checks the grammar by moving p_ and converts nothing. Any byte that starts no other kind of
    // value lands here too and fails at once. A leading zero ends the integer part, so in "01" the
    // number is "0" and the caller then rejects the '1'.
    int read_number(JSON_VALUE& v) {
        const char* start = p_;
        if (at('-')) p_++;
        if (at('0')) {
            p_++;
        } else if (is_digit()) {
            while (is_digit()) p_++;
        } else {
            return fail();
        }
        if (at('.')) {
            p_++;
            if (!is_digit()) return fail();
            while (is_digit()) p_++;
        }
        if (at('e') || at('E')) {
            p_++;
            if (at('+') || at('-')) p_++;
            if (!is_digit()) return fail();
            while (is_digit()) p_++;
        }
        v.type = JSON_VALUE::NUMBER;
        v.text.assign(start, p_);
        return 0;
    }

    // Four hex digits after "\u"; -1 when they are not.
    long read_hex4() {
        if (end_ - p_ < 4) return -1;
        long n = 0;
        for (int i = 0; i < 4; i++) {
            char c = p_[i];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            n = n * 16 + d;
        }
        // The cursor moves only once all four digits are known to be good.
        p_ += 4;
        return n;
    }

    // Splits the code point into groups of six bits from the low end; the first byte's high bits
    // tell the length. For example 0xE9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are
    // 0x29.
    static void put_utf8(unsigned long c, std::string& out) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // After "\u": one code point, a surrogate pair taken together. A lone
    // surrogate is not a character and is refused.
    int read_escaped_code_point(std::string& out) {
        // read_string has consumed the backslash and the 'u', so this is the start of the escape,
        // where an error about a surrogate should point.
        const char* escape = p_ - 2;
        long c = read_hex4();
        if (c < 0) return fail();
        if (c >= 0xDC00 && c <= 0xDFFF) {
            p_ = escape;
            return fail();
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (!literal("\\u")) return fail();
            long low = read_hex4();
            // Also catches the -1 that read_hex4 returns for bad digits.
            if (low < 0xDC00 || low > 0xDFFF) {
                p_ = escape;
                return fail();
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(static_cast<unsigned long>(c), out);
        return 0;
    }

    // Expects p_ on the opening quote, which the callers have checked. On failure the part decoded
    // so far stays in `out`; parse discards it.
    int read_string(std::string& out) {
        p_++;
        for (;;) {
            if (p_ == end_) return fail();
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                p_++;
                return 0;
            }
            if (c < 0x20) return fail();
            if (c != '\\') {
                // Copies a stretch of plain bytes in one append. The byte at p_ has passed the
                // tests above, so the run is never empty and the loop always advances.
                const char* run = p_;
                while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) p_++;
                out.append(run, p_);
                continue;
            }
            p_++;
            if (p_ == end_) return fail();
            char e = *p_++;
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                int rc = read_escaped_code_point(out);
                if (rc) return rc;
                break;
            }
            // Steps back so that the error offset names the unknown letter after the backslash.
            default: p_--; return fail();
            }
        }
    }
};

}  // namespace

JSON_VALUE JSON_VALUE::object() {
    JSON_VALUE v;
    v.type = OBJECT;
    return v;
}

JSON_VALUE JSON_VALUE::array() {
    JSON_VALUE v;
    v.type = ARRAY;
    return v;
}

void JSON_VALUE::clear() {
    type = NUL;
    boolean = false;
    text.clear();
    items.clear();
    members.clear();
}

int JSON_VALUE::parse(const char* data, size_t size, const JSON_LIMITS& limits, size_t* error_at) {
    clear();
    // Tested before any byte is read. The offset reported is the first byte beyond the limit.
    if (size > limits.max_size) {
        if (error_at) *error_at = limits.max_size;
        return ERR_BUFFER_OVERFLOW;
    }
    READER reader(data, size, limits);
    int rc = reader.read_document(*this);
    if (rc) {
        // Drops the partly built tree, so a caller never sees half a document.
        clear();
        if (error_at) *error_at = reader.offset();
    }
    return rc;
}

void json_quote(const std::string& s, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values below 0x20
        // and pass through unchanged.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

void JSON_VALUE::write(std::string& out) const {
    switch (type) {
    case NUL: out += "null"; break;
    case BOOLEAN: out += boolean ? "true" : "false"; break;
    // The literal goes out as it was read, so 1.50 stays 1.50 and no digits are lost.
    case NUMBER: out += text; break;
    case STRING: json_quote(text, out); break;
    case ARRAY:
        out += '[';
        for (size_t i = 0; i < items.size(); i++) {
            if (i) out += ',';
            items[i].write(out);
        }
        out += ']';
        break;
    case OBJECT:
        out += '{';
        for (size_t i = 0; i < members.size(); i++) {
            if (i) out += ',';
            json_quote(members[i].first, out);
            out += ':';
            members[i].second.write(out);
        }
        out += '}';
        break;
    }
}

std::string JSON_VALUE::write() const {
    std::string out;
    write(out);
    return out;
}

const JSON_VALUE* JSON_VALUE::find(const std::string& name) const {
    if (type != OBJECT) return nullptr;
    for (const auto& m : members) {
        if (m.first == name) return &m.second;
    }
    return nullptr;
}

// Does not look for an existing member of that name, so adding a name twice stores both and find
// keeps returning the first. The returned reference holds only until `members` changes again,
// since growth may move the elements.
JSON_VALUE& JSON_VALUE::add(const std::string& name, const JSON_VALUE& value) {
    if (type != OBJECT) {
        clear();
        type = OBJECT;
    }
    members.emplace_back(name, value);
    return members.back().second;
}

JSON_VALUE& JSON_VALUE::push(const JSON_VALUE& value) {
    if (type != ARRAY) {
        clear();
        type = ARRAY;
    }
    items.push_back(value);
    return items.back();
}

bool JSON_VALUE::get_int(int64_t& n) const {
    // Goes by the spelling, not the value: 1e3 and 1.0 are refused although they are whole
    // numbers.
    if (type != NUMBER || text.find_first_of(".eE") != std::string::npos) return false;
    // strtoll sets errno on overflow but never resets it, so an old ERANGE would make a good
    // number fail. 9223372036854775808 is one too large and is refused here.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end == text.c_str() || *end) return false;
    n = v;
    return true;
}

// Rounds to the nearest double, so integers above 2^53 may change: 9007199254740993 gives
// 9007199254740992. Use get_int where each digit counts.
bool JSON_VALUE::get_double(double& d) const {
    if (type != NUMBER) return false;
    d = strtod(text.c_str(), nullptr);
    return true;
}

std::string JSON_VALUE::string_member(const std::string& name, const std::string& fallback) const {
    const JSON_VALUE* v = find(name);
    // Only the first member of that name counts: if it is not a string the fallback is returned,
    // even when a later duplicate is one.
    return v && v->is_string() ? v->text : fallback;
}
