// The server-centre connection: class TxCon and the probe TxCon_test, built
// for the module whose namespace is `globals` (they read the messaging
// library from its name `tx` at each use).
#pragma once

#include "interop/interop.h"

namespace connection {

interop::Ref make_txcon_class(PyObject* globals);
interop::Ref make_txcon_test(PyObject* globals);

// Binds the module's first names: the messaging library as `tx` (a failing
// import reaches the importer unchanged), then TxCon_test and TxCon.
void bind(PyObject* module, PyObject* globals);

}  // namespace connection
