// Module entry of qor_system_client: imports what the module uses, records
// the folder of its own file and adds it to the module search path, then
// binds the module's names in the order of its definitions.
#include "connection/txcon.h"
#include "interop/interop.h"
#include "protocol/protocol.h"
#include "system/client.h"
#include "system/oper.h"
#include "system/timekey_variants.h"
#include "timekeys/timekeys.h"

namespace {

using interop::Ref;

// The imported names, in the order the module binds them.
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

void define(PyObject* module, PyObject* globals) {
    // a failing import reaches the importer unchanged, before anything below
    for (const Import& i : kImports) {
        Ref m = interop::import(i.module);
        interop::bind(module, i.bound_as, i.attribute ? interop::getattr(m.get(), i.attribute).get() : m.get());
    }
    Ref folder = own_folder(module);
    interop::bind(module, "current_dir", folder.get());
    Ref search_path = interop::getattr(interop::stdlib("sys"), "path");
    interop::call_method(search_path.get(), "append", {folder.get()});

    // binds `tx` once more, in the place it already has
    connection::bind(module, globals);
    timekeys::bind_patterns(module);
    timekeys::bind(module, globals, {"convert_ts", "strtime_to_ts", "strtime_to_us", "is_valid_ts"});
    interop::bind(module, "convert_update_data", system_client::make_convert_update_data(globals).get());
    interop::bind(module, "convert_data_to_time", system_client::make_convert_data_to_time(globals).get());
    timekeys::bind(module, globals, {"convert_data_to_timestamp", "convert_data_timefmt"});
    interop::bind(module, "QorSystemOper", system_client::make_oper_class(globals).get());
    interop::bind(module, "is_valid_res",
                  protocol::make_is_valid_res(protocol::Table::QorSystemOper, globals).get());
    interop::bind(module, "res_method_to_method", system_client::make_res_method_to_method(globals).get());
    interop::bind(module, "QorSystemClient", system_client::make_system_client_class(globals).get());
}

}  // namespace

PyMODINIT_FUNC PyInit_qor_system_client(void) { return interop::create_module("qor_system_client", define); }
