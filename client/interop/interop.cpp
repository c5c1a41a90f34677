// The interpreter layer: values, calls, checks, the function type and plain
// classes. See interop.h for the contracts.
#include "interop/interop.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <structmember.h>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace interop {

// ===========================================================================
// Errors

void throw_error() {
    assert(PyErr_Occurred());
    throw Error{};
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw Error{};
}

void raise_format(PyObject* type, const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyErr_FormatV(type, format, va);
    va_end(va);
    throw Error{};
}

// ===========================================================================
// Shelters

namespace {

// Shelters open in all threads, and in this one. Each module links its own
// copy of this layer, hence its own count and its own exit hook.
std::atomic<long> open_shelters{0};
thread_local long own_shelters = 0;
// Set by the exit hook: from then on only the exiting thread opens shelters.
std::atomic<bool> exit_begun{false};
std::atomic<unsigned long> exiting_thread{0};

// atexit: the exit is about to finalize the interpreter. Closes the gate to
// every thread but this one and waits (time.sleep, the GIL released) for the
// shelters open in other threads to close.
PyObject* close_shelters(PyObject*, PyObject*) {
    return guard([] {
        exiting_thread = PyThread_get_thread_ident();
        exit_begun = true;
        double until = wall_clock() + kShelterWaitSeconds;
        while (open_shelters.load() > own_shelters && wall_clock() < until) sleep(0.001);
        return none();
    });
}

PyMethodDef close_shelters_def = {"close_shelters", close_shelters, METH_NOARGS, nullptr};

#if !defined(_WIN32)
// A forked child has only the forking thread: the other threads' shelters
// are gone with them.
void forget_other_shelters() { open_shelters = own_shelters; }
#endif

// Registers close_shelters with atexit, once per module copy.
void register_exit_hook() {
    static bool registered = false;
    if (registered) return;
    Ref hook = Ref::check(PyCFunction_New(&close_shelters_def, nullptr));
    call(getattr(stdlib("atexit"), "register").get(), {hook.get()});
#if !defined(_WIN32)
    pthread_atfork(nullptr, nullptr, forget_other_shelters);
#endif
    registered = true;
}

}  // namespace

Shelter::Shelter() noexcept {
    if (finalizing()) return;
    // counted first, the gate read after: the hook either sees this one or
    // this one sees the gate closed
    open_shelters.fetch_add(1);
    if (exit_begun.load() && PyThread_get_thread_ident() != exiting_thread.load()) {
        open_shelters.fetch_sub(1);
        return;
    }
    ++own_shelters;
    open_ = true;
}

Shelter::~Shelter() {
    if (!open_) return;
    --own_shelters;
    open_shelters.fetch_sub(1);
}

void drop_last(PyObject* p) noexcept {
    Shelter shelter;
    if (shelter) Py_DECREF(p);
}

// ===========================================================================
// Pending errors

PendingError::PendingError() {
    PyErr_Fetch(&type_, &value_, &traceback_);
    if (type_) PyErr_NormalizeException(&type_, &value_, &traceback_);
}

PendingError::~PendingError() {
    if (!type_) return;
    if (finalizing()) return;  // leaked: the thread may be unwound without the GIL
    Shelter shelter;
    if (PyErr_Occurred()) {
        if (shelter) {
            PyErr_WriteUnraisable(nullptr);
        } else {
            // leaked unreported: dropping it may run code
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
        }
    }
    restore();  // no error is pending: nothing is dropped
}

void PendingError::restore() {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
}

void PendingError::discard() noexcept {
    Ref::steal(type_), Ref::steal(value_), Ref::steal(traceback_);
    type_ = value_ = traceback_ = nullptr;
}

void write_unraisable() {
    assert(PyErr_Occurred());
    PyErr_WriteUnraisable(nullptr);
}

void PendingError::raise() {
    assert(type_);
    restore();
    throw Error{};
}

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

namespace {
constexpr size_t kMaxArgs = 16;
}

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

double wall_clock() {
    Ref f = getattr(time_module(), QOR_STR("time"));
    Ref t = call(f.get());
    double v = PyFloat_AsDouble(t.get());
    if (v == -1.0 && PyErr_Occurred()) throw_error();
    return v;
}

void print_line(PyObject* text) {
    Ref f = getattr(stdlib("builtins"), QOR_STR("print"));
    call(f.get(), {text});
}

void print_line(const char* text) { print_line(str(text).get()); }

void log_critical(PyObject* text) {
    Ref f = getattr(stdlib("logging"), QOR_STR("critical"));
    call(f.get(), {text});
}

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
// The function type

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* module;
    PyObject* globals;
    PyObject* params;     // tuple of str
    PyObject* defaults;   // tuple, or NULL
    PyObject* dict;
    PyObject* signature;  // built on first request
    PyObject* closure;    // carried object, or NULL
    PyObject* weakrefs;
    Impl impl;
    Py_ssize_t nparams;
};

PyTypeObject FunctionType;

inline FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// The name Python puts in argument errors: __qualname__ from 3.10 on.
PyObject* error_name(FunctionObject* f) {
#if PY310_PLUS
    return f->qualname;
#else
    return f->name;
#endif
}

void raise_too_many(FunctionObject* f, Py_ssize_t given) {
    Py_ssize_t ndef = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    Ref sig;
    bool plural;
    if (ndef) {
        sig = Ref::check(PyUnicode_FromFormat("from %zd to %zd", f->nparams - ndef, f->nparams));
        plural = true;
    } else {
        sig = Ref::check(PyUnicode_FromFormat("%zd", f->nparams));
        plural = f->nparams != 1;
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", error_name(f), sig.get(),
                 plural ? "s" : "", given, given == 1 ? "was" : "were");
    throw Error{};
}

void raise_missing(FunctionObject* f, const std::vector<Py_ssize_t>& missing) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    std::string names;
    size_t n = missing.size();
    for (size_t i = 0; i < n; ++i) {
        Ref r = Ref::check(PyObject_Repr(PyTuple_GET_ITEM(f->params, missing[i])));
        if (i > 0) names += (n == 2) ? " and " : (i + 1 == n ? ", and " : ", ");
        names += to_utf8(r.get());
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %s", error_name(f),
                 static_cast<Py_ssize_t>(n), n == 1 ? "" : "s", names.c_str());
    throw Error{};
}

Py_ssize_t param_index(FunctionObject* f, PyObject* key) {
    for (Py_ssize_t i = 0; i < f->nparams; ++i)
        if (PyTuple_GET_ITEM(f->params, i) == key) return i;
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        int r = PyUnicode_Compare(PyTuple_GET_ITEM(f->params, i), key);
        if (r == -1 && PyErr_Occurred()) throw_error();
        if (r == 0) return i;
    }
    return -1;
}

Ref call_function(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Py_ssize_t n = f->nparams;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0 && nargs == n) return f->impl(Args{reinterpret_cast<PyObject*>(f), args, n});

    PyObject* small[kMaxArgs];
    std::vector<PyObject*> large;
    PyObject** a = small;
    if (n > static_cast<Py_ssize_t>(kMaxArgs)) {
        large.resize(static_cast<size_t>(n));
        a = large.data();
    }
    for (Py_ssize_t i = 0; i < n; ++i) a[i] = i < nargs ? args[i] : nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = param_index(f, key);
        if (i < 0)
            raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", error_name(f), key);
        if (a[i])
            raise_format(PyExc_TypeError, "%U() got multiple values for argument '%S'", error_name(f), key);
        a[i] = args[nargs + k];
    }
    // checked after the keywords, in the interpreter's own order
    if (nargs > n) raise_too_many(f, nargs);
    Py_ssize_t ndef = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    std::vector<Py_ssize_t> missing;
    for (Py_ssize_t i = nargs; i < n; ++i) {
        if (a[i]) continue;
        if (i >= n - ndef)
            a[i] = PyTuple_GET_ITEM(f->defaults, i - (n - ndef));
        else
            missing.push_back(i);
    }
    if (!missing.empty()) raise_missing(f, missing);
    return f->impl(Args{reinterpret_cast<PyObject*>(f), a, n});
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guard([&] { return call_function(as_function(self), args, PyVectorcall_NARGS(nargsf), kwnames); });
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(f->closure);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->closure);
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->params);
    PyObject_GC_Del(self);
}

PyObject* get_text(PyObject* v) { return Py_NewRef(v); }

int set_text(PyObject** slot, PyObject* v, const char* what) {
    if (v == nullptr || !PyUnicode_Check(v)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    PyObject* old = *slot;
    *slot = Py_NewRef(v);
    Py_XDECREF(old);
    return 0;
}

PyObject* function_get_name(PyObject* self, void*) { return get_text(as_function(self)->name); }
int function_set_name(PyObject* self, PyObject* v, void*) { return set_text(&as_function(self)->name, v, "__name__"); }
PyObject* function_get_qualname(PyObject* self, void*) { return get_text(as_function(self)->qualname); }
int function_set_qualname(PyObject* self, PyObject* v, void*) {
    return set_text(&as_function(self)->qualname, v, "__qualname__");
}
PyObject* function_get_defaults(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}
PyObject* function_get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// inspect.Signature of the parameters, all positional-or-keyword.
PyObject* function_get_signature(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (f->signature) return Py_NewRef(f->signature);
    return guard([&] {
        PyObject* inspect = stdlib("inspect");
        Ref parameter = getattr(inspect, "Parameter");
        Ref kind = getattr(parameter.get(), "POSITIONAL_OR_KEYWORD");
        Ref params = list();
        Py_ssize_t ndef = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        for (Py_ssize_t i = 0; i < f->nparams; ++i) {
            PyObject* name = PyTuple_GET_ITEM(f->params, i);
            Ref p = (i >= f->nparams - ndef)
                        ? call_kw(parameter.get(), {name, kind.get()},
                                  {{"default", PyTuple_GET_ITEM(f->defaults, i - (f->nparams - ndef))}})
                        : call(parameter.get(), {name, kind.get()});
            if (PyList_Append(params.get(), p.get()) < 0) throw_error();
        }
        Ref sig = call(getattr(inspect, "Signature").get(), {params.get()});
        // the import above may let another thread build and keep one first
        if (!f->signature) f->signature = Py_NewRef(sig.get());
        return Ref::borrow(f->signature);
    });
}

// Functions are shared, never copied (as Python's own are).
PyObject* function_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }
PyObject* function_deepcopy(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__defaults__", function_get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", function_get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__copy__", function_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", function_deepcopy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool init(PyObject*) {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return true;
    FunctionType.tp_name = "function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_members = function_members;
    FunctionType.tp_methods = function_methods;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    return PyType_Ready(&FunctionType) == 0;
}

Ref make_function(const FunctionSpec& spec, PyObject* globals, const char* qualname_prefix, PyObject* defaults,
                  PyObject* closure) {
    Ref name = str(spec.name);
    Ref qualname = qualname_prefix ? str(std::string(qualname_prefix) + "." + spec.name) : name;
    Ref params = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(spec.params.size())));
    Py_ssize_t i = 0;
    for (const char* p : spec.params) PyTuple_SET_ITEM(params.get(), i++, intern(p));
    if (defaults && PyTuple_GET_SIZE(defaults) > i) raise(PyExc_SystemError, "more defaults than parameters");
    Ref doc = spec.doc ? str(spec.doc) : none();
    PyObject* module = PyDict_GetItemWithError(globals, QOR_STR("__name__"));
    if (!module && PyErr_Occurred()) throw_error();

    FunctionObject* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) throw_error();
    f->vectorcall = function_vectorcall;
    f->name = name.release();
    f->qualname = qualname.release();
    f->doc = doc.release();
    f->module = Py_NewRef(module ? module : Py_None);
    f->globals = Py_NewRef(globals);
    f->params = params.release();
    f->defaults = (defaults && PyTuple_GET_SIZE(defaults) > 0) ? Py_NewRef(defaults) : nullptr;
    f->dict = nullptr;
    f->signature = nullptr;
    f->closure = Py_XNewRef(closure);
    f->weakrefs = nullptr;
    f->impl = spec.impl;
    f->nparams = i;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

Ref Args::global(PyObject* name) const {
    PyObject* globals = as_function(fn)->globals;
    PyObject* v = PyDict_GetItemWithError(globals, name);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) throw_error();
    raise_format(PyExc_NameError, "name '%U' is not defined", name);
}

Ref Args::global(const char* name) const {
    Ref n = Ref::steal(intern(name));
    return global(n.get());
}

PyObject* Args::globals() const { return as_function(fn)->globals; }

PyObject* Args::closure() const { return as_function(fn)->closure; }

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
}  // namespace

Held::Held(PyObject* lock) : lock_(Ref::borrow(lock)), own_type_(own_lock_type(lock)) {
    release_name();
    call_method(lock, QOR_STR("acquire"));
}

Held::~Held() {
    if (finalizing()) {
        lock_.release();
        return;
    }
    Shelter shelter;
    if (!shelter) {
        release_unsheltered();
        return;
    }
    // a destructor must not throw: keep any pending error, report our own
    PendingError kept;
    Ref r = Ref::steal(PyObject_CallMethodObjArgs(lock_.get(), release_name(), nullptr));
    if (!r) PyErr_WriteUnraisable(lock_.get());
}

// Without a shelter: the interpreter's own locks are released (no code
// runs, and a pending error is set aside as it is); another lock is left
// held.
void Held::release_unsheltered() noexcept {
    if (!own_type_) {
        lock_.release();
        return;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* r = PyObject_CallMethodObjArgs(lock_.get(), release_name(), nullptr);
    if (r) {
        Py_DECREF(r);  // None
    } else {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);  // leaked unreported: dropping it may run code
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
