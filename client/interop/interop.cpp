// The interpreter layer: values, attributes and items, calls and the
// standard modules, checks, plain classes and modules, locks and threads.
// Errors and the work destructors hand on stand in errors.cpp, the function
// type in function.cpp. See interop.h for the contracts.
#include "interop/interop.h"

#include <cstring>
#include <optional>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "interop/interop_private.h"

namespace interop {

// ===========================================================================
// Values

PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw_error();
    return s;  // kept for the life of the process
}

Ref str(const char* text) { return Ref::check(PyUnicode_FromString(text)); }
Ref str(const std::string& text) {
    return Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
Ref int_(long long v) { return Ref::check(PyLong_FromLongLong(v)); }
Ref float_(double v) { return Ref::check(PyFloat_FromDouble(v)); }
Ref bool_(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

Ref tuple(std::initializer_list<PyObject*> items) {
    Ref t = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* o : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(o));
    return t;
}
Ref dict() { return Ref::check(PyDict_New()); }
Ref list() { return Ref::check(PyList_New(0)); }

void append(PyObject* list, PyObject* item) {
    if (PyList_Append(list, item) < 0) throw_error();
}

void set_list_item(PyObject* list, Py_ssize_t i, PyObject* item) {
    // PyList_SetItem steals the reference it is given
    if (PyList_SetItem(list, i, Py_NewRef(item)) < 0) throw_error();
}

void replace_all(PyObject* list, PyObject* items) {
    if (PyList_SetSlice(list, 0, PyList_GET_SIZE(list), items) < 0) throw_error();
}

bool truthy(PyObject* o) {
    int r = PyObject_IsTrue(o);
    if (r < 0) throw_error();
    return r != 0;
}

bool equal(PyObject* a, PyObject* b) {
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) throw_error();
    return r != 0;
}

bool equal_strictly(PyObject* a, PyObject* b) {
    Ref eq = Ref::check(PyObject_RichCompare(a, b, Py_EQ));
    return truthy(eq.get());
}

std::string to_utf8(PyObject* o) {
    Ref s = Ref::check(PyObject_Str(o));
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!p) throw_error();
    return std::string(p, static_cast<size_t>(n));
}

// ===========================================================================
// Attributes and items

Ref getattr(PyObject* o, PyObject* name) { return Ref::check(PyObject_GetAttr(o, name)); }
Ref getattr(PyObject* o, const char* name) { return Ref::check(PyObject_GetAttrString(o, name)); }
void setattr(PyObject* o, PyObject* name, PyObject* v) {
    if (PyObject_SetAttr(o, name, v) < 0) throw_error();
}
void setattr(PyObject* o, const char* name, PyObject* v) {
    if (PyObject_SetAttrString(o, name, v) < 0) throw_error();
}
Ref getitem(PyObject* o, PyObject* key) { return Ref::check(PyObject_GetItem(o, key)); }
Ref getitem(PyObject* o, const char* key) { return getitem(o, str(key).get()); }
void setitem(PyObject* o, PyObject* key, PyObject* v) {
    if (PyObject_SetItem(o, key, v) < 0) throw_error();
}
void setitem(PyObject* o, const char* key, PyObject* v) { setitem(o, str(key).get(), v); }

// ===========================================================================
// Calls

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
    if (args.size() > kMaxArgs) raise(PyExc_SystemError, "too many arguments");
    PyObject* a[kMaxArgs + 1];
    size_t n = 0;
    for (PyObject* o : args) a[1 + n++] = o;
    return Ref::check(PyObject_Vectorcall(callable, a + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref call(PyObject* callable, const std::vector<PyObject*>& args) {
    return Ref::check(PyObject_Vectorcall(callable, args.data(), args.size(), nullptr));
}

Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args,
            std::initializer_list<std::pair<const char*, PyObject*>> kwargs) {
    if (args.size() + kwargs.size() > kMaxArgs) raise(PyExc_SystemError, "too many arguments");
    PyObject* a[kMaxArgs + 1];
    size_t n = 0;
    for (PyObject* o : args) a[1 + n++] = o;
    Ref names = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    Py_ssize_t k = 0;
    for (auto& kv : kwargs) {
        PyTuple_SET_ITEM(names.get(), k++, intern(kv.first));  // the tuple takes intern's reference
        a[1 + n + static_cast<size_t>(k) - 1] = kv.second;
    }
    return Ref::check(PyObject_Vectorcall(callable, a + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}

Ref call_method(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args) {
    if (args.size() >= kMaxArgs) raise(PyExc_SystemError, "too many arguments");
    PyObject* a[kMaxArgs + 1];
    size_t n = 0;
    a[n++] = self;
    for (PyObject* o : args) a[n++] = o;
    return Ref::check(PyObject_VectorcallMethod(name, a, n, nullptr));
}

Ref call_method(PyObject* self, const char* name, std::initializer_list<PyObject*> args) {
    Ref n = Ref::steal(intern(name));
    return call_method(self, n.get(), args);
}

Ref import(const char* module) { return Ref::check(PyImport_ImportModule(module)); }

namespace {
// The modules kept so far; constant-initialised, filled under the GIL.
struct KeptModule {
    const char* name;
    PyObject* module;
};
KeptModule kept_modules[32];

PyObject* find_kept(const char* name) {
    for (const KeptModule& k : kept_modules) {
        if (!k.name) break;
        if (k.name == name || std::strcmp(k.name, name) == 0) return k.module;
    }
    return nullptr;
}

PyObject* time_module() { return stdlib("time"); }
}  // namespace

PyObject* stdlib(const char* name) {
    if (PyObject* m = find_kept(name)) return m;
    Ref module = import(name);  // may switch threads: look again afterwards
    if (PyObject* m = find_kept(name)) return m;
    for (KeptModule& k : kept_modules) {
        if (k.name) continue;
        k.module = module.release();
        k.name = name;
        return k.module;
    }
    return module.release();  // more modules than slots: this reference is leaked
}

void sleep(double seconds) {
    Ref f = getattr(time_module(), QOR_STR("sleep"));
    Ref s = float_(seconds);
    call(f.get(), {s.get()});
}

namespace {
bool forked = false;
}  // namespace

void note_fork_in_child() { forked = true; }

bool forked_since_load() { return forked; }

long process_id() {
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

double wall_clock() {
    Ref f = getattr(time_module(), QOR_STR("time"));
    Ref t = call(f.get());
    double v = PyFloat_AsDouble(t.get());
    if (v == -1.0 && PyErr_Occurred()) throw_error();
    return v;
}

// ===========================================================================
// Lines written, or kept aside (keeping_lines_aside)

namespace {

enum class LineKind { printed, critical, debug };

void write_line(LineKind kind, PyObject* text) {
    switch (kind) {
        case LineKind::printed:
            call(getattr(stdlib("builtins"), QOR_STR("print")).get(), {text});
            return;
        case LineKind::critical:
            call(getattr(stdlib("logging"), QOR_STR("critical")).get(), {text});
            return;
        case LineKind::debug: {
            Ref root = call(getattr(stdlib("logging"), QOR_STR("getLogger")).get());
            call_method(root.get(), QOR_STR("debug"), {text});
            return;
        }
    }
}

// The keeping_lines_aside under way in this thread, and the lines kept
// meanwhile (each text a reference of its own).
thread_local int lines_aside = 0;
struct KeptLine {
    LineKind kind;
    PyObject* text;
};
thread_local std::vector<KeptLine> kept_lines;

// Writes the line now, or keeps it aside.
void line(LineKind kind, PyObject* text) {
    if (lines_aside == 0) return write_line(kind, text);
    kept_lines.push_back(KeptLine{kind, text});
    Py_INCREF(text);
}

}  // namespace

LinesAside::LinesAside() { ++lines_aside; }
LinesAside::~LinesAside() { --lines_aside; }

void write_lines_kept() {
    if (lines_aside > 0 || kept_lines.empty()) return;
    // what an unwinding handed on (a place to end, among others) goes first:
    // a handler that calls the client back must not find it held
    run_deferred();
    std::vector<std::pair<LineKind, Ref>> lines;
    lines.reserve(kept_lines.size());
    for (const KeptLine& k : kept_lines) lines.emplace_back(k.kind, Ref::steal(k.text));
    kept_lines.clear();
    // a handler that calls the client back keeps and writes its own lines
    for (const auto& l : lines) write_line(l.first, l.second.get());
}

void print_line(PyObject* text) { line(LineKind::printed, text); }

void print_line(const char* text) { print_line(str(text).get()); }

void log_critical(PyObject* text) { line(LineKind::critical, text); }

void log_debug(PyObject* text) { line(LineKind::debug, text); }

void log_and_clear(const char* where) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
    Ref msg;
    {
        PendingError e;
        msg = Ref::steal(PyUnicode_FromFormat("%s: %s: %S", where,
                                              reinterpret_cast<PyTypeObject*>(e.type())->tp_name,
                                              e.value() ? e.value() : Py_None));
        e.discard();
    }
    if (!msg) {
        PyErr_Clear();
        return;
    }
    unless_raises(PyExc_Exception, [&] {
        log_critical(msg.get());
        return none();
    });
    run_deferred();
}

// ===========================================================================
// Checks

void check_exact(PyObject* value, PyTypeObject* type, const char* param, bool none_ok) {
    if (Py_TYPE(value) == type || (none_ok && value == Py_None)) return;
    raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                 type->tp_name, Py_TYPE(value)->tp_name);
}

void check_result(PyObject* value, PyTypeObject* type) {
    if (Py_TYPE(value) == type || value == Py_None) return;
    raise_format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(value)->tp_name);
}

// ===========================================================================
// Classes

Member method(const char* class_name, PyObject* globals, Method m) {
    Ref defaults;
    if (!m.defaults.empty()) {
        defaults = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(m.defaults.size())));
        Py_ssize_t i = 0;
        for (Ref& d : m.defaults) PyTuple_SET_ITEM(defaults.get(), i++, d.release());
    }
    return Member{m.spec.name, make_function(m.spec, globals, class_name, defaults.get())};
}

Ref make_class(const char* name, PyObject* globals, const char* doc, std::vector<Member> members) {
    Ref ns = dict();
    PyObject* module = PyDict_GetItemWithError(globals, QOR_STR("__name__"));
    if (!module) {
        if (PyErr_Occurred()) throw_error();
        module = Py_None;
    }
    setitem(ns.get(), "__module__", module);
    setitem(ns.get(), "__qualname__", str(name).get());
    if (doc) setitem(ns.get(), "__doc__", str(doc).get());
    for (Member& m : members) setitem(ns.get(), m.name, m.value.get());
    Ref bases = tuple({reinterpret_cast<PyObject*>(&PyBaseObject_Type)});
    Ref n = str(name);
    return call(reinterpret_cast<PyObject*>(&PyType_Type), {n.get(), bases.get(), ns.get()});
}

namespace {

// A module's definition and the function that binds its names; the step
// finds the one through the other.
struct ModuleDefinition {
    PyModuleDef def;
    void (*define)(PyObject* module, PyObject* globals);
    PyModuleDef_Slot slots[2];
};

int exec_module(PyObject* module) {
    PyObject* r = guard([&] {
        if (!init(module)) throw_error();
        register_exit_hook();
        auto* d = reinterpret_cast<ModuleDefinition*>(PyModule_GetDef(module));
        d->define(module, PyModule_GetDict(module));
        return Ref::borrow(module);
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

}  // namespace

PyObject* create_module(const char* name, void (*define)(PyObject* module, PyObject* globals)) {
    // The definition must outlive the module, and the interpreter forgets it at
    // exit: static storage, not a heap block nothing points to any more. Each
    // module links its own copy of this layer, so each has its own definition,
    // reused if a failed import is tried again.
    static ModuleDefinition d{{PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
                              nullptr,
                              {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}}};
    d.def.m_name = name;
    d.def.m_slots = d.slots;
    d.define = define;
    return PyModuleDef_Init(&d.def);
}

void bind(PyObject* module, const char* name, PyObject* value) {
    if (PyModule_AddObjectRef(module, name, value) < 0) throw_error();
}

// ===========================================================================
// Locks

namespace {
// interned once, before any destructor needs it
PyObject* release_name() { return QOR_STR("release"); }

// threading.Lock's and threading.RLock's types (_thread's own), looked up
// once and kept for the life of the process
bool own_lock_type(PyObject* lock) {
    static PyObject* lock_type = nullptr;
    static PyObject* rlock_type = nullptr;
    if (!rlock_type) {
        PyObject* thread = stdlib("_thread");
        Ref l = getattr(thread, "LockType");
        Ref r = getattr(thread, "RLock");
        lock_type = l.release();
        rlock_type = r.release();
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(lock));
    return type == lock_type || type == rlock_type;
}

// Deferred: releases the lock (consumed); a failure is reported.
void release_later(PyObject* lock, PyObject*, PyObject*) {
    Ref kept = Ref::steal(lock);
    Ref r = Ref::steal(PyObject_CallMethodObjArgs(lock, release_name(), nullptr));
    if (!r) PyErr_WriteUnraisable(lock);
}

}  // namespace

LockGuard::LockGuard(PyObject* lock) : lock_(Ref::borrow(lock)), own_type_(own_lock_type(lock)) {
    release_name();
    call_method(lock, QOR_STR("acquire"));
}

LockGuard::LockGuard(PyObject* lock, Adopt) : lock_(Ref::borrow(lock)), own_type_(own_lock_type(lock)) {
    release_name();
}

bool try_acquire(PyObject* lock) {
    own_lock_type(lock);  // looked up before: the guard that adopts the lock raises nothing
    Ref taken = call_method(lock, QOR_STR("acquire"), {Py_False});
    return truthy(taken.get());
}

void LockGuard::release() {
    Ref lock = std::move(lock_);
    std::optional<Cleanup> cleanup;
    if (!own_type_) cleanup.emplace();  // an application's lock may run any code
    Ref r = Ref::steal(PyObject_CallMethodObjArgs(lock.get(), release_name(), nullptr));
    if (!r) report_unraisable(lock.get());
}

// An error unwinds: the interpreter's own locks are released here (their
// release runs no code; a pending error is set aside as it is, a failure
// of the release itself handed on to be reported); any other lock is
// released by run_deferred().
LockGuard::~LockGuard() {
    if (!lock_) return;
    if (finalizing()) {
        lock_.release();
        return;
    }
    if (!own_type_) {
        defer(release_later, lock_.release());
        return;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref r = Ref::steal(PyObject_CallMethodObjArgs(lock_.get(), release_name(), nullptr));
    if (!r) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        defer(report_later, t, v, tb);
    }
    PyErr_Restore(type, value, traceback);
}

// ===========================================================================
// Threads

Ref start_daemon_thread(PyObject* target, PyObject* args) {
    Ref thread_type = getattr(stdlib("threading"), QOR_STR("Thread"));
    Ref empty;
    if (!args) {
        empty = tuple({});
        args = empty.get();
    }
    Ref t = call_kw(thread_type.get(), {}, {{"target", target}, {"args", args}, {"daemon", Py_True}});
    call_method(t.get(), QOR_STR("start"));
    return t;
}

}  // namespace interop
