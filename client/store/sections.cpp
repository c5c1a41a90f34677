// Section texts and values as the interpreter sees them; see sections.h.
#include "store/sections.h"

#include <charconv>

#include "timekeys/frequency.h"

namespace store {
namespace sections {

using interop::Ref;
using interop::stdlib;

// ===========================================================================
// Texts

std::string_view utf8(PyObject* text) {
    // The view points into the UTF-8 buffer CPython caches on the string object, so it stays valid
    // only while `text` is alive; a string that cannot be encoded, such as one with lone
    // surrogates, raises instead.
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text, &n);
    if (!p) interop::throw_error();
    return std::string_view(p, static_cast<size_t>(n));
}

void scan(PyObject* text, Scanned& out) {
    // The Ref kept in `out.text` is what callers keep alive (the query pushes it onto its keep
    // list) while they use the members read from the text's data.
    out.text = Ref::borrow(text);
    out.members.clear();
    // The default form: every early return below leaves the text marked as not ours, so callers
    // read it through the json module instead.
    out.form = store::Form::kOther;
    // only ASCII texts can be in our writer's form
    if (!PyUnicode_CheckExact(text)) return;
    // The kind and data macros below need a ready string.
    if (interop::unicode_ready(text) < 0) interop::throw_error();
    if (!PyUnicode_IS_ASCII(text)) return;
    // An ASCII string stores one byte per character, so its length is also its byte count.
    std::string_view bytes(static_cast<const char*>(PyUnicode_DATA(text)),
                           static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    // The native scan is weighed by the text's byte count.
    interop::run_native(bytes.size(), [&] { out.form = store::scan(bytes, out.members, out.facts); });
}

Ref json_loads(PyObject* text) { return interop::call(interop::getattr(stdlib("json"), QOR_STR("loads")).get(), {text}); }

Ref json_dumps(PyObject* value) {
    return interop::call(interop::getattr(stdlib("json"), QOR_STR("dumps")).get(), {value});
}

namespace {

Ref decode_string(std::string_view body) {
    // A body with no backslash has no escapes and is already the text's ASCII characters.
    if (body.find('\\') == std::string_view::npos) return interop::ascii(body);
    std::u32string units;
    // Escapes are read into code points and built as a 4-byte-kind string; a body that does not
    // read raises ValueError.
    if (!store::read_string_body(body, units)) interop::raise(PyExc_ValueError, "unreadable stored text");
    return Ref::check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, units.data(),
                                                static_cast<Py_ssize_t>(units.size())));
}

}  // namespace

Ref decode(std::string_view raw) {
    // The first byte picks the reader, so an empty span has nothing to go by and is refused.
    if (raw.empty()) interop::raise(PyExc_ValueError, "empty stored value");
    switch (raw.front()) {
        // The quotes at both ends are dropped before reading the body.
        case '"': return decode_string(raw.substr(1, raw.size() - 2));
        case 'n': return interop::none();
        case 't': return interop::bool_(true);
        case 'f': return interop::bool_(false);
        case '[':
        case '{': return json_loads(interop::ascii(raw).get());
        default: break;
    }
    // A number with a fraction or exponent is read natively only when from_chars takes the whole
    // span; anything else gets json.loads's own value or error.
    if (raw.find_first_of(".eE") != std::string_view::npos) {
        double x = 0;
        auto r = std::from_chars(raw.data(), raw.data() + raw.size(), x);
        if (r.ec == std::errc() && r.ptr == raw.data() + raw.size()) return interop::float_(x);
        return json_loads(interop::ascii(raw).get());
    }
    // Short integers are parsed natively; one that from_chars cannot take, including one that
    // overflows, falls through to PyLong_FromString.
    if (raw.size() <= kNativeIntDigits) {
        long long v = 0;
        auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
        if (r.ec == std::errc() && r.ptr == raw.data() + raw.size()) return interop::int_(v);
    }
    // Copied so that PyLong_FromString gets a NUL-terminated text.
    std::string digits(raw);
    return Ref::check(PyLong_FromString(digits.c_str(), nullptr, 10));
}

void encode(PyObject* value, std::string& out) {
    // Only an exact str is written by its storage kind; str subclasses, like any other type not
    // matched below, go through json.dumps.
    if (PyUnicode_CheckExact(value)) {
        if (interop::unicode_ready(value) < 0) interop::throw_error();
        size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(value));
        const void* data = PyUnicode_DATA(value);
        switch (PyUnicode_KIND(value)) {
            case PyUnicode_1BYTE_KIND: store::write_string(static_cast<const uint8_t*>(data), n, out); break;
            case PyUnicode_2BYTE_KIND: store::write_string(static_cast<const uint16_t*>(data), n, out); break;
            default: store::write_string(static_cast<const uint32_t*>(data), n, out); break;
        }
        return;
    }
    if (value == Py_None) {
        out += "null";
    } else if (value == Py_True) {
        out += "true";
    } else if (value == Py_False) {
        out += "false";
    } else if (PyFloat_CheckExact(value)) {
        store::write_float(PyFloat_AS_DOUBLE(value), out);
    } else if (PyLong_CheckExact(value)) {
        // int's repr, with its own limit on the number of digits
        Ref text = Ref::check(PyLong_Type.tp_repr(value));
        out += utf8(text.get());
    } else {
        Ref text = json_dumps(value);
        out += utf8(text.get());
    }
}

// ===========================================================================
// Write batches

namespace {

// Only an exact str whose text is plain decimal counts as a key.
bool decimal_text(PyObject* key) { return PyUnicode_CheckExact(key) && store::plain_decimal(utf8(key)); }

// The members of a dict, in order, as owned pairs. A batch's dicts may be
// of a subclass (which the exact view refuses): they are read as the dicts
// they are built on, as the batch's checks read them.
std::vector<std::pair<Ref, Ref>> items(PyObject* d) {
    std::vector<std::pair<Ref, Ref>> out;
    Py_ssize_t pos = 0, size = PyDict_GET_SIZE(d);
    PyObject *k, *v;
    out.reserve(static_cast<size_t>(size));
    while (PyDict_Next(d, &pos, &k, &v)) out.emplace_back(Ref::borrow(k), Ref::borrow(v));
    return out;
}

// a value the writer refuses makes the batch unwritable
bool encode_or_refuse(PyObject* value, std::string& out) {
    // An exception from encode makes unless_raises give back an empty Ref, which reads as false.
    return bool(interop::unless_raises(PyExc_Exception, [&] {
        encode(value, out);
        return interop::none();
    }));
}

}  // namespace

namespace {
namespace frequency = timekeys::frequency;
// Section keys: a day ("YYYYMMDD") for data with a clock, else a year ("YYYY").
constexpr size_t kDaySectionKey = 8;
constexpr size_t kYearSectionKey = 4;
}  // namespace

int frequency_index(PyObject* frequency) {
    // Gives the word's position in kWords; a non-str or an unknown word gives -1.
    if (!PyUnicode_Check(frequency)) return -1;
    for (int i = 0; i < frequency::kCount; ++i)
        if (PyUnicode_CompareWithASCIIString(frequency, frequency::kWords[i]) == 0) return i;
    return -1;
}

size_t prefix_length(PyObject* frequency) {
    int f = frequency_index(frequency);
    // Only "high" and "low" get day keys; every other word, unknown ones included, gets year keys.
    return f == frequency::kHigh || f == frequency::kLow ? kDaySectionKey : kYearSectionKey;
}

bool prepare(PyObject* data, PyObject* frequency, Batch& out) {
    // On false, `out.sections` may still hold the sections built before the one that was refused.
    out.sections.clear();
    if (!PyDict_Check(data) || frequency_index(frequency) < 0) return false;
    size_t width = prefix_length(frequency);
    for (auto& [key, members] : items(data)) {
        if (!decimal_text(key.get()) || !PyDict_Check(members.get())) return false;
        Section s;
        s.key = key;
        s.members = members;
        s.name = std::string(utf8(key.get()));
        // The section key must have exactly the frequency's width: a "high" batch needs 8 digits,
        // so a 4-digit key is refused.
        if (s.name.size() != width) return false;
        store::SectionWriter writer;
        for (auto& [k, v] : items(members.get())) {
            if (!decimal_text(k.get())) return false;
            std::string_view text = utf8(k.get());
            // Each member key must begin with its section's key; a key shorter than the width
            // compares unequal and is refused.
            if (text.compare(0, width, s.name) != 0) return false;
            Entry e{k, v, std::string(text), std::string()};
            if (!encode_or_refuse(v.get(), e.value_text)) return false;
            writer.add(e.key_text, e.value_text);
            s.entries.push_back(std::move(e));
        }
        // The whole section's text is built once all its members have been added.
        s.text = interop::ascii(writer.finish());
        out.sections.push_back(std::move(s));
    }
    return true;
}

// ===========================================================================
// Time keys and range bounds

Bound::Bound(PyObject* text) : text_(Ref::borrow(text)) {
    // Only an exact str can be a plain bound; anything else is read as a number.
    if (PyUnicode_CheckExact(text)) {
        digits_ = utf8(text);
        plain_ = store::plain_decimal(digits_);
    }
    if (!plain_) {
        // float() raises its ValueError or TypeError for what is no number; collect catches the
        // ValueError to leave such a key out.
        Ref number = Ref::check(PyNumber_Float(text));  // float()'s own error for what is no number
        number_ = PyFloat_AS_DOUBLE(number.get());
    } else {
        auto r = std::from_chars(digits_.data(), digits_.data() + digits_.size(), number_);
        (void)r;
    }
}

bool key_in_range(PyObject* key, const Bound& lo, const Bound& hi) {
    Bound k(key);
    // When all three are plain, the digit texts are compared by store::in_range; otherwise the
    // doubles are compared, with both ends included.
    if (k.plain() && lo.plain() && hi.plain()) return store::in_range(k.digits(), lo.digits(), hi.digits());
    return lo.number() <= k.number() && k.number() <= hi.number();
}

Ref render_bound(PyObject* seconds, bool high) {
    Ref datetime = interop::getattr(stdlib("datetime"), QOR_STR("datetime"));
    // fromtimestamp reads the seconds in local time.
    Ref when = interop::call_method(datetime.get(), QOR_STR("fromtimestamp"), {seconds});
    // A high bound keeps microseconds after the dot, while the other form puts the dot between the
    // date and the time of day.
    Ref format = interop::str(high ? "%Y%m%d%H%M%S.%f" : "%Y%m%d.%H%M%S");
    return interop::call_method(when.get(), QOR_STR("strftime"), {format.get()});
}

}  // namespace sections
}  // namespace store
