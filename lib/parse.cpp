/*
 * Reads XML from an MIOFILE byte by byte as a flat run of tags, texts and CDATA sections, and
 * converts element contents to C++ values. get_tag puts the next item in item_text, and the caller
 * offers it to the typed readers by name. The reader that matches consumes the content and the end
 * tag; what none accepted goes to skip_unexpected, which passes over the rest of the element. The
 * field `rejected` links them: it tells whether a failed reader already consumed the end tag, and
 * it keeps other readers off that item. Free functions escape and unescape text.
 */
#include "lib/parse.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/str_util.h"
#include "lib/util.h"

namespace {

// Longest item get_tag hands out; longer names and texts are cut to it.
const size_t TAG_CUT = 246;
// Room for the end tags the typed readers read.
const int VALUE_BUF = 256;
// Room for a number's text: any finite double printed with "%f" fits.
const int NUMBER_BUF = 512;
// Room of parse_string's temporary buffer.
const int STRING_BUF = 262144;
// Room of copy_element's content buffer.
const int ELEMENT_BUF = 1024;

// Independent of the locale, and usable on EOF, which is not a blank.
bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// True if `tag` is the end tag of `name`.
bool is_end_tag(const char* tag, const char* name) {
    return tag[0] == '/' && strcmp(tag + 1, name) == 0;
}

// The control characters that xml_escape drops: a text read must not hold
// what no writer can write, or it would not read back as it was.
bool is_dropped_control(unsigned char c) {
    return c < 32 && c != 9 && c != 10 && c != 13;
}

// Works in place: the write position never passes the read position.
void drop_controls(char* text) {
    char* w = text;
    for (const char* r = text; *r; r++) {
        if (!is_dropped_control(static_cast<unsigned char>(*r))) *w++ = *r;
    }
    *w = 0;
}

// Continuation bytes have the top bits 10, as 0xA9 does in the pair C3 A9.
bool is_utf8_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where to cut `text` so that at most `n` bytes stay and no UTF-8 sequence
// is split. Bytes that are not UTF-8 are cut anywhere.
size_t utf8_cut(const std::string& text, size_t n) {
    // A cut is already clean if the first byte dropped starts a character. An n beyond the text
    // comes back unchanged, so callers limit it to the text's size first.
    if (n >= text.size() || !is_utf8_continuation(text[n])) return n;
    size_t lead = n;
    while (lead > 0 && n - lead < 3 && is_utf8_continuation(text[lead])) lead--;
    unsigned char c = static_cast<unsigned char>(text[lead]);
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // The sequence is kept only if it ends by n. For the bytes 61 C3 A9 and n = 2, lead steps back
    // to 1, the length there is 2, and 1 + 2 > 2 gives a cut at 1.
    return lead + length > n ? lead : n;
}

}  // namespace

// Chooses the base by prefix instead of passing 0 to strtol, which would read a leading zero as
// octal: "010" is 10 here, and "0x10" is 16.
int integer_base(const char* text) {
    while (is_space(static_cast<unsigned char>(*text))) text++;
    if (*text == '+' || *text == '-') text++;
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
}

// Cleans before cutting, so that dropped characters and leading blanks take no room, and trims the
// end again because the cut may fall after a blank. With size 4, "  ab cd" becomes "ab cd", is cut
// to "ab " and ends as "ab". Zero bytes inside the text are dropped with the other controls.
void copy_text_cut(const std::string& text, char* out, int size) {
    if (!out || size < 1) return;
    std::string t;
    for (char c : text) {
        if (!is_dropped_control(static_cast<unsigned char>(c))) t += c;
    }
    size_t begin = 0;
    while (begin < t.size() && is_space(static_cast<unsigned char>(t[begin]))) begin++;
    t.erase(0, begin);
    size_t n = utf8_cut(t, std::min(t.size(), static_cast<size_t>(size) - 1));
    while (n > 0 && is_space(static_cast<unsigned char>(t[n - 1]))) n--;
    memcpy(out, t.data(), n);
    out[n] = 0;
}

XML_PARSER::XML_PARSER(MIOFILE* mf) : item_is_tag(false), stream(mf), rejected(READ_OK), cdata_cut(false) {
    item_text[0] = 0;
}

// After a reader has failed, part of the element is gone from the stream. Refusing the item from
// then on keeps a later reader of the same name from taking the remains for a value.
bool XML_PARSER::takes(const char* name) const {
    return rejected == READ_OK && strcmp(item_text, name) == 0;
}

// Returns false in either case, so that readers can end with it. The flag tells skip_unexpected
// whether the element's end tag is still ahead in the stream.
bool XML_PARSER::reject(bool end_tag_read) {
    rejected = end_tag_read ? REJECTED_CLOSED : REJECTED_OPEN;
    return false;
}

// The '<' is pushed back, so the next get_aux call sees a complete tag.
void XML_PARSER::skip_to_tag() {
    int c;
    do {
        c = stream->_getc();
    } while (c != EOF && c != '<');
    if (c == '<') stream->_ungetc(c);
}

// Runs after "!--" has been consumed. The history starts empty, so those opening dashes do not
// count towards the closing "-->".
int XML_PARSER::scan_comment() {
    // Only the last two characters are kept, whatever the comment's length.
    int before_last = 0;
    int last = 0;
    for (;;) {
        int c = stream->_getc();
        if (c == EOF) return XML_SCAN_EOF;
        if (c == '>' && last == '-' && before_last == '-') return XML_SCAN_COMMENT;
        before_last = last;
        last = c;
    }
}

// Stores what fits but reads on to the end of the section, so the stream stands behind "]]>" even
// when the content is cut.
int XML_PARSER::scan_cdata(char* buf, int size) {
    int room = size > 0 ? size - 1 : 0;
    int n = 0;
    long total = 0;
    // The last two characters read, stored or not: the section ends at
    // "]]>" whatever its length.
    int before_last = 0;
    int last = 0;
    for (;;) {
        int c = stream->_getc();
        if (c == EOF) {
            if (size > 0) buf[n] = 0;
            return XML_SCAN_EOF;
        }
        if (c == '>' && last == ']' && before_last == ']') {
            // total counts the two closing brackets, which may also have been stored. For "ab]]>"
            // total is 4, so the content is 2 and n is pulled back from 4 to 2.
            long content = total - 2;
            if (content < n) n = static_cast<int>(content);
            if (size > 0) buf[n] = 0;
            return content > room ? XML_SCAN_OVERFLOW : XML_SCAN_CDATA;
        }
        before_last = last;
        last = c;
        total++;
        if (n < room) buf[n++] = static_cast<char>(c);
    }
}

// Runs after '<' has been consumed and collects the name in buf and the attributes in attr_buf.
// Attributes too long for attr_buf are cut silently, while a name too long for buf ends the scan
// with the rest of the tag unread. A null attr_buf discards the attributes.
int XML_PARSER::scan_tag(char* buf, int size, char* attr_buf, int attr_buf_size) {
    int attr_room = attr_buf && attr_buf_size > 0 ? attr_buf_size - 1 : 0;
    int n = 0;
    int na = 0;
    int count = 0;
    bool in_attr = false;
    int quote = 0;  // the quote character of the attribute value being read
    auto finish = [&]() {
        buf[n] = 0;
        if (attr_buf && attr_buf_size > 0) attr_buf[na] = 0;
    };
    cdata_cut = false;
    for (;;) {
        int c = stream->_getc();
        if (c == EOF) {
            finish();
            return XML_SCAN_EOF;
        }
        count++;
        if (quote) {
            // Inside a quoted value '>' and '/' are the value's own; a '<',
            // which no value holds, ends a value left open by mistake.
            if (c == quote || c == '<') quote = 0;
            if (na < attr_room) attr_buf[na++] = static_cast<char>(c);
            continue;
        }
        if (c == '>') {
            finish();
            strip_whitespace(buf);
            return XML_SCAN_TAG;
        }
        if (is_space(c) && !in_attr) {
            in_attr = true;  // the first whitespace starts the attributes and is not kept
        } else if (c == '/' || !in_attr) {
            if (n >= size - 1) {
                finish();
                return XML_SCAN_OVERFLOW;
            }
            buf[n++] = static_cast<char>(c);
        } else {
            if (c == '"' || c == '\'') quote = c;
            if (na < attr_room) attr_buf[na++] = static_cast<char>(c);
        }
        // Comparing both counters ensures that the marker stands directly after '<', with no blank
        // in between.
        if (count == 3 && n == 3 && memcmp(buf, "!--", 3) == 0) {
            buf[0] = 0;
            return scan_comment() == XML_SCAN_COMMENT ? XML_SCAN_COMMENT : XML_SCAN_EOF;
        }
        if (count == 8 && n == 8 && memcmp(buf, "![CDATA[", 8) == 0) {
            int r = scan_cdata(buf, size - 8);
            if (r == XML_SCAN_OVERFLOW) {
                // Tells get_tag that this overflow left the stream behind the section, unlike a
                // tag name that was too long.
                cdata_cut = true;
                return r;
            }
            if (r != XML_SCAN_CDATA) return XML_SCAN_EOF;
            strip_whitespace(buf);
            return XML_SCAN_CDATA;
        }
    }
}

// Returns one item and passes over comments and the blanks before it. Text must be followed by '<'
// to count: text that runs into the end of input gives XML_SCAN_EOF. Exactly size - 1 characters
// fit.
int XML_PARSER::get_aux(char* buf, int size, char* attr_buf, int attr_buf_size) {
    if (!buf || size < 1) return XML_SCAN_OVERFLOW;
    if (attr_buf && attr_buf_size > 0) attr_buf[0] = 0;
    for (;;) {
        buf[0] = 0;
        int c;
        do {
            c = stream->_getc();
        } while (c != EOF && is_space(c));
        if (c == EOF) return XML_SCAN_EOF;
        if (c != '<') {
            int n = 0;
            for (;;) {
                if (n >= size - 1) {
                    buf[n] = 0;
                    return XML_SCAN_OVERFLOW;
                }
                buf[n++] = static_cast<char>(c);
                c = stream->_getc();
                if (c == EOF) {
                    buf[n] = 0;
                    return XML_SCAN_EOF;
                }
                if (c == '<') {
                    // The '<' belongs to the next item, so it goes back for the following call.
                    stream->_ungetc(c);
                    buf[n] = 0;
                    strip_whitespace(buf);
                    return XML_SCAN_TEXT;
                }
            }
        }
        int r = scan_tag(buf, size, attr_buf, attr_buf_size);
        if (r != XML_SCAN_COMMENT) return r;
    }
}

// Returns true when reading is over, so callers loop while it is false. Apart from the end of
// input, a plain text or a name too long for item_text also ends the loop.
bool XML_PARSER::get_tag(char* attr_buf, int attr_buf_size) {
    rejected = READ_OK;
    int r = get_aux(item_text, sizeof(item_text), attr_buf, attr_buf_size);
    bool done = true;
    if (r == XML_SCAN_TAG) {
        item_is_tag = true;
        done = false;
    } else if (r == XML_SCAN_TEXT || r == XML_SCAN_CDATA || (r == XML_SCAN_OVERFLOW && cdata_cut)) {
        // A CDATA section too long for the item was read whole: handed out
        // cut, like a long name, it is passed over like any other text.
        if (r == XML_SCAN_OVERFLOW) strip_whitespace(item_text);
        item_is_tag = false;
        done = false;
    }
    if (strlen(item_text) > TAG_CUT) item_text[TAG_CUT] = 0;
    return done;
}

// Finds the root element, passing over one XML prolog and any text or CDATA before it. The first
// other tag decides the result, whether or not it is the one wanted, and stays in item_text.
bool XML_PARSER::parse_start(const char* name) {
    rejected = READ_OK;
    char buf[VALUE_BUF];
    bool prolog_seen = false;
    for (;;) {
        // A byte-order mark or stray text before the root is not worth
        // losing the whole document over.
        skip_to_tag();
        int r = get_aux(buf, sizeof(buf), nullptr, 0);
        if (r == XML_SCAN_TEXT || r == XML_SCAN_CDATA) continue;  // after a comment
        if (r != XML_SCAN_TAG) return false;
        item_is_tag = true;
        if (!prolog_seen && strstr(buf, "?xml")) {
            prolog_seen = true;
            continue;
        }
        strcpy(item_text, buf);
        return strcmp(buf, name) == 0;
    }
}

// get_tag leaves the slash of <name/> at the end of the item, so "a/" matches the name "a".
bool XML_PARSER::is_empty_element(const char* name) const {
    size_t len = strlen(item_text);
    return rejected == READ_OK && len > 0 && item_text[len - 1] == '/' && strlen(name) == len - 1 &&
           strncmp(item_text, name, len - 1) == 0;
}

// Consumes one item whatever it is; when that is not the end tag, the item is lost to the caller,
// which then rejects the element.
bool XML_PARSER::scan_end_tag(const char* name) {
    char buf[VALUE_BUF];
    int r = get_aux(buf, sizeof(buf), nullptr, 0);
    if (r == XML_SCAN_TAG) {
        item_is_tag = true;
        return is_end_tag(buf, name);
    }
    if (r == XML_SCAN_TEXT || r == XML_SCAN_CDATA) item_is_tag = false;
    return false;
}

// Reads content and end tag into buf, which is overwritten even on failure, so the callers pass a
// scratch buffer. An end tag right after the start tag gives an empty text.
bool XML_PARSER::parse_str_aux(const char* name, char* buf, int size) {
    int r = get_aux(buf, size, nullptr, 0);
    if (r == XML_SCAN_TAG) {
        if (!is_end_tag(buf, name)) return reject(false);
        buf[0] = 0;
        return true;
    }
    if (r != XML_SCAN_TEXT && r != XML_SCAN_CDATA) return reject(false);
    if (!scan_end_tag(name)) return reject(false);
    // CDATA is literal, so only plain text is unescaped. This comes before the cleaning steps
    // because an entity can decode to a control character or a blank: "&#1;" is dropped and
    // "&#32;" at an end is stripped.
    if (r == XML_SCAN_TEXT) xml_unescape(buf);
    drop_controls(buf);
    strip_whitespace(buf);
    return true;
}

// Reads into a scratch buffer and copies only a complete value that fits, terminator included.
// With size 256, 255 decoded characters pass and 256 are refused.
bool XML_PARSER::parse_str(const char* name, char* buf, int size) {
    if (!buf || size < 1) return false;
    if (is_empty_element(name)) {
        buf[0] = 0;
        return true;
    }
    if (!takes(name)) return false;
    // The limit is on the decoded text, so the scratch buffer holds the
    // escaped form of any text that fits (an entity is at most six bytes
    // for one); a failed read leaves buf alone.
    size_t room = std::min(6 * static_cast<size_t>(size) + 16, std::max(static_cast<size_t>(size),
                                                                        static_cast<size_t>(STRING_BUF)));
    char local[sizeof(item_text)];
    std::unique_ptr<char[]> heap;
    char* scratch = local;
    if (room > sizeof(local)) {
        heap.reset(new (std::nothrow) char[room]);
        if (!heap) return false;
        scratch = heap.get();
    } else {
        room = sizeof(local);
    }
    if (!parse_str_aux(name, scratch, static_cast<int>(room))) return false;
    size_t len = strlen(scratch);
    if (len >= static_cast<size_t>(size)) {
        // The end tag has been read by now, so skip_unexpected must report the value without
        // searching for another end tag.
        rejected = REJECTED_TOO_LONG;
        return false;
    }
    memcpy(buf, scratch, len + 1);
    return true;
}

// The limit of STRING_BUF applies to the text as it stands in the input, before entities are
// decoded; a longer one is rejected and leaves value alone.
bool XML_PARSER::parse_string(const char* name, std::string& value) {
    if (is_empty_element(name)) {
        value.clear();
        return true;
    }
    if (!takes(name)) return false;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[STRING_BUF]);
    if (!buf) return false;
    if (!parse_str_aux(name, buf.get(), STRING_BUF)) return false;
    value = buf.get();
    return true;
}

bool XML_PARSER::parse_str_cut(const char* name, char* buf, int size) {
    if (!buf || size < 1) return false;
    std::string value;
    if (!parse_string(name, value)) return false;
    copy_text_cut(value, buf, size);
    return true;
}

// A list that is too long is shortened at a blank, so no word is cut in half, and the call still
// succeeds. If not even the first word fits, the result is empty.
bool XML_PARSER::parse_word_list(const char* name, char* buf, int size) {
    if (!buf || size < 1) return false;
    std::string value;
    if (!parse_string(name, value)) return false;
    if (value.size() < static_cast<size_t>(size)) {
        memcpy(buf, value.c_str(), value.size() + 1);
        return true;
    }
    // The blank at index `size - 1` may end the last word that fits.
    size_t cut = value.find_last_of(" \t\n\r", static_cast<size_t>(size) - 1);
    size_t n = cut == std::string::npos ? 0 : cut;
    while (n > 0 && is_space(static_cast<unsigned char>(value[n - 1]))) n--;
    memcpy(buf, value.data(), n);
    buf[n] = 0;
    fprintf(stderr, "%s: '<%s>' holds %zu characters, more than %d: kept the words in its first %zu\n",
            time_to_string(dtime()), name, value.size(), size - 1, n);
    return true;
}

// Shared by the numeric readers; convert follows the strtol pattern and reports a range error
// through errno. value is assigned only once the end tag has been read, so a rejected element
// leaves it unchanged. <name></name> reads as 0, but <name/> is not taken, since its item carries
// the slash.
template <typename T, typename CONVERT>
bool XML_PARSER::parse_number(const char* name, T& value, CONVERT convert) {
    if (!takes(name)) return false;
    char buf[NUMBER_BUF];
    int r = get_aux(buf, sizeof(buf), nullptr, 0);
    if (r == XML_SCAN_TAG) {
        item_is_tag = true;
        if (!is_end_tag(buf, name)) return reject(false);
        value = 0;
        return true;
    }
    if (r != XML_SCAN_TEXT && r != XML_SCAN_CDATA) return reject(false);
    item_is_tag = false;
    // The conversion functions set errno on failure but do not clear it on success, so an older
    // error would otherwise reject a good number.
    errno = 0;
    char* end = buf;
    T number = convert(buf, &end);
    // Refuses a range error, a text without digits and trailing characters, as in "12abc".
    if (errno != 0 || end == buf || *end != 0) return reject(false);
    if (!scan_end_tag(name)) return reject(false);
    value = number;
    return true;
}

bool XML_PARSER::parse_int(const char* name, int& value) {
    return parse_number(name, value, [](const char* s, char** end) {
        long v = strtol(s, end, integer_base(s));
        // long is wider than int here: out of int's range counts as out of range.
        if (v < INT_MIN || v > INT_MAX) errno = ERANGE;
        return static_cast<int>(v);
    });
}

bool XML_PARSER::parse_long(const char* name, long& value) {
    return parse_number(name, value,
                        [](const char* s, char** end) { return strtol(s, end, integer_base(s)); });
}

bool XML_PARSER::parse_ulong(const char* name, unsigned long& value) {
    return parse_number(name, value,
                        [](const char* s, char** end) { return strtoul(s, end, integer_base(s)); });
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& value) {
    return parse_number(name, value,
                        [](const char* s, char** end) { return strtoull(s, end, integer_base(s)); });
}

bool XML_PARSER::parse_double(const char* name, double& value) {
    return parse_number(name, value, [](const char* s, char** end) {
        double v = strtod(s, end);
        // "nan" and "inf" are no value any reader can use.
        if (!std::isfinite(v)) errno = ERANGE;
        return v;
    });
}

// <name/> means true, and any non-zero integer does too. Words such as "true" are rejected because
// strtol finds no digits in them.
bool XML_PARSER::parse_bool(const char* name, bool& value) {
    if (is_empty_element(name)) {
        value = true;
        return true;
    }
    if (!takes(name)) return false;
    char buf[NUMBER_BUF];
    int r = get_aux(buf, sizeof(buf), nullptr, 0);
    if (r == XML_SCAN_TAG) {
        item_is_tag = true;  // <name></name> is not a boolean
        // For <name></name> the end tag is already consumed, and searching for it again would
        // swallow the elements that follow.
        return reject(is_end_tag(buf, name));
    }
    if (r != XML_SCAN_TEXT && r != XML_SCAN_CDATA) return reject(false);
    item_is_tag = false;
    char* end = buf;
    long number = strtol(buf, &end, integer_base(buf));  // out of range still counts as non-zero
    if (end == buf || *end != 0) return reject(false);
    if (!scan_end_tag(name)) return reject(false);
    value = number != 0;
    return true;
}

// Leaves the stream behind the element that no reader took. An unknown tag is logged only if
// verbose, a refused value in either case. The state is cleared first, so the refusal does not
// outlast this call.
void XML_PARSER::skip_unexpected(const char* tag, bool verbose, const char* where) {
    int state = rejected;
    rejected = READ_OK;
    if (state == REJECTED_TOO_LONG) {
        fprintf(stderr, "%s: Value of '<%s>' in %s too long; skipping\n", time_to_string(dtime()), tag, where);
    } else if (verbose || state != READ_OK) {
        fprintf(stderr, "%s: Unrecognized XML tag '<%s>' in %s; skipping\n",
                time_to_string(dtime()), tag, where);
    }
    // Nothing is left to skip if the end tag was already read, or if the tag is an end tag, an
    // empty element, a prolog or a declaration, none of which has content.
    if (state == REJECTED_CLOSED || state == REJECTED_TOO_LONG || strchr(tag, '/') || tag[0] == '?' || tag[0] == '!') return;
    // The elements entered and not yet closed, innermost last; a list rather
    // than recursion, so deep nesting cannot exhaust the stack.
    std::vector<std::string> open{tag};
    char buf[VALUE_BUF];
    while (!open.empty()) {
        int c = stream->_getc();
        if (c == EOF) return;
        if (c != '<') continue;
        int r = scan_tag(buf, sizeof(buf), nullptr, 0);
        if (r == XML_SCAN_EOF) return;
        if (r != XML_SCAN_TAG) continue;  // a comment, a CDATA section or a name too long
        if (buf[0] == '/') {
            // An end tag closes its element and any left open inside it.
            for (size_t i = open.size(); i-- > 0;) {
                if (open[i] == buf + 1) {
                    open.resize(i);
                    break;
                }
            }
        } else if (!strchr(buf, '/')) {
            open.emplace_back(buf);
        }
    }
}

// Copies the current element as raw text, entities undecoded, with its start tag rebuilt from
// item_text and therefore without attributes. The content ends at the first exact "</name>". On
// failure out may already hold the start tag.
int XML_PARSER::copy_element(std::string& out) {
    size_t len = strlen(item_text);
    if (len > 0 && item_text[len - 1] == '/') {
        out = std::string("<") + item_text + ">";
        return 0;
    }
    if (strchr(item_text, '/')) return ERR_XML_SYNTAX;
    const std::string end_tag = std::string("</") + item_text + ">";
    out = std::string("<") + item_text + ">";
    char buf[ELEMENT_BUF];
    size_t n = 0;
    // The limit covers content and end tag together: at most 1023 bytes, so for <a> the content
    // may have 1019.
    while (n < sizeof(buf) - 1) {
        int c = stream->_getc();
        if (c == EOF) return ERR_XML_SYNTAX;
        buf[n++] = static_cast<char>(c);
        // Compares the tail of what was read after each byte, then cuts the end tag off so that
        // only the content is stripped.
        if (n >= end_tag.size() && memcmp(buf + n - end_tag.size(), end_tag.data(), end_tag.size()) == 0) {
            buf[n - end_tag.size()] = 0;
            strip_whitespace(buf);
            out += buf;
            out += end_tag;
            return 0;
        }
    }
    return ERR_XML_SYNTAX;
}

// Bytes from 128 up are written one by one as numeric entities, so the UTF-8 pair C3 A9 becomes
// "&#195;&#169;", and xml_unescape restores the same bytes. Output that does not fit is cut
// between characters, never inside an entity. A null input gives an empty text.
void xml_escape(const char* in, char* out, int size) {
    if (!out || size < 1) return;
    int n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); p && *p; p++) {
        char rep[8];
        int k;
        unsigned char c = *p;
        if (c == '&') {
            k = snprintf(rep, sizeof(rep), "&amp;");
        } else if (c == '<') {
            k = snprintf(rep, sizeof(rep), "&lt;");
        } else if (c == 9 || c == 10 || c == 13 || c >= 128) {
            k = snprintf(rep, sizeof(rep), "&#%d;", c);
        } else if (c < 32) {
            k = 0;
        } else {
            rep[0] = static_cast<char>(c);
            k = 1;
        }
        // Only matters for tiny buffers: otherwise the stop below comes first.
        if (n + k > size - 1) break;
        memcpy(out + n, rep, static_cast<size_t>(k));
        n += k;
        // The longest replacement, such as "&#255;", has 6 characters. Going on only while n is at
        // most size - 8 leaves room for one more and the terminator. With size 16 a plain text
        // stops after 9 characters.
        if (n > size - 8) break;
    }
    out[n] = 0;
}

// Decodes in place, which works because no replacement is longer than its entity. Decoded
// characters are not looked at again, so "&amp;lt;" becomes "&lt;" and not "<". Unknown entities,
// hexadecimal ones included, stay as they are.
void xml_unescape(char* text) {
    static const struct {
        const char* name;
        char c;
    } entities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    const char* r = text;
    char* w = text;
    while (*r) {
        if (*r != '&') {
            *w++ = *r++;
            continue;
        }
        bool done = false;
        for (const auto& e : entities) {
            size_t len = strlen(e.name);
            if (strncmp(r, e.name, len) == 0) {
                *w++ = e.c;
                r += len;
                done = true;
                break;
            }
        }
        if (done) continue;
        if (r[1] == '#' && is_digit(r[2])) {
            unsigned value = 0;
            // Reducing at each digit keeps value from overflowing on a long run of digits and
            // gives the same low byte as reducing at the end.
            for (r += 2; is_digit(*r); r++) value = (value * 10 + static_cast<unsigned>(*r - '0')) % 256;
            // The semicolon is optional: "&#65 " also decodes to "A ".
            if (*r == ';') r++;
            *w++ = static_cast<char>(value);
            continue;
        }
        *w++ = *r++;
    }
    *w = 0;
}

// Decodes in a writable, zero-terminated copy, since the function above works on a char array. The
// result ends at the first zero byte.
void xml_unescape(std::string& text) {
    std::vector<char> buf(text.size() + 17);
    memcpy(buf.data(), text.c_str(), text.size() + 1);
    xml_unescape(buf.data());
    text = buf.data();
}
