// The user client's sectioned data store: the bodies of its methods (the
// class is assembled in client.cpp). The native core is in client/store.
#pragma once

#include "interop/interop.h"

namespace user {

interop::Ref get_file_con(const interop::Args& a);
interop::Ref pick_qor_file_ztc(const interop::Args& a);
interop::Ref write_data_to_file(const interop::Args& a);
interop::Ref update_toZTC(const interop::Args& a);
interop::Ref query_data(const interop::Args& a);
interop::Ref sync_data(const interop::Args& a);
interop::Ref delete_file(const interop::Args& a);

// Closes the connections of the client's pairs (the lists keep them);
// failures are logged and the others are closed all the same.
void release_pairs(PyObject* self);

}  // namespace user
