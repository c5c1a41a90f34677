// Module entry of qor_system_client: binds the module's names in the order
// of its definitions.
#include "connection/txcon.h"
#include "interop/interop.h"
#include "system/timekeys.h"
#include "timekeys/timekeys.h"

namespace {

using interop::Ref;

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "qor_system_client", nullptr, -1, nullptr,
                          nullptr,               nullptr,             nullptr,   nullptr};

Ref define(PyObject* module) {
    if (!interop::init(module)) interop::throw_error();
    PyObject* globals = PyModule_GetDict(module);
    // the messaging library; a failing import reaches the importer unchanged
    interop::bind(module, "tx", interop::import("vun.tx").get());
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
    return Ref::borrow(module);
}

}  // namespace

PyMODINIT_FUNC PyInit_qor_system_client(void) {
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    return interop::guard([&] { return define(module.get()); });
}
