/*
 * Handles XML by plain substring search. The in-memory functions locate a marker with strstr, then
 * copy out or rewrite in place what lies next to it; those that copy or skip an element from a
 * stream expect its start tag to be read already and consume input until the end marker turns up.
 * Values taken from a text are cut to the buffer by copy_cut, while replacements that may change a
 * text's length go through splice, which refuses rather than cuts. Nothing is remembered between
 * calls, so a caller walking through a text or stream holds the position itself.
 */
#include "lib/parse_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/error_numbers.h"
#include "lib/parse.h"
#include "lib/str_util.h"

namespace {

// Line buffer of the line-by-line copies.
const int LINE_BUF = 256;
// Room of the string form of parse_str.
const int VALUE_BUF = 1024;
// The tail that the in-place replacements carry must stay below this.
const size_t TAIL_LIMIT = 4096;

// Copies at most `size - 1` bytes of [from, from + n) and terminates.
void copy_cut(char* out, int size, const char* from, size_t n) {
    // Needs size >= 1, which callers check first: with 0 the subtraction would wrap to the largest
    // size_t and nothing would be cut. With size 4 and n 5, three bytes and the terminator are
    // written.
    if (n > static_cast<size_t>(size) - 1) n = static_cast<size_t>(size) - 1;
    memcpy(out, from, n);
    out[n] = 0;
}

bool ends_with(const std::string& text, const char* suffix, size_t len) {
    // The length test comes first because the subtraction would wrap for a text shorter than the
    // suffix.
    return text.size() >= len && text.compare(text.size() - len, len, suffix) == 0;
}

// Replaces [at, at + old_len) of `text` with `rep`, if the result fits in
// `size` bytes and the tail stays within the limit.
bool splice(char* text, int size, char* at, size_t old_len, const char* rep) {
    size_t tail = strlen(at + old_len);
    size_t rep_len = strlen(rep);
    size_t head = static_cast<size_t>(at - text);
    // The 1 is for the terminator: head 3, replacement 4 and tail 4 need a buffer of 12 bytes.
    // Refusing before anything moves keeps the text unchanged on failure.
    if (tail >= TAIL_LIMIT || size < 1 || head + rep_len + tail + 1 > static_cast<size_t>(size)) return false;
    // The tail moves first, since a longer replacement would overwrite its beginning. The two
    // ranges can overlap, hence memmove, and tail + 1 takes the terminator along.
    memmove(at + rep_len, at + old_len, tail + 1);
    memcpy(at, rep, rep_len);
    return true;
}

}  // namespace

bool parse_str(const char* text, const char* tag, char* out, int size) {
    if (!out || size < 1) return false;
    const char* p = strstr(text, tag);
    if (!p) return false;
    const char* gt = strchr(p, '>');
    if (!gt) return false;
    const char* start = gt + 1;
    const char* lt = strchr(start, '<');
    if (!lt) return false;
    // The cut applies to the raw text, before trimming and decoding, so entities count at their
    // written length. Trimming precedes decoding, so a blank written as an entity is kept: "
    // a&amp;b " becomes "a&b".
    copy_cut(out, size, start, static_cast<size_t>(lt - start));
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

bool parse_str(const char* text, const char* tag, std::string& out) {
    char buf[VALUE_BUF];
    if (!parse_str(text, tag, buf, sizeof(buf))) return false;
    out = buf;
    return true;
}

bool parse_bool(const char* text, const char* name, bool& value) {
    if (!strstr(text, name)) return false;
    const std::string n = name;
    // An empty-element form anywhere in the text wins over a <name>N form, even one that stands
    // earlier.
    if (strstr(text, ("<" + n + "/>").c_str()) || strstr(text, ("<" + n + " />").c_str())) {
        value = true;
        return true;
    }
    const std::string start_tag = "<" + n + ">";
    const char* p = strstr(text, start_tag.c_str());
    if (!p) return false;
    p += start_tag.size();
    char* end = nullptr;
    // strtol leaves errno alone on success, so an old ERANGE would otherwise be taken for an
    // overflow here.
    errno = 0;
    long number = strtol(p, &end, integer_base(p));
    // end == p means no digits were found, as in "<x></x>"; value is then left as it was.
    if (end == p || errno == ERANGE) return false;
    value = number != 0;
    return true;
}

void parse_attr(const char* text, const char* name, char* out, int size) {
    if (!out || size < 1) return;
    // Emptied before the search, so that each early return below leaves a valid empty string.
    out[0] = 0;
    const char* p = strstr(text, name);
    if (!p) return;
    const char* open = strchr(p, '"');
    if (!open) return;
    const char* close = strchr(open + 1, '"');
    if (!close) return;
    copy_cut(out, size, open + 1, static_cast<size_t>(close - open - 1));
}

int strcatdup(char*& target, const char* more) {
    size_t old_len = target ? strlen(target) : 0;
    size_t more_len = strlen(more);
    // realloc of a null target acts as malloc. The block may move, so target must come from the
    // malloc family and more must not point into it.
    char* grown = static_cast<char*>(realloc(target, old_len + more_len + 1));
    if (!grown) {
        // A failed realloc leaves the old block allocated, so it is freed here before the pointer
        // is dropped.
        free(target);
        target = nullptr;
        return ERR_MALLOC;
    }
    memcpy(grown + old_len, more, more_len + 1);
    target = grown;
    return 0;
}

int dup_element(FILE* f, const char* name, char** out) {
    const std::string end_tag = std::string("</") + name + ">";
    std::string text = std::string("<") + name + ">\n";
    // Content begins here, after the start tag and its newline. The end tag is looked for only in
    // what was read from f.
    const size_t start = text.size();
    try {
        // Character by character: the end tag is found wherever lines break,
        // and what follows it stays in the stream for the caller.
        int c;
        while ((c = fgetc(f)) != EOF && c != 0) {
            text += static_cast<char>(c);
            if (text.size() - start < end_tag.size() || !ends_with(text, end_tag.c_str(), end_tag.size())) {
                continue;
            }
            text.resize(text.size() - end_tag.size());
            // What stands before the end tag on its line is content too,
            // kept as a line of its own; blanks there are indentation.
            size_t line = text.find_last_of('\n');
            // When the content has no newline yet, the search finds the one after the start tag,
            // at start - 1, and the line begins at start.
            line = line == std::string::npos || line < start ? start : line + 1;
            // For name "x", content "\n  a\n  </x>" loses the blanks before the end tag, while
            // "a</x>" keeps "a" and gains a newline, so the end tag stands on its own line in both
            // cases.
            if (text.find_first_not_of(" \t\r", line) == std::string::npos) {
                text.resize(line);
            } else {
                text += '\n';
            }
            text += end_tag + "\n";
            char* copy = strdup(text.c_str());
            if (!copy) return ERR_MALLOC;
            *out = copy;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        return ERR_MALLOC;
    }
    return ERR_XML_SYNTAX;
}

int copy_element_contents(MIOFILE& in, const char* end_tag, char* out, int size) {
    if (!out || size < 1) return ERR_XML_SYNTAX;
    out[0] = 0;
    size_t used = 0;
    char line[LINE_BUF];
    while (in.fgets(line, sizeof(line))) {
        // The line with the end tag is consumed whole, and nothing on it is copied.
        if (strstr(line, end_tag)) return 0;
        size_t len = strlen(line);
        size_t room = static_cast<size_t>(size) - 1;
        // On this return out still holds the lines copied so far, terminated, and the rest of the
        // element is left unread in the stream.
        if (len >= room || used + len > room) return ERR_XML_SYNTAX;
        memcpy(out + used, line, len + 1);
        used += len;
    }
    return ERR_XML_SYNTAX;
}

int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& out) {
    out.clear();
    char line[LINE_BUF];
    while (in.fgets(line, sizeof(line))) {
        if (strstr(line, end_tag)) return 0;
        out += line;
    }
    fprintf(stderr, "copy_element_contents(): no end tag\n");
    return ERR_XML_SYNTAX;
}

int copy_element_contents(FILE* in, const char* end_tag, char* out, int size) {
    if (!out || size < 1) return ERR_XML_SYNTAX;
    out[0] = 0;
    size_t used = 0;
    bool skipped = false;
    char line[LINE_BUF];
    while (fgets(line, sizeof(line), in)) {
        if (strstr(line, end_tag)) return skipped ? ERR_XML_SYNTAX : 0;
        size_t len = strlen(line);
        if (used + len > static_cast<size_t>(size) - 1) {
            // Reading goes on to the end tag although the result is already a failure, so the
            // stream ends up behind the element. Later lines that are short enough are still
            // copied.
            skipped = true;
            continue;
        }
        memcpy(out + used, line, len + 1);
        used += len;
    }
    return ERR_XML_SYNTAX;
}

int copy_element_contents(FILE* in, const char* end_tag, std::string& out) {
    out.clear();
    size_t tag_len = strlen(end_tag);
    int c;
    while ((c = fgetc(in)) != EOF) {
        out += static_cast<char>(c);
        // Testing the tail after each character finds the end tag wherever lines break and leaves
        // what follows it in the stream.
        if (ends_with(out, end_tag, tag_len)) {
            out.resize(out.size() - tag_len);
            return 0;
        }
    }
    return ERR_XML_SYNTAX;
}

int dup_element_contents(FILE* in, const char* end_tag, char** out) {
    std::string text;
    char line[LINE_BUF];
    try {
        while (fgets(line, sizeof(line), in)) {
            if (strstr(line, end_tag)) {
                char* copy = static_cast<char*>(malloc(text.size() + 1));
                if (!copy) return ERR_XML_SYNTAX;
                memcpy(copy, text.c_str(), text.size() + 1);
                *out = copy;
                return 0;
            }
            text += line;
        }
    } catch (const std::bad_alloc&) {
        return ERR_XML_SYNTAX;
    }
    return ERR_XML_SYNTAX;
}

int copy_stream(FILE* in, FILE* out) {
    char buf[1024];
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), in);
        if (n && fwrite(buf, 1, n, out) != n) return ERR_FWRITE;
        // A short block ends the copy. An input of 2048 bytes takes two full blocks and then an
        // empty read, for which fwrite is not called.
        if (n < sizeof(buf)) return 0;
    }
}

int skip_unrecognized(char* line, MIOFILE& in) {
    char* open = strchr(line, '<');
    if (!open) return ERR_XML_SYNTAX;
    // A second '<' on the line is taken as the element's own end tag, so no further input is read.
    if (strchr(open + 1, '<')) return 0;
    char* close = strchr(open + 1, '>');
    if (!close) return ERR_XML_SYNTAX;
    // close lies at least one character after open, so close[-1] stays within the line even for
    // "<>".
    if (close[-1] == '/') return 0;
    const std::string end_tag = "</" + std::string(open + 1, close) + ">";
    char buf[LINE_BUF];
    while (in.fgets(buf, sizeof(buf))) {
        if (strstr(buf, end_tag.c_str())) return 0;
    }
    return ERR_XML_SYNTAX;
}

int replace_element_contents(char* text, int size, const char* start, const char* end,
                             const char* replacement) {
    char* p = strstr(text, start);
    if (!p) return ERR_XML_SYNTAX;
    p += strlen(start);
    // The search starts behind the start marker, so an earlier end marker is not matched. Both
    // markers stay in the text: only what lies from p to q is replaced.
    char* q = strstr(p, end);
    if (!q) return ERR_XML_SYNTAX;
    return splice(text, size, p, static_cast<size_t>(q - p), replacement) ? 0 : ERR_BUFFER_OVERFLOW;
}

bool remove_element(char* text, const char* start, const char* end) {
    char* p = strstr(text, start);
    if (!p) return false;
    char* q = strstr(p + strlen(start), end);
    if (!q) return false;
    // The text can only get shorter, so no buffer size is needed; source and destination overlap
    // in the same string.
    strcpy_overlap(p, q + strlen(end));
    return true;
}

bool str_replace(char* text, int size, const char* old, const char* replacement) {
    char* p = strstr(text, old);
    if (!p) return false;
    // Only this one occurrence is replaced, and the inserted text is not searched again, so a
    // replacement may contain old.
    return splice(text, size, p, strlen(old), replacement);
}

void extract_venue(const char* text, const char* venue, char* out, int size) {
    if (!out || size < 1) return;
    out[0] = 0;
    const std::string venue_tag = std::string("<venue name=\"") + venue + "\">";
    const char* p = strstr(text, venue_tag.c_str());
    if (p) {
        p += venue_tag.size();
        const char* q = strstr(p, "</venue");
        // Without a closing tag the section runs to the end of the text.
        copy_cut(out, size, p, q ? static_cast<size_t>(q - p) : strlen(p));
        return;
    }
    // Everything outside the venue sections.
    size_t used = 0;
    size_t room = static_cast<size_t>(size) - 1;
    const char* from = text;
    // Each round copies the text before the next section and resumes behind its end tag: "a<venue
    // name="x">b</venue>c" gives "ac" when venue y is asked for. A section without an end tag
    // drops everything after its start.
    while (*from && used < room) {
        const char* section = strstr(from, "<venue");
        size_t n = section ? static_cast<size_t>(section - from) : strlen(from);
        if (n > room - used) n = room - used;
        memcpy(out + used, from, n);
        used += n;
        if (!section) break;
        const char* section_end = strstr(section, "</venue>");
        if (!section_end) break;
        from = section_end + strlen("</venue>");
    }
    out[used] = 0;
}

char* sgets(char* out, int size, char*& cursor) {
    if (!out || size < 1 || !cursor) return nullptr;
    char* newline = strchr(cursor, '\n');
    // Text after the last newline is not returned; cursor stays on it, so the caller can still
    // reach it.
    if (!newline) return nullptr;
    copy_cut(out, size, cursor, static_cast<size_t>(newline - cursor));
    // Advances past the whole line even when copy_cut shortened it, so the cut part is not
    // delivered by the next call.
    cursor = newline + 1;
    return out;
}

void non_ascii_escape(const char* in, char* out, int size) {
    if (!out || size < 1) return;
    int n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; p++) {
        // The longest escape, "&#255;", takes 6 characters and a terminator. A plain byte is
        // stored without one, so k gives the length to copy.
        char rep[8];
        int k = 1;
        if (*p >= 128) {
            k = snprintf(rep, sizeof(rep), "&#%d;", *p);
        } else {
            rep[0] = static_cast<char>(*p);
        }
        // An escape is written whole or not at all. This can only stop the first character, in a
        // buffer under 7 bytes; later ones have room because of the test below.
        if (n + k > size - 1) break;
        memcpy(out + n, rep, static_cast<size_t>(k));
        n += k;
        // With size 20 copying stops once 13 or more bytes are written; with size 8 or less it
        // stops after the first character.
        if (n > size - 8) break;
    }
    out[n] = 0;
}
