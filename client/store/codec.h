// The section codec: a node's sections are JSON objects {stored time key:
// value}, written exactly as the interpreter's json.dumps writes them with
// default settings. This is the native core over byte spans: it finds the
// members of a stored text, tells whether the text is in our writer's own
// form (so that its raw spans can be kept verbatim), writes new values and
// whole sections, and compares time keys as decimals. No interpreter object
// is touched here, so all of it may run without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

// One member of a section: the key's text between its quotes, as written
// (escapes unresolved), and the raw text of its value.
struct Member {
    std::string_view key;
    std::string_view value;
};

// How a stored section text reads.
enum class Form {
    kOurs,   // exactly our writer's output: members filled in, raw spans may be kept
    kOther,  // anything else: the interpreter's json module reads it
};

// What a scan found out about the keys of a section in our form.
struct KeyFacts {
    bool plain = true;      // every key is a plain decimal (see plain_decimal)
    bool ascending = true;  // the keys stand in ascending order of their bytes
    bool even = true;       // every key has as many digits before its point as the first
    size_t whole = 0;       // the first key's digits before its point
};

// Scans a section text with the JSON parser. kOurs only when the text is a
// JSON object written exactly as json.dumps writes it (", " and ": ",
// ASCII with \u escapes, numbers in repr form, no duplicate keys at any
// depth); `out` then holds its members in order and `facts` tells about
// their keys.
Form scan(std::string_view text, std::vector<Member>& out, KeyFacts& facts);

// Whether one value's text is exactly in our writer's form.
bool ours_value(std::string_view v);
// Whether the body of a string (between its quotes) is in our writer's form.
bool ours_string_body(std::string_view s);

// ---------------------------------------------------------------------------
// Writing

// json.dumps of a float: repr, or NaN / Infinity / -Infinity.
void write_float(double x, std::string& out);

// json.dumps of a text given as code units (1, 2 or 4 bytes each; a
// surrogate pair of UCS-4 is written as the pair, lone surrogates as they are).
template <class Unit>
void write_string(const Unit* s, size_t n, std::string& out);

// Reads the body of a string in our writer's form into code points (pairs
// joined, lone surrogates kept); false for anything else.
bool read_string_body(std::string_view body, std::u32string& out);

// Builds a section text member by member.
class SectionWriter {
public:
    explicit SectionWriter(size_t reserve = 0);
    // key: the written key text between quotes; value: the written value
    void add(std::string_view key, std::string_view value);
    // members[first..last) of one scanned text, copied as they stand
    void add_run(const std::vector<Member>& members, size_t first, size_t last);
    std::string finish();

private:
    std::string out_;
    bool first_ = true;
};

// A scanned section in our form rebuilt without copying: the pieces whose
// concatenation is the text with the values of `changed` members (member
// index, new value text; ascending index) replaced and the members of
// `added` (key text between quotes, value text) appended, as SectionWriter
// would write it.
void merge_pieces(std::string_view text, const std::vector<Member>& members,
                  const std::vector<std::pair<size_t, std::string_view>>& changed,
                  const std::vector<std::pair<std::string_view, std::string_view>>& added,
                  std::vector<std::string_view>& pieces);

// ---------------------------------------------------------------------------
// Time keys as decimals

// A text of decimal digits with at most one "." and at least one digit.
bool plain_decimal(std::string_view s);
// Compares two plain decimals by value: <0, 0, >0.
int compare_decimal(std::string_view a, std::string_view b);
// lo <= key <= hi, all plain decimals.
inline bool in_range(std::string_view key, std::string_view lo, std::string_view hi) {
    return compare_decimal(lo, key) <= 0 && compare_decimal(key, hi) <= 0;
}

// A range of two plain decimals, both ends included, split once for many keys.
class DecimalRange {
public:
    DecimalRange(std::string_view lo, std::string_view hi);
    // key: a plain decimal
    bool contains(std::string_view key) const;
    // The members of a section in range, [first, last): plain, even keys in
    // ascending order of their bytes, whose values then never go down.
    std::pair<size_t, size_t> run(const std::vector<Member>& members) const;

    struct Parts {
        std::string_view whole, frac;  // the whole part without leading zeros
    };
    static Parts split(std::string_view s);
    static int compare(const Parts& a, const Parts& b);

private:
    Parts lo_, hi_;
};

}  // namespace store
