// The time-key pieces that are no pattern: building keys, rewriting a
// dictionary's keys in place, the standard modules the readers call.
#include "timekeys/keys.h"

namespace timekeys {

using interop::Ref;

// ===========================================================================
// Standard modules

PyObject* module_re() { return interop::stdlib("re"); }
PyObject* module_time() { return interop::stdlib("time"); }
PyObject* module_datetime() { return interop::stdlib("datetime"); }

// ===========================================================================
// Building keys

void Builder::lit(const char* text) {
    for (const char* p = text; *p; ++p) put(static_cast<unsigned char>(*p));
}

void Builder::copy(const Key& k, Span sp) {
    if (k.ascii) {
        for (Py_ssize_t i = sp.b; i < sp.e; ++i) put(k.s[i]);
        return;
    }
    for (Py_ssize_t i = sp.b; i < sp.e; ++i) put(k.at(i));
}

bool Builder::same_as(PyObject* text) const {
    if (!text || PyUnicode_GET_LENGTH(text) != n_) return false;
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n_; ++i)
        if (PyUnicode_READ(kind, data, i) != buf_[i]) return false;
    return true;
}

bool Builder::ascii_text(char* out, size_t& n) const {
    if (max_ >= 128) return false;
    for (Py_ssize_t i = 0; i < n_; ++i) out[i] = static_cast<char>(buf_[i]);
    n = static_cast<size_t>(n_);
    return true;
}

Ref Builder::finish() const {
    if (max_ < 128) {  // ASCII only: a compact text written byte by byte
        char* d = nullptr;
        Ref t = interop::ascii(n_, d);
        for (Py_ssize_t i = 0; i < n_; ++i) d[i] = static_cast<char>(buf_[i]);
        return t;
    }
    return Ref::check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, buf_, n_));
}

// ===========================================================================
// Dictionaries

void move_entry(PyObject* data, PyObject* old_key, PyObject* new_key) {
    if (interop::DictView::fits(data)) {
        Ref value = Ref::borrow(interop::DictView(data)[old_key]);
        if (PyDict_DelItem(data, old_key) < 0) interop::throw_error();
        if (PyDict_SetItem(data, new_key, value.get()) < 0) interop::throw_error();
        return;
    }
    Ref value = interop::call_method(data, QOR_STR("pop"), {old_key});
    interop::setitem(data, new_key, value.get());
}

namespace {

bool plain_key(PyObject* k) { return PyUnicode_CheckExact(k) || PyLong_CheckExact(k); }

// A filter over the hashes of the old keys: a new key that misses it is
// surely no old key; one that hits it is looked up in the dictionary.
class KeyFilter {
public:
    explicit KeyFilter(size_t n) {
        // 16 bits a key or more, two of them set: at most about one new key in
        // seventy hits the filter without being an old one
        size_t bits = 64;
        while (bits < 16 * n) bits <<= 1;
        mask_ = bits - 1;
        words_.assign(bits / 64, 0);
    }
    void add(Py_hash_t h) {
        set(first(h));
        set(second(h));
    }
    bool may_hold(Py_hash_t h) const { return test(first(h)) && test(second(h)); }

private:
    size_t first(Py_hash_t h) const { return static_cast<size_t>(h) & mask_; }
    size_t second(Py_hash_t h) const {
        // the golden-ratio product mixes every bit of h into its upper bits;
        // taken from bit 29 on, apart from the low bits first() uses
        unsigned long long x = static_cast<unsigned long long>(h) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(x >> 29) & mask_;
    }
    void set(size_t bit) { words_[bit / 64] |= 1ull << (bit % 64); }
    bool test(size_t bit) const { return (words_[bit / 64] >> (bit % 64)) & 1; }
    size_t mask_;
    std::vector<unsigned long long> words_;
};

// Whether refilling gives what the moves one by one give (see keys.h).
bool can_refill(PyObject* data, const interop::ListView& keys, const std::vector<Ref>& new_keys) {
    size_t n = new_keys.size();
    KeyFilter filter(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject* old_key = keys[static_cast<Py_ssize_t>(i)];
        if (!plain_key(old_key) || !plain_key(new_keys[i].get())) return false;
        Py_hash_t h = PyObject_Hash(old_key);
        if (h == -1) interop::throw_error();
        filter.add(h);
    }
    for (size_t i = 0; i < n; ++i) {
        PyObject* new_key = new_keys[i].get();
        if (new_key == keys[static_cast<Py_ssize_t>(i)]) continue;
        Py_hash_t h = PyObject_Hash(new_key);
        if (h == -1) interop::throw_error();
        if (!filter.may_hold(h)) continue;
        int found = PyDict_Contains(data, new_key);
        if (found < 0) interop::throw_error();
        if (found) return false;
    }
    return true;
}

}  // namespace

void replace_keys(PyObject* data, PyObject* key_list, const std::vector<Ref>& new_keys, bool may_refill) {
    size_t n = new_keys.size();
    interop::ListView keys(key_list);
    if (may_refill && n > 1 && static_cast<size_t>(interop::DictView(data).size()) == n &&
        can_refill(data, keys, new_keys)) {
        // Every old key leaves and every new key is added in order: the
        // dictionary is refilled in that order. The values are read in the
        // dictionary's own order, which is the order of `keys`.
        std::vector<Ref> values;
        values.reserve(n);
        for (auto [key, value] : interop::DictView(data)) values.push_back(Ref::borrow(value));
        // the values live on in `values` and the old keys in `keys`:
        // clearing runs no code of the application
        PyDict_Clear(data);
        for (size_t i = 0; i < n; ++i)
            if (PyDict_SetItem(data, new_keys[i].get(), values[i].get()) < 0) interop::throw_error();
    } else {
        for (size_t i = 0; i < n; ++i)
            move_entry(data, keys[static_cast<Py_ssize_t>(i)], new_keys[i].get());
    }
}

}  // namespace timekeys
