// The tree-id check and the reply-tag check.
#include "timekeys/expr.h"
#include "timekeys/timekeys.h"

namespace timekeys {

using interop::Args;
using interop::Ref;

namespace {

const char kIsValidResDoc[] = "\n    判断回包是否合法\n    ";

Expr tree_id_expr{R"re(tree_id_\d+)re", nullptr, true, 0, nullptr};

// re.match(r"tree_id_\d+", s): "tree_id_" and a decimal digit at the start
Ref check_tree_id(const Args& a) {
    PyObject* s = a[0];
    if (!PyUnicode_CheckExact(s)) {
        // the engine reads subclasses of str and refuses anything else
        Key k(s);
        Match m;
        return interop::bool_(find(tree_id_expr, k, m));
    }
    if (interop::unicode_ready(s) < 0) interop::throw_error();
    static const char prefix[] = "tree_id_";
    const Py_ssize_t len = sizeof prefix - 1;
    if (PyUnicode_GET_LENGTH(s) <= len) return interop::bool_(false);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < len; ++i)
        if (PyUnicode_READ(kind, data, i) != static_cast<Py_UCS4>(prefix[i])) return interop::bool_(false);
    return interop::bool_(Py_UNICODE_ISDECIMAL(PyUnicode_READ(kind, data, len)));
}

Ref is_valid_res(const Args& a) { return is_valid_res_of(a, "QorOper"); }

}  // namespace

Ref is_valid_res_of(const Args& a, const char* table_class) {
    // looked up at each call: an application may change the table
    Ref cls = a.global(table_class);
    Ref table = interop::getattr(cls.get(), "method_res_map");
    Ref tags = interop::call_method(table.get(), QOR_STR("values"));
    Ref it = Ref::check(PyObject_GetIter(tags.get()));
    while (PyObject* item = PyIter_Next(it.get())) {
        Ref tag = Ref::steal(item);
        Ref eq = Ref::check(PyObject_RichCompare(tag.get(), a[0], Py_EQ));
        if (interop::truthy(eq.get())) return interop::bool_(true);
    }
    if (PyErr_Occurred()) interop::throw_error();
    return interop::bool_(false);
}

Ref make_check_tree_id(PyObject* globals) {
    return interop::make_function({"check_tree_id", {"s"}, check_tree_id}, globals);
}

Ref make_is_valid_res(PyObject* globals) {
    return interop::make_function({"is_valid_res", {"res_str"}, is_valid_res, kIsValidResDoc}, globals);
}

}  // namespace timekeys
