// The section codec; see codec.h.
#include "store/codec.h"

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

namespace store {

namespace od = simdjson::SIMDJSON_BUILTIN_IMPLEMENTATION::ondemand;

// ===========================================================================
// Our writer's form

namespace {

// ASCII digits only.
inline bool digit(char c) { return c >= '0' && c <= '9'; }

// Lower-case only: 'A' to 'F' give -1, so an escape with upper-case hex is not counted as our
// writer's form.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper-case hex is not what json.dumps writes
}

// \uXXXX at s[i] (i at the backslash); -1 when it is not four lower-case hex digits
long read_u(std::string_view s, size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        int h = hex_value(s[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// A code unit json.dumps writes as \u: controls without a short escape, DEL
// and everything beyond ASCII.
inline bool needs_u(long c) { return (c < 0x20 && c != 8 && c != 9 && c != 10 && c != 12 && c != 13) || c >= 0x7f; }

// Number forms: an int as int's repr, a float as float's repr.
bool ours_number(std::string_view v) {
    // Accepts a number text only when writing its value back would give the same text.
    size_t i = 0, n = v.size();
    bool negative = i < n && v[i] == '-';
    if (negative) ++i;
    size_t int_start = i;
    while (i < n && digit(v[i])) ++i;
    size_t int_len = i - int_start;
    // A digit must come first (after any minus sign), so ".5" and "-" fail.
    if (int_len == 0) return false;
    // A leading zero is allowed only as the whole integer part, so "012" fails.
    if (int_len > 1 && v[int_start] == '0') return false;
    // An integer ends here. "-0" is refused because its value, 0, is written back as "0".
    if (i == n) return !(negative && int_len == 1 && v[int_start] == '0');  // "-0" reads as 0
    // a float: the quick form first, repr's positional form with at most 15
    // significant digits (these always read back as written)
    if (v[i] == '.') {
        size_t frac_start = ++i;
        while (i < n && digit(v[i])) ++i;
        size_t frac_len = i - frac_start;
        // "1." fails, since a point needs at least one digit after it.
        if (frac_len == 0) return false;
        if (i == n) {
            std::string_view intp = v.substr(int_start, int_len), frac = v.substr(frac_start, frac_len);
            bool zero_int = intp == "0";
            // A trailing zero in the fraction is allowed only as the single ".0": "1.50" fails and
            // "1.0" passes.
            if (frac.size() > 1 && frac.back() == '0') return false;
            size_t lead = 0;
            if (zero_int)
                while (lead < frac.size() && frac[lead] == '0') ++lead;
            // Counts significant digits. "0.00123" has lead 2 and 3 significant; "12.5" has 2+1 =
            // 3; "12.0" adds nothing for its fraction, giving 2.
            size_t significant = zero_int ? frac.size() - lead : int_len + (frac == "0" ? 0 : frac_len);
            // repr is positional from 1e-4 up to below 1e16: at most 16 digits
            // before the point, at most three zeros after it before the first
            // significant one
            if (int_len <= 16 && lead <= 3 && significant <= 15) return true;
        }
    }
    // anything else: repr of the value must give the text back
    double x = 0;
    // The slow path parses the whole text as a double and compares it with `write_float`'s output.
    // Unread text or an out-of-range value fails. "1e+16" passes, while "1e16" and "1E16" fail
    // because they are written back as "1e+16".
    auto r = std::from_chars(v.data(), v.data() + n, x);
    if (r.ec != std::errc() || r.ptr != v.data() + n) return false;
    std::string back;
    write_float(x, back);
    return back == v;
}

// One value in our writer's form at v[i]; advances i past it.
bool ours_at(std::string_view v, size_t& i, int depth);

// Values nested deeper than this are not vouched for as ours: their section
// text is then read by the json module (kOther), and the recursion here
// keeps a small stack.
constexpr int kMaxOursDepth = 512;

bool ours_string_at(std::string_view v, size_t& i) {
    if (i >= v.size() || v[i] != '"') return false;
    size_t start = ++i;
    while (i < v.size() && v[i] != '"') {
        if (v[i] == '\\') {
            if (i + 1 >= v.size()) return false;
            i += v[i + 1] == 'u' ? 6 : 2;
        } else {
            ++i;
        }
    }
    if (i >= v.size()) return false;
    // The body is checked before `++i` steps past the closing quote.
    bool ok = ours_string_body(v.substr(start, i - start));
    ++i;
    return ok;
}

// Members must be separated by exactly ", " and ": ", and keys must be distinct.
bool ours_object_at(std::string_view v, size_t& i, int depth) {
    ++i;  // '{'
    if (i < v.size() && v[i] == '}') {
        ++i;
        return true;
    }
    std::vector<std::string_view> keys;
    for (;;) {
        size_t key_start = i;
        if (!ours_string_at(v, i)) return false;
        // The recorded key includes its quotes.
        keys.push_back(v.substr(key_start, i - key_start));
        if (v.compare(i, 2, ": ") != 0) return false;
        i += 2;
        if (!ours_at(v, i, depth + 1)) return false;
        if (i < v.size() && v[i] == '}') {
            ++i;
            break;
        }
        if (v.compare(i, 2, ", ") != 0) return false;
        i += 2;
    }
    // Duplicates are found by sorting and comparing neighbours. `ours_string_body` allows only one
    // spelling per character, so equal text means equal keys.
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

// Elements must be separated by exactly ", ".
bool ours_array_at(std::string_view v, size_t& i, int depth) {
    ++i;  // '['
    if (i < v.size() && v[i] == ']') {
        ++i;
        return true;
    }
    for (;;) {
        if (!ours_at(v, i, depth + 1)) return false;
        if (i < v.size() && v[i] == ']') {
            ++i;
            return true;
        }
        if (v.compare(i, 2, ", ") != 0) return false;
        i += 2;
    }
}

bool ours_at(std::string_view v, size_t& i, int depth) {
    // Nesting deeper than `kMaxOursDepth` returns false, which makes the whole section kOther.
    if (i >= v.size() || depth > kMaxOursDepth) return false;
    switch (v[i]) {
        case '"': return ours_string_at(v, i);
        case '{': return ours_object_at(v, i, depth);
        case '[': return ours_array_at(v, i, depth);
        case 'n':
            if (v.compare(i, 4, "null") != 0) return false;
            i += 4;
            return true;
        case 't':
            if (v.compare(i, 4, "true") != 0) return false;
            i += 4;
            return true;
        case 'f':
            if (v.compare(i, 5, "false") != 0) return false;
            i += 5;
            return true;
        default: {
            size_t start = i;
            // Gathers every character a number may use, then judges the whole run with
            // `ours_number`. Characters left over must pass the caller's separator checks.
            while (i < v.size() && (digit(v[i]) || v[i] == '-' || v[i] == '+' || v[i] == '.' || v[i] == 'e' ||
                                    v[i] == 'E'))
                ++i;
            return i > start && ours_number(v.substr(start, i - start));
        }
    }
}

}  // namespace

bool ours_string_body(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\\') {
            if (i + 1 >= s.size()) return false;
            switch (s[i + 1]) {
                case '"': case '\\': case 'n': case 'r': case 't': case 'b': case 'f':
                    i += 2;
                    continue;
                case 'u': break;
                default: return false;
            }
            long u = read_u(s, i);
            if (u < 0 || !needs_u(u)) return false;
            i += 6;
            // A high surrogate followed by a low one is consumed together. A lone surrogate stays
            // a single escape.
            if (u >= 0xD800 && u <= 0xDBFF) {
                // a pair reads as one character and is written as the same pair
                long low = read_u(s, i);
                if (low >= 0xDC00 && low <= 0xDFFF) i += 6;
            }
            continue;
        }
        // Raw control characters, DEL, non-ASCII bytes and bare quotes are not our form.
        if (c < 0x20 || c >= 0x7f || c == '"') return false;
        ++i;
    }
    return true;
}

bool ours_value(std::string_view v) {
    // Text starting with a digit or minus goes straight to `ours_number`; anything else must be
    // one value that fills v exactly.
    if (!v.empty() && (digit(v[0]) || v[0] == '-')) return ours_number(v);
    size_t i = 0;
    return ours_at(v, i, 0) && i == v.size();
}

// ===========================================================================
// Scanning with the parser

namespace {

// The end of a key's text that starts at `from` (just after its quote).
size_t key_end(std::string_view t, size_t from) {
    size_t i = from;
    while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
    return i;
}

bool unique_keys(const std::vector<Member>& members) {
    std::unordered_set<std::string_view> seen;
    // Reserving twice the member count limits rehashing.
    seen.reserve(members.size() * 2);
    for (const Member& m : members)
        if (!seen.insert(m.key).second) return false;
    return true;
}

}  // namespace

namespace {

// A parser and a padded copy of the text, kept between scans so that a
// large section does not fault in fresh pages each time. One is kept for
// the process; a scan that finds it taken makes its own.
struct Scratch {
    od::parser parser;
    std::unique_ptr<char[]> buf;
    size_t capacity = 0;
    // When the buffer is too small, grows it to 1.25 times the text plus padding; it then copies
    // the text and zeroes the padding the parser may read. For example, a 1000-byte text makes
    // room for 1250 + padding, and a later 1200-byte text reuses that room.
    simdjson::padded_string_view view(std::string_view text) {
        if (capacity < text.size() + simdjson::SIMDJSON_PADDING) {
            capacity = text.size() + text.size() / 4 + simdjson::SIMDJSON_PADDING;
            buf.reset(new char[capacity]);
        }
        std::memcpy(buf.get(), text.data(), text.size());
        std::memset(buf.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
        return simdjson::padded_string_view(buf.get(), text.size(), capacity);
    }
};

// Holds at most one spare `Scratch`. `scan` takes it by exchange, so two threads never use the
// same one.
std::atomic<Scratch*> kept_scratch{nullptr};

// Checks the member whose key starts at `ks` and whose value ends at `ve`.
bool add_member(std::string_view text, size_t ks, size_t ve, bool first, std::vector<Member>& out,
                KeyFacts& facts) {
    const size_t n = text.size();
    // `ks` is the offset just after the key's opening quote.
    if (ks < 2 || text[ks - 1] != '"') return false;
    // The first key must start at offset 2, right after `{"`. Any later key needs `, ` before its
    // quote: in `{"1": 2, "3": 4}`, key "3" has ks 10, with ',' at 7 and ' ' at 8.
    if (first ? ks != 2 : (ks < 3 || text[ks - 3] != ',' || text[ks - 2] != ' ')) return false;
    // time keys are digits and at most one point, which need no check beyond that
    size_t ke = ks, points = 0, point = 0;
    for (; ke < n; ++ke) {
        char c = text[ke];
        if (c == '.') {
            ++points;
            point = ke;
        } else if (!digit(c)) {
            break;
        }
    }
    // A plain key is non-empty and holds only digits and points, followed by its closing quote.
    bool plain_key = ke < n && text[ke] == '"' && ke > ks;
    if (!plain_key) ke = key_end(text, ks);
    // `facts.plain` is cleared by any other key, by a key with two or more points, or by the key
    // ".".
    if (!plain_key || points > 1 || (points == 1 && ke - ks == 1)) facts.plain = false;
    // `whole` is the length before the point; "1700000000.5" gives 10. `facts.even` stays true
    // only while every key's whole part has the first key's length.
    size_t whole = (points ? point : ke) - ks;
    if (out.empty())
        facts.whole = whole;
    else if (whole != facts.whole)
        facts.even = false;
    // The key's closing quote must be followed by ": ".
    if (ke + 3 > n || text[ke + 1] != ':' || text[ke + 2] != ' ') return false;
    size_t vs = ke + 3;
    // An empty value is refused.
    if (ve <= vs) return false;
    Member m{text.substr(ks, ke - ks), text.substr(vs, ve - vs)};
    if (!plain_key && !ours_string_body(m.key)) return false;
    if (!ours_value(m.value)) return false;
    // Compares raw key text byte by byte, so "9" followed by "10" clears `ascending`.
    if (!out.empty() && facts.ascending && !(out.back().key < m.key)) facts.ascending = false;
    out.push_back(m);
    return true;
}

Form scan_with(Scratch& scratch, std::string_view text, std::vector<Member>& out, KeyFacts& facts) {
    auto padded = scratch.view(text);
    od::document doc;
    // Any parse error makes the section kOther.
    if (scratch.parser.iterate(padded).get(doc)) return Form::kOther;
    od::object object;
    if (doc.get_object().get(object)) return Form::kOther;
    const char* base = scratch.buf.get();
    // each member is checked when the next key shows where its value ends
    size_t previous = 0;
    bool first = true;
    for (auto field : object) {
        od::field f;
        if (std::move(field).get(f)) return Form::kOther;
        // `raw()` points just after the key's opening quote in the padded copy. The copy matches
        // `text` byte for byte, so subtracting `base` gives the same offset in `text`.
        size_t ks = static_cast<size_t>(f.key().raw() - base);
        if (!first) {
            // The previous value ends three bytes before this key, where `, "` lies between them.
            if (ks < 3 || !add_member(text, previous, ks - 3, out.empty(), out, facts)) return Form::kOther;
        }
        previous = ks;
        first = false;
    }
    // The last value ends just before the closing brace.
    if (!first && !add_member(text, previous, text.size() - 1, out.empty(), out, facts)) return Form::kOther;
    return Form::kOurs;
}

}  // namespace

Form scan(std::string_view text, std::vector<Member>& out, KeyFacts& facts) {
    out.clear();
    facts = KeyFacts();
    // Text not wrapped in braces is kOther.
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return Form::kOther;
    // "{}" is our form, with no members and default facts.
    if (text.size() == 2) return Form::kOurs;
    // about one member per 24 bytes of a time series
    out.reserve(text.size() / 24 + 1);
    // Takes the kept scratch or makes a new one. Afterwards it is put back if the slot is empty,
    // and deleted otherwise, so at most one is kept.
    std::unique_ptr<Scratch> scratch(kept_scratch.exchange(nullptr));
    if (!scratch) scratch.reset(new Scratch);
    Form form = scan_with(*scratch, text, out, facts);
    Scratch* back = scratch.release();
    Scratch* expected = nullptr;
    if (!kept_scratch.compare_exchange_strong(expected, back)) delete back;
    // keys in ascending order cannot repeat
    if (form == Form::kOurs && !facts.ascending && !unique_keys(out)) form = Form::kOther;
    // For kOther, `out` is emptied so callers never see partial members.
    if (form == Form::kOther) out.clear();
    return form;
}

// ===========================================================================
// Writing

void write_float(double x, std::string& out) {
    // NaN and the infinities are written the way `json.dumps` writes them.
    if (std::isnan(x)) {
        out += "NaN";
        return;
    }
    if (std::isinf(x)) {
        out += x > 0 ? "Infinity" : "-Infinity";
        return;
    }
    // the shortest digits that read back as x, then repr's layout
    char buf[40];
    // Scientific `to_chars` with no precision gives the shortest digits that read back as x; for
    // example, 1234.5 gives "1.2345e+03".
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    if (s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    size_t e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = 0;
    // Skips a '+' sign, which `from_chars` does not accept; exp10 is 3 for "1.2345e+03".
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp10);
    // For 1234.5, decpt is 4 and digits is "12345" (nd 5), so the last branch writes "1234.5".
    int decpt = exp10 + 1;  // value = 0.digits * 10^decpt
    int nd = static_cast<int>(digits.size());
    // 1e16 has exp10 16 and decpt 17, and is written "1e+16". 1e-5 has decpt -4 and is written
    // "1e-05".
    if (decpt <= -4 || decpt > 16) {  // repr's exponent form: below 1e-4, and from 1e16 on
        out += digits[0];
        if (nd > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        out += exp10 < 0 ? '-' : '+';
        int a = exp10 < 0 ? -exp10 : exp10;
        if (a < 10) out += '0';  // repr writes two exponent digits at least
        out += std::to_string(a);
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-decpt), '0');
        out += digits;
    } else if (decpt >= nd) {
        out += digits;
        out.append(static_cast<size_t>(decpt - nd), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<size_t>(decpt));
        out += '.';
        out.append(digits, static_cast<size_t>(decpt), std::string::npos);
    }
}

namespace {
const char kHex[] = "0123456789abcdef";

void put_u(unsigned long c, std::string& out) {
    // Writes the low 16 bits as four lower-case hex digits.
    char b[6] = {'\\', 'u', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15], kHex[c & 15]};
    out.append(b, 6);
}
}  // namespace

template <class Unit>
void write_string(const Unit* s, size_t n, std::string& out) {
    out += '"';
    for (size_t i = 0; i < n; ++i) {
        unsigned long c = static_cast<unsigned long>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else if (c > 0xFFFF) {
            unsigned long v = c - 0x10000;
            put_u(0xD800 | (v >> 10), out);
            put_u(0xDC00 | (v & 0x3FF), out);
        } else {
            put_u(c, out);
        }
    }
    out += '"';
}

// Instantiated for the three str kinds: one, two and four bytes per character.
template void write_string<uint8_t>(const uint8_t*, size_t, std::string&);
template void write_string<uint16_t>(const uint16_t*, size_t, std::string&);
template void write_string<uint32_t>(const uint32_t*, size_t, std::string&);

bool read_string_body(std::string_view s, std::u32string& out) {
    out.clear();
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c != '\\') {
            out += static_cast<char32_t>(static_cast<unsigned char>(c));
            ++i;
            continue;
        }
        if (i + 1 >= s.size()) return false;
        switch (s[i + 1]) {
            case '"': out += U'"'; i += 2; continue;
            case '\\': out += U'\\'; i += 2; continue;
            case '/': out += U'/'; i += 2; continue;
            case 'n': out += U'\n'; i += 2; continue;
            case 'r': out += U'\r'; i += 2; continue;
            case 't': out += U'\t'; i += 2; continue;
            case 'b': out += U'\b'; i += 2; continue;
            case 'f': out += U'\f'; i += 2; continue;
            case 'u': break;
            default: return false;
        }
        long u = read_u(s, i);
        if (u < 0) return false;
        i += 6;
        if (u >= 0xD800 && u <= 0xDBFF) {
            long low = read_u(s, i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
        }
        out += static_cast<char32_t>(u);
    }
    return true;
}

SectionWriter::SectionWriter(size_t reserve) {
    // The extra two bytes are for the braces.
    out_.reserve(reserve + 2);
    out_ += '{';
}

// The key is written between quotes exactly as given, so it must already be escaped; the value is
// written as raw text.
void SectionWriter::add(std::string_view key, std::string_view value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\": ";
    out_ += value;
}

// Copies members [first, last) as one block of the source text, from the first key's quote through
// the last value, separators included. The members must lie next to each other in one text, as
// `scan` leaves them.
void SectionWriter::add_run(const std::vector<Member>& members, size_t first, size_t last) {
    if (first >= last) return;
    if (!first_) out_ += ", ";
    first_ = false;
    const char* from = members[first].key.data() - 1;  // the key's opening quote
    const Member& end = members[last - 1];
    out_.append(from, static_cast<size_t>(end.value.data() + end.value.size() - from));
}

std::string SectionWriter::finish() {
    out_ += '}';
    return std::move(out_);
}

// Builds views, without copying, that together spell `text` with the changed values swapped in
// place and the added members put before the closing brace. `changed` must be in ascending member
// order so each piece starts where the last ended.
void merge_pieces(std::string_view text, const std::vector<Member>& members,
                  const std::vector<std::pair<size_t, std::string_view>>& changed,
                  const std::vector<std::pair<std::string_view, std::string_view>>& added,
                  std::vector<std::string_view>& pieces) {
    pieces.clear();
    const char* from = text.data();
    for (const auto& [index, value] : changed) {
        std::string_view old = members[index].value;
        pieces.emplace_back(from, static_cast<size_t>(old.data() - from));
        pieces.push_back(value);
        from = old.data() + old.size();
    }
    // up to the closing brace
    pieces.emplace_back(from, static_cast<size_t>(text.data() + text.size() - 1 - from));
    // When the text has no members, the first added member needs no separator.
    bool first = members.empty();
    for (const auto& [key, value] : added) {
        pieces.emplace_back(first ? "\"" : ", \"");
        pieces.push_back(key);
        pieces.emplace_back("\": ");
        pieces.push_back(value);
        first = false;
    }
    pieces.emplace_back("}");
}

// ===========================================================================
// Time keys as decimals

bool plain_decimal(std::string_view s) {
    // Accepts digits with at most one point and at least one digit: "." and "" fail, while ".5"
    // and "5." pass.
    bool point = false, any = false;
    for (char c : s) {
        if (digit(c)) {
            any = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return any;
}

DecimalRange::Parts DecimalRange::split(std::string_view s) {
    // Splits "007.50" into the whole part "7" (leading zeros dropped) and the fraction "50".
    size_t p = s.find('.');
    Parts out{s.substr(0, p), p == std::string_view::npos ? std::string_view() : s.substr(p + 1)};
    while (!out.whole.empty() && out.whole.front() == '0') out.whole.remove_prefix(1);
    return out;
}

int DecimalRange::compare(const Parts& a, const Parts& b) {
    // A longer whole part is the larger number; equal lengths compare by text. Fractions compare
    // digit by digit with missing digits read as '0', so "1.5" equals "1.50" and "01" equals "1".
    if (a.whole.size() != b.whole.size()) return a.whole.size() < b.whole.size() ? -1 : 1;
    if (int c = a.whole.compare(b.whole)) return c < 0 ? -1 : 1;
    size_t n = std::max(a.frac.size(), b.frac.size());
    for (size_t i = 0; i < n; ++i) {
        char x = i < a.frac.size() ? a.frac[i] : '0', y = i < b.frac.size() ? b.frac[i] : '0';
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

int compare_decimal(std::string_view a, std::string_view b) {
    return DecimalRange::compare(DecimalRange::split(a), DecimalRange::split(b));
}

DecimalRange::DecimalRange(std::string_view lo, std::string_view hi) : lo_(split(lo)), hi_(split(hi)) {}

bool DecimalRange::contains(std::string_view key) const {
    Parts k = split(key);
    // Both ends of the range are included.
    return compare(lo_, k) <= 0 && compare(k, hi_) <= 0;
}

std::pair<size_t, size_t> DecimalRange::run(const std::vector<Member>& members) const {
    // `partition_point` needs the members ordered by decimal value. For keys 1, 2, 3, 4 and the
    // range 2 to 3, the result is {1, 3}, the half-open run of keys 2 and 3.
    auto first = std::partition_point(members.begin(), members.end(),
                                      [&](const Member& m) { return compare(split(m.key), lo_) < 0; });
    auto last = std::partition_point(first, members.end(),
                                     [&](const Member& m) { return compare(split(m.key), hi_) <= 0; });
    return {static_cast<size_t>(first - members.begin()), static_cast<size_t>(last - members.begin())};
}

}  // namespace store
