// A JSON value (RFC 8259) with a reader and a compact writer, for talking to
// peers that speak JSON lines, such as a hypervisor's monitor. The reader is
// strict and bounded: nesting depth and input size have limits, so a hostile
// peer cannot exhaust the stack or the memory.
// Numbers keep their literal text, so a 64-bit integer passes through
// unchanged; the typed getters convert it when asked. Strings hold UTF-8;
// \uXXXX escapes (with surrogate pairs) are decoded, other bytes are kept as
// they are. Object members keep their order; a repeated name keeps every
// member, and `find` returns the first.
// Thread safety: a value is an ordinary container; distinct values may be
// used from distinct threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct JSON_LIMITS {
    size_t max_depth = 64;          // arrays and objects nested inside one another
    size_t max_size = 4 * 1024 * 1024;  // bytes of input
};

class JSON_VALUE {
public:
    enum TYPE { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };

    TYPE type = NUL;
    bool boolean = false;
    std::string text;  // a string's contents, or a number's literal
    std::vector<JSON_VALUE> items;                            // ARRAY
    std::vector<std::pair<std::string, JSON_VALUE>> members;  // OBJECT

    JSON_VALUE() = default;
    JSON_VALUE(const char* s) : type(STRING), text(s) {}
    JSON_VALUE(const std::string& s) : type(STRING), text(s) {}
    JSON_VALUE(bool b) : type(BOOLEAN), boolean(b) {}
    JSON_VALUE(int n) : type(NUMBER), text(std::to_string(n)) {}
    JSON_VALUE(int64_t n) : type(NUMBER), text(std::to_string(n)) {}
    static JSON_VALUE object();
    static JSON_VALUE array();

    // Makes this a null.
    void clear();

    // Reads one value from the text, surrounded by nothing but white space.
    // Returns 0; ERR_BAD_FORMAT for text that is not JSON, with `error_at`
    // (when not null) set to the offset of the first byte that does not fit;
    // ERR_BUFFER_OVERFLOW for input longer than `limits.max_size` or nested
    // deeper than `limits.max_depth`. On failure the value is null.
    int parse(const char* data, size_t size, const JSON_LIMITS& limits = JSON_LIMITS(), size_t* error_at = nullptr);
    int parse(const std::string& s, const JSON_LIMITS& limits = JSON_LIMITS(), size_t* error_at = nullptr) {
        return parse(s.data(), s.size(), limits, error_at);
    }

    // The value as compact JSON (no white space), appended to `out`.
    void write(std::string& out) const;
    std::string write() const;

    // The first member of that name, or null when there is none or this is
    // not an object.
    const JSON_VALUE* find(const std::string& name) const;
    // Adds a member to an object (a value of another type becomes an empty
    // object first) and returns it.
    JSON_VALUE& add(const std::string& name, const JSON_VALUE& value);
    // Appends an item to an array (a value of another type becomes an empty array
    // first) and returns it.
    JSON_VALUE& push(const JSON_VALUE& value);

    bool is_null() const { return type == NUL; }
    bool is_string() const { return type == STRING; }
    bool is_object() const { return type == OBJECT; }
    bool is_array() const { return type == ARRAY; }
    // A number that is an integer in range (no fraction, no exponent).
    // Returns false and leaves `n` alone otherwise.
    bool get_int(int64_t& n) const;
    // Any number. Returns false and leaves `d` alone for other types.
    bool get_double(double& d) const;
    // The string member `name`, or `fallback` when it is missing or not a string.
    std::string string_member(const std::string& name, const std::string& fallback = "") const;
};

// Appends `s` to `out` as a quoted JSON string.
void json_quote(const std::string& s, std::string& out);
