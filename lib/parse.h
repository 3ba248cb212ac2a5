// XML_PARSER: a pull parser for the system's narrow XML dialect, over a
// MIOFILE. No tree, validation, namespaces or attribute model: it hands out
// one item at a time (a tag name, or the trimmed text between tags), and the
// typed readers read a whole <name>value</name> element into a variable.
//
// The caller's loop: parse_start(root), then while get_tag() returns false,
// stop at "/root" or offer item_text to the typed readers in turn; each
// returns false at once, consuming nothing, when item_text is not its name.
// A false from a reader that did match leaves the variable unchanged, and
// the items it read are consumed.
//
// A reader that took an element but could not read it marks it, so that
// no other reader takes it and skip_unexpected skips just that element
// (reporting it) rather than everything up to a later end tag of that name.
//
// Tag names keep every '/' outside quoted attribute values ("a/", "/a");
// a quoted value may hold '/' and '>'. Comments are skipped, CDATA content
// is returned raw, a byte-order mark, stray text and the <?xml?> prolog
// before the first element are skipped only by parse_start. Integers are
// decimal, or hexadecimal after "0x"; a leading zero is not octal.
// Also the entity escaping used by the writers: xml_escape, xml_unescape.
//
// Thread safety: no global state; a parser belongs to one thread.
#pragma once

#include <string>

#include "lib/miofile.h"

// Scan results of get_aux and the inner scanners.
enum {
    XML_SCAN_COMMENT = 1,   // a comment was consumed
    XML_SCAN_EOF = 2,       // end of input
    XML_SCAN_CDATA = 3,     // the buffer holds a CDATA section's content
    XML_SCAN_TAG = 4,       // the buffer holds a tag name
    XML_SCAN_TEXT = 5,      // the buffer holds trimmed text
    XML_SCAN_OVERFLOW = 6,  // the item did not fit in the buffer
};

class XML_PARSER {
public:
    char item_text[4096];  // the current item: a tag name (with any '/') or text
    bool item_is_tag;      // the last item read was a tag
    MIOFILE* stream;       // the source; not owned

    explicit XML_PARSER(MIOFILE* mf);

    // Reads the next item into item_text (cut to 246 characters); true at end
    // of input or when a name or text did not fit, false when an item was
    // read. A CDATA section is read whole, whatever its length.
    // The attribute text of a tag goes to attr_buf when one is given.
    bool get_tag(char* attr_buf = nullptr, int attr_buf_size = 0);
    // The scanner under get_tag; returns an XML_SCAN_ value.
    int get_aux(char* buf, int size, char* attr_buf, int attr_buf_size);
    // After "<!--": reads up to "-->"; XML_SCAN_COMMENT or XML_SCAN_EOF.
    int scan_comment();
    // After "<![CDATA[": reads up to "]]>", whatever the section's length,
    // keeping the first size - 1 characters in buf; XML_SCAN_CDATA,
    // XML_SCAN_OVERFLOW when the content did not fit (the section is
    // consumed), or XML_SCAN_EOF.
    int scan_cdata(char* buf, int size);

    // True if the first element's start tag is `name`; a byte-order mark,
    // text, comments and one prolog before it are passed over.
    bool parse_start(const char* name);

    // Element readers: false if item_text is not `name` (nothing consumed) or
    // the element is malformed or too long (the variable is unchanged).
    // Texts are entity-decoded, cleared of the control characters that
    // xml_escape drops, and trimmed; the length limit applies to that
    // decoded text. Doubles must be finite.
    bool parse_str(const char* name, char* buf, int size);
    bool parse_string(const char* name, std::string& value);
    bool parse_str_aux(const char* name, char* buf, int size);
    // Like parse_string, but a text longer than size - 1 bytes is cut with
    // copy_text_cut instead of refused.
    bool parse_str_cut(const char* name, char* buf, int size);
    // For a list of words separated by blanks: like parse_str, but a text
    // longer than size - 1 bytes is cut after its last whole word that fits,
    // and the cut is logged to standard error.
    bool parse_word_list(const char* name, char* buf, int size);
    bool parse_int(const char* name, int& value);
    bool parse_long(const char* name, long& value);
    bool parse_ulong(const char* name, unsigned long& value);
    bool parse_ulonglong(const char* name, unsigned long long& value);
    bool parse_double(const char* name, double& value);
    bool parse_bool(const char* name, bool& value);

    // Discards the rest of the element `tag` whose start tag was just read;
    // with `verbose`, or when a reader took the element but could not read
    // it, logs it to standard error first (a known element whose text was
    // too long as such). A prolog or declaration ("?...",
    // "!...") has nothing to discard.
    void skip_unexpected(const char* tag, bool verbose, const char* where);
    // The current element as text; ERR_XML_SYNTAX when item_text is an end
    // tag or the end tag is not within 1023 characters (out then holds only
    // the start tag).
    int copy_element(std::string& out);

private:
    // What a reader that took the current element left of it when it failed.
    // REJECTED_TOO_LONG: read whole, its text longer than the reader takes.
    enum { READ_OK, REJECTED_OPEN, REJECTED_CLOSED, REJECTED_TOO_LONG };
    int rejected;  // one of the above; cleared by get_tag
    bool cdata_cut;  // the last scan_tag read a CDATA section too long for its buffer

    // True if item_text is `name` and no reader has taken the element yet.
    bool takes(const char* name) const;
    // Marks the current element as taken but unreadable; returns false.
    bool reject(bool end_tag_read);
    // Passes over everything before the next '<'.
    void skip_to_tag();
    // Reads a tag after its '<'; an XML_SCAN_ value (COMMENT after a comment).
    int scan_tag(char* buf, int size, char* attr_buf, int attr_buf_size);
    // True if item_text is `name` followed by '/' (written <name/>).
    bool is_empty_element(const char* name) const;
    // Reads the end tag "/name" after a value; false for anything else.
    bool scan_end_tag(const char* name);
    template <typename T, typename CONVERT>
    bool parse_number(const char* name, T& value, CONVERT convert);
};

// The base an integer text is read in: 16 after an optional sign and "0x",
// else 10.
int integer_base(const char* text);

// Copies `text` into `out` of `size` bytes: control characters that
// xml_escape drops are removed, the text is trimmed and, when longer than
// size - 1 bytes, cut at a UTF-8 character boundary and trimmed again.
void copy_text_cut(const std::string& text, char* out, int size);

// Copies `in` to `out` with &, <, control characters and bytes 128..255
// escaped; stops before more than size - 8 bytes are written and never
// writes more than `size` bytes, terminator included.
void xml_escape(const char* in, char* out, int size);
// Decodes &lt; &gt; &quot; &apos; &amp; and &#N; in place.
void xml_unescape(char* text);
void xml_unescape(std::string& text);
