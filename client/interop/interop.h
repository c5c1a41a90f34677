// The one layer between our C++ and the CPython C API.
//
// Everything that touches an interpreter object goes through here: owned
// references, calls, attribute access, the exact-type argument checks with
// their error texts, a function type that behaves like a Python function, and
// plain classes made of such functions. All of it needs the GIL.
//
// Errors: a function that fails with a Python exception set throws
// interop::Error; the boundary of every entry point (interop::guard, used by
// the function type) turns it back into NULL. C++ exceptions of other kinds
// become MemoryError or RuntimeError there. errors.h, included here, holds
// the errors' own helpers and the exit rule: what a destructor may not run
// is handed on to an ordinary frame.
//
// values.h adds the readers of built-in values (conversions, typed views,
// iteration, ASCII texts, values made once) and the error tests that go
// with them.
#pragma once

#include "interop/compat.h"
#include "interop/errors.h"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace interop {

// ---------------------------------------------------------------------------
// Owned references

// Whether dropping the last reference to o frees it without running any
// interpreter code: exact str, int, float and bytes.
inline bool frees_quietly(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBytes_Type;
}

// An owned reference. Entered only through steal() or borrow(); handed out
// with release(). The destructor decrements at once when other references
// remain or the value frees quietly; any other last reference is handed on
// to the thread's next run_deferred() (its finalizer may run code). While
// the interpreter finalizes it is leaked (the thread may then be unwound
// without the GIL).
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    // Steals p; throws Error when p is NULL (an exception is then set).
    static Ref check(PyObject* p) {
        if (!p) throw_error();
        return Ref(p);
    }
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept {
        // the new reference is in place before the old one is dropped
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() {
        if (!p_ || finalizing()) return;
        if (Py_REFCNT(p_) > 1 || frees_quietly(p_))
            Py_DECREF(p_);
        else
            defer(nullptr, p_);
    }
    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // returns the owned reference and empties this
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Errors a call may raise (PendingError and on_error: errors.h)

// Runs f() (which returns a Ref and throws Error on failure) and returns its
// result; when it raises `type` (an exception type or a tuple of them, as
// `except` takes), the error is cleared and an empty Ref comes back. Any
// other error keeps unwinding:
//   Ref v = interop::unless_raises(PyExc_KeyError, [&] { return getitem(d, k); });
template <class F>
Ref unless_raises(PyObject* type, F&& f) {
    try {
        return f();
    } catch (Error&) {
        if (!PyErr_ExceptionMatches(type)) throw;
        PyErr_Clear();
        return Ref();
    }
}

// Runs f() as unless_raises does, but an Exception it raises is logged as
// log_and_clear(where) logs it; an empty Ref then comes back.
template <class F>
Ref unless_logged(const char* where, F&& f);

// ---------------------------------------------------------------------------
// Values

// returns a new reference to the interned text; QOR_STR keeps one per call
// site for the life of the process (leaked on purpose)
PyObject* intern(const char* text);
// Interned text cached at the call site: QOR_STR("tx_con").
#define QOR_STR(text)                                              \
    ([]() -> PyObject* {                                           \
        static PyObject* cached_ = ::interop::intern(text);        \
        return cached_;                                            \
    }())

// The names one class or concern looks up at run time (instance attributes,
// module globals), listed once, in their documented order, through an
// X-macro that makes both the enumeration and the texts:
//   #define TXCON_ATTRS(X) X(ztc) X(channel)
//   enum class Attr { TXCON_ATTRS(QOR_NAME_ENUM) };
//   const char* const kAttrTexts[] = {TXCON_ATTRS(QOR_NAME_TEXT)};
//   const interop::Names<Attr> kAttrs(kAttrTexts);   // kAttrs[Attr::ztc]
// Each name is interned on first use and kept for the life of the process
// (leaked on purpose); the table itself holds raw pointers only, so it may be
// a namespace-scope constant.
#define QOR_NAME_ENUM(name) name,
#define QOR_NAME_TEXT(name) #name,

template <class E>
class Names {
public:
    static constexpr size_t kMax = 64;
    template <size_t N>
    constexpr explicit Names(const char* const (&texts)[N]) noexcept : texts_(texts), n_(N) {
        static_assert(N <= kMax, "too many names in one table");
    }
    // the interned name, borrowed; needs the GIL
    PyObject* operator[](E e) const {
        PyObject*& slot = kept_[static_cast<size_t>(e)];
        if (!slot) slot = intern(texts_[static_cast<size_t>(e)]);
        return slot;
    }
    const char* text(E e) const noexcept { return texts_[static_cast<size_t>(e)]; }
    // o.<name>, and o.<name> = v
    Ref get(PyObject* o, E e) const;
    void set(PyObject* o, E e, PyObject* v) const;
    // o.<name>(*args), the method looked up on o at each call
    Ref call(PyObject* o, E e, std::initializer_list<PyObject*> args = {}) const;
    // AttributeError naming the first name that `o` lacks: a table of a
    // class's methods is checked against the class when it is made.
    void require(PyObject* o) const;

private:
    const char* const* texts_;
    size_t n_;
    mutable PyObject* kept_[kMax] = {};
};

Ref str(const char* text);
Ref str(const std::string& text);
Ref int_(long long v);
Ref float_(double v);
Ref bool_(bool v);
inline Ref none() { return Ref::borrow(Py_None); }
Ref tuple(std::initializer_list<PyObject*> items);  // borrows the items
Ref dict();
Ref list();
// Writes to an exact list, each item borrowed (the list takes a reference
// of its own): list.append(item); list[i] = item; list[:] = items (a list).
void append(PyObject* list, PyObject* item);
void set_list_item(PyObject* list, Py_ssize_t i, PyObject* item);
void replace_all(PyObject* list, PyObject* items);

// Python's own truth test.
bool truthy(PyObject* o);
// a == b as PyObject_RichCompareBool decides it, which is not quite Python's
// ==: one object on both sides is equal before its __eq__ is asked, so for
// x = float("nan") equal(x, x) is true while x == x is False. Only an object
// whose == is not reflexive (a NaN, a class that denies itself) can tell.
// Python's containers compare their members this way (list and dict ==, `in`,
// list.index), so the members of two containers compared with it give the
// containers' own ==; elsewhere it serves where the two sides cannot be one
// object (a value just decoded or made here) or their == is reflexive (int,
// str, bool). Where a caller's value may meet itself, as in a table the
// application can fill, and plain == is what the caller sees, use
// equal_strictly.
bool equal(PyObject* a, PyObject* b);
// bool(a == b): Python's == taken as a truth test, with no identity shortcut,
// so an object whose __eq__ denies itself (a NaN) is unequal to itself.
bool equal_strictly(PyObject* a, PyObject* b);

// len(o); raises what len() raises.
inline Py_ssize_t len(PyObject* o) {
    Py_ssize_t n = PyObject_Length(o);
    if (n < 0) throw_error();
    return n;
}
// a <op> b by Python's rich comparison (op: Py_LT, Py_LE, Py_EQ, Py_NE,
// Py_GT, Py_GE), the identity shortcut of == and != included.
inline bool compare(PyObject* a, PyObject* b, int op) {
    int r = PyObject_RichCompareBool(a, b, op);
    if (r < 0) throw_error();
    return r != 0;
}
// o <op> n, n as a Python int.
inline bool compare_int(PyObject* o, long long n, int op) {
    Ref v = int_(n);
    return compare(o, v.get(), op);
}
// o == n, n as a Python int.
inline bool equals_int(PyObject* o, long long n) { return compare_int(o, n, Py_EQ); }
// str(o) as UTF-8.
std::string to_utf8(PyObject* text);

// ---------------------------------------------------------------------------
// Attributes and items

Ref getattr(PyObject* o, PyObject* name);
Ref getattr(PyObject* o, const char* name);
void setattr(PyObject* o, PyObject* name, PyObject* v);
void setattr(PyObject* o, const char* name, PyObject* v);
// d[key]; raises KeyError as the dictionary would.
Ref getitem(PyObject* o, PyObject* key);
Ref getitem(PyObject* o, const char* key);
void setitem(PyObject* o, PyObject* key, PyObject* v);
void setitem(PyObject* o, const char* key, PyObject* v);

template <class E>
Ref Names<E>::get(PyObject* o, E e) const {
    return getattr(o, (*this)[e]);
}
template <class E>
void Names<E>::set(PyObject* o, E e, PyObject* v) const {
    setattr(o, (*this)[e], v);
}
template <class E>
void Names<E>::require(PyObject* o) const {
    for (size_t i = 0; i < n_; ++i) getattr(o, (*this)[static_cast<E>(i)]);
}

// ---------------------------------------------------------------------------
// Calls (arguments are borrowed)

Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {});
Ref call(PyObject* callable, const std::vector<PyObject*>& args);
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args,
            std::initializer_list<std::pair<const char*, PyObject*>> kwargs);
Ref call_method(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args = {});
Ref call_method(PyObject* self, const char* name, std::initializer_list<PyObject*> args = {});

template <class E>
Ref Names<E>::call(PyObject* o, E e, std::initializer_list<PyObject*> args) const {
    return call_method(o, (*this)[e], args);
}

Ref import(const char* module);

// A module of the standard library (or any module), imported on first use
// and kept for the life of the process (leaked on purpose); borrowed. Its
// attributes are looked up at each use, so that an application or a test may
// replace them. Never kept through a C++ static initialiser: an import runs
// Python code and may switch threads, and a thread waiting on an
// initialiser's guard would hold the GIL against the importing one.
PyObject* stdlib(const char* name);

// Interpreter services used across the client.
void sleep(double seconds);             // time.sleep: releases the GIL, interruptible
double wall_clock();                    // time.time()
void print_line(PyObject* text);        // print(text)
void print_line(const char* text);
void log_critical(PyObject* text);      // logging.critical(text)
// The root logger's debug(text): unlike logging.debug(), it leaves an
// application's logging set-up to the application.
void log_debug(PyObject* text);
// Logs the pending Exception at critical level as "<where>: <type>: <text>"
// and clears it, so that a thread that must outlive failures goes on; what
// is no Exception (SystemExit, KeyboardInterrupt) keeps unwinding. A failure
// of the logging itself is dropped. Then runs what the failure's unwinding
// handed on (run_deferred: a lock to give back, among others), so that the
// thread's next step finds it done.
void log_and_clear(const char* where);

template <class F>
Ref unless_logged(const char* where, F&& f) {
    try {
        return f();
    } catch (Error&) {
        log_and_clear(where);
        return Ref();
    }
}

// ---------------------------------------------------------------------------
// Lines kept aside while the client holds a place in line

// No application code runs while a thread holds one of the client's places
// (among a node's mutations, in a lock's line): a logging handler, or a
// stream, that called the client back would wait for the place its own
// thread holds. So what a thread logs or prints through the functions above
// (log_critical, log_debug, print_line, log_and_clear) while it runs
// keeping_lines_aside(f) is kept aside, in order, and written once the
// outermost such f has returned or raised, the error kept aside meanwhile:
//   interop::keeping_lines_aside([&] { turn.wait(); write(); turn.end(); });
// Each function that takes a place runs what follows in it so. Lines kept by
// a thread that is ended at exit go with it.
template <class F>
decltype(auto) keeping_lines_aside(F&& f);

// Counts this thread's keeping_lines_aside under way (plain counting: safe
// on any unwind).
class LinesAside {
public:
    LinesAside();
    ~LinesAside();
    LinesAside(const LinesAside&) = delete;
    LinesAside& operator=(const LinesAside&) = delete;
};
// Writes the lines this thread kept aside, in order, unless a
// keeping_lines_aside of it is still under way. An error that a write
// raises drops the lines after it, and unwinds.
void write_lines_kept();

template <class F>
decltype(auto) keeping_lines_aside(F&& f) {
    auto aside = [&]() -> decltype(auto) {
        LinesAside counted;
        return f();
    };
    if constexpr (std::is_void_v<decltype(f())>) {
        on_error(aside, write_lines_kept);
        write_lines_kept();
    } else {
        auto result = on_error(aside, write_lines_kept);
        write_lines_kept();
        return result;
    }
}

// The operating system's id of this process (a forked child has its own).
long process_id();
// Whether this process was made by a fork after the module was loaded: only
// then can an object of the module have been made in another process.
bool forked_since_load();

// ---------------------------------------------------------------------------
// Argument and result checks

// The argument check of typed parameters: `value` must be exactly of `type`
// (subclasses refused); None passes only when none_ok. Raises TypeError
// "Argument '<param>' has incorrect type (expected <type>, got <type>)".
void check_exact(PyObject* value, PyTypeObject* type, const char* param, bool none_ok = false);
// Declared results: exactly `type` or None, else TypeError "Expected <type>, got <type>".
void check_result(PyObject* value, PyTypeObject* type);

// ---------------------------------------------------------------------------
// Functions

// The arguments of one call, in parameter order, defaults filled in; for a
// method args[0] is the instance. All borrowed.
struct Args {
    PyObject* fn;               // the function object being called
    PyObject* const* v;
    Py_ssize_t n;
    PyObject* operator[](Py_ssize_t i) const { return v[i]; }
    // A name of the module the function belongs to, looked up at call time
    // (NameError when it is missing). `name` is one kept for the process:
    // QOR_STR("...") or an entry of a Names table.
    Ref global(PyObject* name) const;
    // The module's namespace (the function's __globals__), borrowed.
    PyObject* globals() const;
    // The object the function was made to carry (make_function's
    // `closure`), borrowed; NULL when it carries none.
    PyObject* closure() const;
};

using Impl = Ref (*)(const Args&);

// A parameter list written once, through an X-macro that makes both the
// names the registration declares and the positions the body reads:
//   #define QOR_ZT_GET_PARAMS(X) X(self) X(val_name)
//   QOR_PARAMS(ZtGetParams, QOR_ZT_GET_PARAMS);
//   m("zt_get", ZtGetParams::names(), ...);   a[ZtGetParams::val_name]
#define QOR_PARAMS(Name, LIST)                                                                 \
    struct Name {                                                                              \
        enum : Py_ssize_t { LIST(QOR_NAME_ENUM) kCount };                                      \
        static constexpr const char* kNames[] = {LIST(QOR_NAME_TEXT)};                         \
        static_assert(sizeof kNames / sizeof kNames[0] == kCount, "one name per position");   \
        static std::vector<const char*> names() { return {kNames, kNames + kCount}; }          \
    }

// How one function looks from Python. `params` are the parameter names; the
// last len(defaults) of them have defaults.
struct FunctionSpec {
    const char* name;
    std::vector<const char*> params;
    Impl impl;
    const char* doc = nullptr;
};

// A check that a method runs before its body, with the same arguments: it
// raises (throws Error) to refuse the call.
using Check = void (*)(const Args&);

// A function that behaves like a Python function: positional or keyword
// arguments under its parameter names with Python's own error texts,
// __name__, __qualname__, __doc__, __module__, __defaults__, __globals__,
// inspect.signature, and binding as a method when stored in a class.
// `defaults` (a tuple, or NULL for none) is borrowed; `globals` is the
// module's dict. `closure` (borrowed, may be NULL) is an object the function
// keeps and hands to its body through Args::closure(), as a nested Python
// function keeps the variables of its enclosing method (thread bodies that
// take no arguments read their instance from it).
Ref make_function(const FunctionSpec& spec, PyObject* globals, const char* qualname_prefix = nullptr,
                  PyObject* defaults = nullptr, PyObject* closure = nullptr);
// Whether `fn` is a function that make_function made with the body `impl`.
bool runs(PyObject* fn, Impl impl);

// ---------------------------------------------------------------------------
// Classes

// One member of a class body, in definition order.
struct Member {
    const char* name;
    Ref value;
};
// A method: a function whose first parameter is the instance.
struct Method {
    FunctionSpec spec;
    std::vector<Ref> defaults;  // for the last parameters
};

// A plain class built as `class name: ...` would be: bases (object,),
// __module__ and __qualname__ set, members in order, instance attributes
// in __dict__.
Ref make_class(const char* name, PyObject* globals, const char* doc, std::vector<Member> members);
// A method member of a class under construction.
Member method(const char* class_name, PyObject* globals, Method m);

// Makes every method of `cls` that is one of our functions, except those
// named in `except`, run `check` before its body.
void check_methods(PyObject* cls, Check check, std::initializer_list<const char*> except);

// Binds a name in a module's namespace (keeps definition order).
void bind(PyObject* module, const char* name, PyObject* value);

// ---------------------------------------------------------------------------
// Locks

// Holds an interpreter lock (threading.Lock / RLock, or any object with
// acquire() and release()); acquire() blocks in the interpreter's own
// primitive (the GIL is released meanwhile). release() is the normal end; a
// failing release is reported through sys.unraisablehook. When the scope
// ends without it (an error unwinds), the destructor releases the
// interpreter's own lock types at once (their release runs no code) and
// hands the release of any other lock on to run_deferred(); while the
// interpreter finalizes it releases nothing (the thread is then being
// unwound without the GIL, and the lock dies with the process). Use it
// through holding().
class LockGuard {
public:
    explicit LockGuard(PyObject* lock);
    // Takes on `lock`, which the caller has just acquired.
    struct Adopt {};
    LockGuard(PyObject* lock, Adopt);
    ~LockGuard();
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    void release();

private:
    Ref lock_;
    bool own_type_;  // an interpreter's own lock: releases without running code
};

// Runs f() with `held` held, releases it, and returns what f returned.
template <class F>
decltype(auto) while_held(LockGuard& held, F&& f) {
    if constexpr (std::is_void_v<decltype(f())>) {
        f();
        held.release();
    } else {
        auto result = f();
        held.release();
        return result;
    }
}

// Runs f() holding `lock`, and returns what f returns:
//   return interop::holding(lock.get(), [&] { ...; return result; });
template <class F>
decltype(auto) holding(PyObject* lock, F&& f) {
    LockGuard held(lock);
    return while_held(held, f);
}

// Whether `lock` was free and is now held by the caller (acquire(False):
// never blocks).
bool try_acquire(PyObject* lock);

// Runs f() holding `lock`, as holding(lock, f) does; when the lock is held
// elsewhere, busy() runs first, before the wait:
//   interop::holding(lock.get(), [&] { log_debug(waiting) }, [&] { ... });
template <class B, class F>
decltype(auto) holding(PyObject* lock, B&& busy, F&& f) {
    std::optional<LockGuard> held;
    if (try_acquire(lock)) {
        held.emplace(lock, LockGuard::Adopt{});
    } else {
        busy();
        held.emplace(lock);
    }
    return while_held(*held, f);
}

// ---------------------------------------------------------------------------
// Threads

// threading.Thread(target=target, args=args, daemon=True), started; returns
// the thread. args may be NULL.
Ref start_daemon_thread(PyObject* target, PyObject* args = nullptr);

// ---------------------------------------------------------------------------
// Native work without the GIL

// Work over fewer bytes than this keeps the GIL: giving it up and taking it
// back would cost more than the work.
constexpr size_t kNativeReleaseBytes = size_t(1) << 16;

// Runs f() without the GIL when `bytes` (what f reads) is large, with it
// otherwise. f must not touch an interpreter object and must not wait; the
// caller keeps the texts it reads alive.
// Finalization: a daemon thread that takes the GIL back once the interpreter
// finalizes is ended there by a forced unwind. So the frames between here
// and the thread's body are no noexcept frames, and what they hold is left
// as it is while the interpreter finalizes (as Ref and LockGuard do).
template <class F>
void run_native(size_t bytes, F&& f) {
    if (bytes < kNativeReleaseBytes) {
        f();
        return;
    }
    PyThreadState* state = PyEval_SaveThread();
    try {
        f();
    } catch (...) {
        PyEval_RestoreThread(state);
        throw;
    }
    PyEval_RestoreThread(state);
}

// ---------------------------------------------------------------------------
// Entry-point boundary

// Runs f(); returns its result as a new reference, or NULL with an exception
// set. Error keeps the pending exception; std::bad_alloc becomes MemoryError,
// other C++ exceptions RuntimeError. A forced unwind passes through. What the
// call's destructors handed on is run before the caller goes on.
template <class F>
PyObject* guard(F&& f) {
    PyObject* result = nullptr;
    try {
        result = f().release();
    }
    QOR_PASS_FORCED_UNWIND
    catch (Error&) {
    }
    catch (std::bad_alloc&) {
        PyErr_NoMemory();
    }
    catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
    }
    run_deferred();
    return result;
}

// Module setup: ready the function type once per module load.
bool init(PyObject* module);

// The body of a module's PyInit: the definition of the module `name`, which
// the import machinery creates in phases: the module first, with its spec's
// attributes (__file__ among them), then the one step that readies the
// function type and calls define(module, globals) to bind the module's names
// in order. Returns the definition, or NULL with an exception set.
PyObject* create_module(const char* name, void (*define)(PyObject* module, PyObject* globals));

}  // namespace interop
