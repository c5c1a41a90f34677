// The user client's sectioned data store.
#include "user/store.h"

#include "user/common.h"

namespace user {

// ===========================================================================
// Connection pairs

// Probes the centre once; when it answers, opens one pair (a write and a read
// connection without a channel, each blocking until the centre accepts it)
// and appends it to the two lists. Returns whether a pair exists.
Ref get_file_con(const Args& a) {
    PyObject* self = a[0];
    Ref ztc = attr(self, Attr::ztc);
    Ref probe = global(a, Global::TxCon_test);
    if (!interop::truthy(interop::call(probe.get(), {ztc.get()}).get())) return interop::bool_(false);
    Ref txcon = global(a, Global::TxCon);
    Ref writer = interop::call(txcon.get(), {ztc.get(), Py_None});
    Ref reader = interop::call(txcon.get(), {ztc.get(), Py_None});
    Ref writers = attr(self, Attr::file_put_con_list);
    interop::call_method(writers.get(), QOR_STR("append"), {writer.get()});
    interop::call_method(attr(self, Attr::file_get_con_list).get(), QOR_STR("append"), {reader.get()});
    Py_ssize_t n = PyObject_Length(writers.get());
    if (n < 0) interop::throw_error();
    return interop::bool_(n > 0);
}

}  // namespace user
