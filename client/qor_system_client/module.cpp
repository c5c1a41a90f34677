// Module entry of qor_system_client: imports what the module uses, records
// the folder of its own file, then binds the module's names in the order of
// its definitions.
//
// The module initialises in phases, so that its own file name (__file__) is
// known when its names are defined.
#include "connection/txcon.h"
#include "interop/interop.h"
#include "system/client.h"
#include "system/timekeys.h"
#include "timekeys/timekeys.h"

namespace {

using interop::Ref;

// The imported names, in the order the module binds them: standard modules,
// then (module, attribute) for the classes taken from a module.
struct Import {
    const char* bound_as;
    const char* module;
    const char* attribute;  // NULL: the module itself
};
const Import kImports[] = {
    {"copy", "copy", nullptr},
    {"json", "json", nullptr},
    {"os", "os", nullptr},
    {"queue", "queue", nullptr},
    {"random", "random", nullptr},
    {"string", "string", nullptr},
    {"sys", "sys", nullptr},
    {"threading", "threading", nullptr},
    {"time", "time", nullptr},
    {"re", "re", nullptr},
    {"datetime", "datetime", "datetime"},
    {"tqdm", "tqdm", "tqdm"},  // before the messaging library: when both are missing, the error names tqdm
    {"tx", "vun.tx", nullptr},
    {"logging", "logging", nullptr},
};

// The absolute, normalised folder of the module's own file (links kept).
Ref own_folder(PyObject* module) {
    Ref file = Ref::check(PyModule_GetFilenameObject(module));
    Ref path = interop::getattr(interop::stdlib("os"), "path");
    Ref absolute = interop::call_method(path.get(), "abspath", {file.get()});
    return interop::call_method(path.get(), "dirname", {absolute.get()});
}

Ref define(PyObject* module) {
    if (!interop::init(module)) interop::throw_error();
    PyObject* globals = PyModule_GetDict(module);
    // a failing import reaches the importer unchanged, before anything below
    for (const Import& i : kImports) {
        Ref m = interop::import(i.module);
        interop::bind(module, i.bound_as, i.attribute ? interop::getattr(m.get(), i.attribute).get() : m.get());
    }
    Ref folder = own_folder(module);
    interop::bind(module, "current_dir", folder.get());
    Ref search_path = interop::getattr(interop::stdlib("sys"), "path");
    interop::call_method(search_path.get(), "append", {folder.get()});

    interop::bind(module, "TxCon_test", connection::make_txcon_test(globals).get());
    interop::bind(module, "TxCon", connection::make_txcon_class(globals).get());
    timekeys::bind_patterns(module);
    for (const char* name : {"convert_ts", "strtime_to_ts", "strtime_to_us", "is_valid_ts"})
        interop::bind(module, name, timekeys::make_function(name, globals).get());
    interop::bind(module, "convert_update_data", system_client::make_convert_update_data(globals).get());
    interop::bind(module, "convert_data_to_time", system_client::make_convert_data_to_time(globals).get());
    for (const char* name : {"convert_data_to_timestamp", "convert_data_timefmt"})
        interop::bind(module, name, timekeys::make_function(name, globals).get());
    interop::bind(module, "QorSystemOper", system_client::make_oper_class(globals).get());
    interop::bind(module, "is_valid_res", system_client::make_is_valid_res(globals).get());
    interop::bind(module, "res_method_to_method", system_client::make_res_method_to_method(globals).get());
    interop::bind(module, "QorSystemClient", system_client::make_system_client_class(globals).get());
    return Ref::borrow(module);
}

int exec_module(PyObject* module) {
    PyObject* r = interop::guard([&] { return define(module); });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "qor_system_client", nullptr, 0, nullptr,
                          module_slots,          nullptr,             nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_qor_system_client(void) { return PyModuleDef_Init(&module_def); }
