// Native and interpreter readings of fixed expressions; see expr.h.
#include "pattern/expr.h"

#include <cstring>

namespace pattern {

using interop::Ref;

// ===========================================================================
// Keys

Key::Key(PyObject* o) : obj(o) {
    // A non-str object leaves `ascii` false and `kind`, `data` and `n` at their defaults, so
    // `find` hands it to the compiled expression and the engine raises its own type error.
    if (!PyUnicode_Check(o)) return;
    // The canonical form must be ready before its kind, data and length are read; a failure is
    // raised as the interpreter's error.
    if (interop::unicode_ready(o) < 0) interop::throw_error();
    kind = PyUnicode_KIND(o);
    data = PyUnicode_DATA(o);
    n = PyUnicode_GET_LENGTH(o);
    // Only an exact str gets the byte pointer. A str subclass that holds only ASCII still goes to
    // the engine.
    if (PyUnicode_CheckExact(o) && PyUnicode_IS_ASCII(o)) {
        ascii = true;
        s = static_cast<const unsigned char*>(data);
    }
}

long Key::number_of_any_digits(Span sp) const {
    long v = 0;
    // The span is expected to hold only decimal digits, as matched by `\d`. `Py_UNICODE_TODECIMAL`
    // gives each digit's value in any script; for example, "42" gives 4*10+2 = 42.
    for (Py_ssize_t i = sp.b; i < sp.e; ++i) v = v * 10 + Py_UNICODE_TODECIMAL(at(i));
    return v;
}

// ===========================================================================
// Searching

namespace {

// The compiled expression, made on first use.
PyObject* compiled(const char* pattern, PyObject*& slot) {
    // `re.compile` is looked up on the standard `re` module and called with the pattern text. The
    // result is kept in the caller's slot (`Expr::compiled` or `Rewrite::compiled`), so later
    // calls reuse it.
    return interop::made_once(slot, [pattern] {
        Ref p = interop::str(pattern);
        return interop::call(interop::getattr(interop::stdlib("re"), QOR_STR("compile")).get(), {p.get()});
    });
}

// The span of group i of a match's regs.
Span span_of(const interop::TupleView& regs, Py_ssize_t i) {
    // `regs[i]` is a (start, end) pair of code-point offsets; a group that took no part in the
    // match gives (-1, -1).
    interop::TupleView pair(regs[i]);
    return Span{interop::as_ssize(pair[0]), interop::as_ssize(pair[1])};
}

}  // namespace

bool find(Expr& e, const Key& k, Match& m, Py_ssize_t pos) {
    // Only an ASCII key with a native scan skips the engine. An `Expr` whose scan is null, such as
    // `tree_id_expr`, always goes to the engine.
    if (k.ascii && e.scan) return e.scan(k.s, k.n, pos, m);
    PyObject* pattern = compiled(e.pattern, e.compiled);
    Ref start = interop::int_(pos);
    // `at_start` picks `re.match`, which anchors at `pos`, instead of `re.search`.
    Ref found = interop::call_method(pattern, e.at_start ? QOR_STR("match") : QOR_STR("search"), {k.obj, start.get()});
    if (found.get() == Py_None) return false;
    Ref regs = interop::getattr(found.get(), QOR_STR("regs"));
    // The spans below are read up to index `e.groups`, so `regs` must be a tuple with at least
    // `groups + 1` pairs (the whole match, then each group).
    if (!interop::TupleView::fits(regs.get()) || interop::TupleView(regs.get()).size() < e.groups + 1)
        interop::raise(PyExc_SystemError, "unexpected match object");
    interop::TupleView spans(regs.get());
    m.all = span_of(spans, 0);
    // The engine's group i+1 becomes `m.g[i]`; entries of `m.g` beyond `e.groups` are left as they
    // were.
    for (int i = 0; i < e.groups; ++i) m.g[i] = span_of(spans, i + 1);
    return true;
}

// ===========================================================================
// Substitution

Ref substitute(Rewrite& r, PyObject* key) {
    Key k(key);
    // Non-ASCII text, str subclasses and non-str objects go to `pattern.sub`, so the engine's
    // replacement syntax and its errors apply. The replacement str is made once and kept in
    // `repl_text`.
    if (!k.ascii) {
        PyObject* pattern = compiled(r.pattern, r.compiled);
        PyObject* repl = interop::made_once(r.repl_text, [&r] { return interop::str(r.repl); });
        return interop::call_method(pattern, QOR_STR("sub"), {repl, key});
    }
    AsciiOut out;
    Py_ssize_t last = 0;
    bool replaced = false;
    // At each position `r.at` gives the end of an occurrence or -1, and -1 moves on one character.
    // For example, in "ab12" with one occurrence at [2,4): i=0 and i=1 give -1; i=2 gives 4, so
    // "ab" and then the replacement are written, and i and last become 4.
    for (Py_ssize_t i = 0; i < k.n;) {
        Py_ssize_t e = r.at(k.s, k.n, i);
        if (e < 0) {
            ++i;
            continue;
        }
        out.append(k.s + last, i - last);
        r.emit(k.s, i, e, out);
        // Resuming at the occurrence's end keeps occurrences from overlapping, as `re.sub` does.
        i = last = e;
        replaced = true;
    }
    // With no occurrence, the key object itself is handed back instead of a new string.
    if (!replaced) return Ref::borrow(key);
    // Appends the text after the last occurrence.
    out.append(k.s + last, k.n - last);
    return out.finish();
}

void AsciiOut::spill(const unsigned char* s, size_t n) {
    // On the first overflow, the bytes held in `small_` move to `heap_`. From then on every append
    // goes to `heap_`, because `append` checks `spilled_` first.
    if (!spilled_) {
        heap_.assign(small_, n_);
        spilled_ = true;
    }
    heap_.append(reinterpret_cast<const char*>(s), n);
}

Ref AsciiOut::finish() const {
    if (spilled_) return interop::ascii(heap_);
    return interop::ascii(std::string_view(small_, n_));
}

}  // namespace pattern
