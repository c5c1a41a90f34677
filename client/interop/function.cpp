// The function type: an object that behaves like a Python function
// (arguments bound by position or keyword with the interpreter's own error
// texts, binding as a method, __defaults__, __doc__, __qualname__,
// inspect.signature), and the module-load step that readies it. See
// interop.h for the contracts.
#include "interop/interop.h"

#include <string>
#include <structmember.h>
#include <vector>

#include "interop/interop_private.h"

namespace interop {

// ===========================================================================
// The function type

namespace {

// The object's layout. The vectorcall field is reached through tp_vectorcall_offset. name,
// qualname and params are dropped only in function_dealloc, so they stay set while the collector
// clears the other fields. defaults is null rather than an empty tuple, and when set it covers the
// last parameters. nparams equals the size of params.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* module;
    PyObject* globals;
    // Each entry comes from intern(), so a keyword name spelled the same at a call site is often
    // the very same object, which lets param_index match on identity first.
    PyObject* params;     // tuple of str
    PyObject* defaults;   // tuple, or NULL
    PyObject* dict;
    // Filled once by function_get_signature and then returned on every later request.
    PyObject* signature;  // built on first request
    PyObject* closure;    // carried object, or NULL
    PyObject* weakrefs;
    Impl impl;
    Check check;  // run before impl; null: none
    Py_ssize_t nparams;
};

// Zero-filled until init() fills its slots and readies it. Py_TYPE comparisons against it match
// this exact type only, never a subclass.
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

// Builds the interpreter's wording. For example, with nparams 3, one default and 4 given: "f()
// takes from 2 to 3 positional arguments but 4 were given". With no defaults, nparams 1 and 2
// given: "takes 1 positional argument but 2 were given". It always leaves a TypeError set and
// throws.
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

// missing holds indices into params in rising order. The repr adds the quotes, so three names give
// 'a', 'b', and 'c', and two give 'a' and 'b'.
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

// Returns the index of the parameter named key, or -1. The cheap identity pass runs before the
// value comparison. PyUnicode_Compare returns -1 together with a set error when key is not a str,
// and that error is thrown rather than read as a mismatch.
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

// The function's check, then its body, over the arguments in parameter order.
Ref run_body(FunctionObject* f, PyObject* const* a, Py_ssize_t n) {
    // Args carries the function object itself, so Args::global and Args::closure can reach its
    // globals and carried object.
    Args args{reinterpret_cast<PyObject*>(f), a, n};
    // The check set by check_methods sees the same bound arguments as the body and can throw to
    // stop the call.
    if (f->check) f->check(args);
    return f->impl(args);
}

// Binds the caller's arguments to slots in parameter order. Every slot holds a borrowed reference,
// from the caller's array or from the defaults tuple.
Ref call_function(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Py_ssize_t n = f->nparams;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // With exactly nparams positionals and no keywords, the caller's array is already in parameter
    // order and is passed on without copying.
    if (nkw == 0 && nargs == n) return run_body(f, args, n);

    PyObject* small[kMaxArgs];
    std::vector<PyObject*> large;
    PyObject** a = small;
    // Up to kMaxArgs slots live on the stack, and more go in a heap vector.
    if (n > static_cast<Py_ssize_t>(kMaxArgs)) {
        large.resize(static_cast<size_t>(n));
        a = large.data();
    }
    // A null slot means not yet bound. Positionals beyond nparams are ignored here and reported
    // only after the keywords are checked.
    for (Py_ssize_t i = 0; i < n; ++i) a[i] = i < nargs ? args[i] : nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = param_index(f, key);
        // Keyword values follow the positionals, so keyword k is args[nargs + k].
        if (i < 0)
            raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", error_name(f), key);
        // The slot is already filled by a positional or by an earlier keyword naming the same
        // parameter.
        if (a[i])
            raise_format(PyExc_TypeError, "%U() got multiple values for argument '%S'", error_name(f), key);
        a[i] = args[nargs + k];
    }
    // checked after the keywords, in the interpreter's own order
    if (nargs > n) raise_too_many(f, nargs);
    // Zero when defaults is null, so every unbound parameter is then missing.
    Py_ssize_t ndef = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    std::vector<Py_ssize_t> missing;
    for (Py_ssize_t i = nargs; i < n; ++i) {
        if (a[i]) continue;
        // The defaults cover the last ndef parameters. For example, with n = 4 and ndef = 2, slot
        // 3 gets defaults[3 - 2], which is defaults[1].
        if (i >= n - ndef)
            a[i] = PyTuple_GET_ITEM(f->defaults, i - (n - ndef));
        else
            missing.push_back(i);
    }
    // All missing names are gathered before raising, so one error lists them all.
    if (!missing.empty()) raise_missing(f, missing);
    return run_body(f, a, n);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // PyVectorcall_NARGS strips the PY_VECTORCALL_ARGUMENTS_OFFSET flag from nargsf, leaving the
    // plain count.
    return guard([&] { return call_function(as_function(self), args, PyVectorcall_NARGS(nargsf), kwnames); });
}

// Looked up on the class (obj null or None), the function comes back as it is. Looked up on an
// instance, it comes back as a bound method that passes obj as the first argument.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Visits exactly the fields function_clear clears.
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

// Untracking comes first, so the collector never meets a half-freed object. Weak references are
// cleared before any field is dropped.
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

// v is null on deletion, so del f.__name__ is refused with the same TypeError as a non-string. The
// new reference is stored before the old one is dropped, so the slot never points at a freed
// object.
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
// A function made with an empty defaults tuple stores null, so it reports None here.
PyObject* function_get_defaults(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}
// Every parameter is positional-or-keyword, so there are never keyword-only defaults.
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
            // Parameters from nparams - ndef onward get default= with the matching defaults entry,
            // using the same offset arithmetic as call_function.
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

// __defaults__, __kwdefaults__ and __signature__ have no setter, so assigning to them raises.
PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__defaults__", function_get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", function_get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A T_OBJECT member reads as None when its field is null. __globals__ is READONLY, and __doc__ and
// __module__ can be reassigned.
PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// copy.copy and copy.deepcopy find these methods, so both return the same function.
PyMethodDef function_methods[] = {
    {"__copy__", function_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", function_deepcopy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Runs in each module's exec step. The READY flag makes every call after the first return at once.
// Py_TPFLAGS_METHOD_DESCRIPTOR lets a method call pass the instance as the first positional
// without building a bound method, and tp_call routes ordinary calls through the vectorcall slot.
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

// qualname becomes "prefix.name" when a prefix is given, and is otherwise the very same object as
// name.
Ref make_function(const FunctionSpec& spec, PyObject* globals, const char* qualname_prefix, PyObject* defaults,
                  PyObject* closure) {
    Ref name = str(spec.name);
    Ref qualname = qualname_prefix ? str(std::string(qualname_prefix) + "." + spec.name) : name;
    Ref params = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(spec.params.size())));
    Py_ssize_t i = 0;
    for (const char* p : spec.params) PyTuple_SET_ITEM(params.get(), i++, intern(p));
    // The check runs before allocation. Every step that can fail runs before PyObject_GC_New, so
    // no partly filled function ever reaches function_dealloc.
    if (defaults && PyTuple_GET_SIZE(defaults) > i) raise(PyExc_SystemError, "more defaults than parameters");
    Ref doc = spec.doc ? str(spec.doc) : none();
    // __module__ is the globals' __name__, or None when that key is absent.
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
    // An empty tuple is stored as null, so call_function, the signature and __defaults__ all treat
    // it as no defaults.
    f->defaults = (defaults && PyTuple_GET_SIZE(defaults) > 0) ? Py_NewRef(defaults) : nullptr;
    f->dict = nullptr;
    f->signature = nullptr;
    f->closure = Py_XNewRef(closure);
    f->weakrefs = nullptr;
    f->impl = spec.impl;
    f->check = nullptr;
    f->nparams = i;
    // Tracking starts only after every field is set, so function_traverse never reads
    // uninitialised pointers.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

// Sets the check on every member of the class dict whose type is exactly this function type,
// except those whose names are in except. It affects only members present when it runs.
void check_methods(PyObject* cls, Check check, std::initializer_list<const char*> except) {
    PyObject* members = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(members, &pos, &name, &value)) {
        if (Py_TYPE(value) != &FunctionType) continue;
        bool excepted = false;
        for (const char* e : except) excepted = excepted || PyUnicode_CompareWithASCIIString(name, e) == 0;
        if (!excepted) as_function(value)->check = check;
    }
}

// Compares the type first, so impl is only read from a real function object.
bool runs(PyObject* fn, Impl impl) { return Py_TYPE(fn) == &FunctionType && as_function(fn)->impl == impl; }

// Looks the name up only in the function's globals dict, not in builtins. The result is borrowed.
// A lookup error is thrown, and an absent name raises NameError with the interpreter's wording.
Ref Args::global(PyObject* name) const {
    PyObject* globals = as_function(fn)->globals;
    PyObject* v = PyDict_GetItemWithError(globals, name);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) throw_error();
    raise_format(PyExc_NameError, "name '%U' is not defined", name);
}

PyObject* Args::globals() const { return as_function(fn)->globals; }

// Null when make_function was given no closure.
PyObject* Args::closure() const { return as_function(fn)->closure; }

}  // namespace interop
