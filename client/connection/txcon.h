// The server-centre connection: class TxCon and the probe TxCon_test, built
// for the module whose namespace is `globals` (they read the messaging
// library from its name `tx` at each use).
#pragma once

#include "interop/interop.h"

namespace connection {

// TxCon's methods that are called by name, by TxCon itself and by the store
// on its connections; looked up on the instance at each call, and checked
// against the class when it is made.
#define QOR_TXCON_METHODS(X)                                                                          \
    X(connect_ztc) X(start_heart_beat) X(get) X(put) X(get_size) X(get_data) X(get_all_data) X(append_data) \
        X(change_data) X(tx_close)
enum class Method { QOR_TXCON_METHODS(QOR_NAME_ENUM) };
extern const interop::Names<Method> kMethods;

// While one lives, TxCon's text read (get_data) in this thread hands back
// whatever the library answered, a failure code included, where it would
// refuse an answer that is no text with a TypeError: for the store, which
// judges each answer of its reads itself and logs a failure as the
// library's answer. A get_data put in TxCon's place is called as it is.
class AnswerAsIs {
public:
    AnswerAsIs();
    ~AnswerAsIs();
    AnswerAsIs(const AnswerAsIs&) = delete;
    AnswerAsIs& operator=(const AnswerAsIs&) = delete;
};

interop::Ref make_txcon_class(PyObject* globals);
interop::Ref make_txcon_test(PyObject* globals);

// Binds the module's first names: the messaging library as `tx` (a failing
// import reaches the importer unchanged), then TxCon_test and TxCon.
void bind(PyObject* module, PyObject* globals);

}  // namespace connection
