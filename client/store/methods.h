// The user client's sectioned data store: the bodies of its methods (the
// class is assembled in user/client.cpp) and what the data operations ask
// of it.
//
// A node's data lives on the server centre in two lists, "<tree_id>_meta"
// (the frequency word, then one section key per section) and
// "<tree_id>_file" (one JSON text per section, same order), kept on every
// connection pair of the client. Section texts are read and written by the
// native codec over raw spans: a stored text in our writer's own form keeps
// its members' raw text, and only what a call touches or returns becomes an
// interpreter object; any other text goes through the json module.
//
// The store's files (README "Layout" says more): codec.* the native core;
// sections.* section texts and values as the interpreter sees them;
// node_order.* one queue of mutations per node and centre; this header the
// methods; lists.* a node's lists and the records; pairs.cpp the connection
// pairs; write.cpp, delete.cpp, query.cpp, sync.cpp one method each. The
// methods and what they share are QorUserClient's, in its namespace (user);
// what knows nothing of the client (codec, sections, node order) is in
// namespace store.
#pragma once

#include "interop/interop.h"
#include "store/node_order.h"

namespace user {

// The parameters of the store's methods that the data operations run.
#define QOR_WRITE_DATA_TO_FILE_PARAMS(X) X(self) X(index) X(tree_id) X(request_id) X(file_con) X(data) X(frequency)
#define QOR_UPDATE_TO_ZTC_PARAMS(X) X(self) X(data) X(request_id) X(tree_id) X(frequency)
#define QOR_QUERY_DATA_PARAMS(X) X(self) X(request_id) X(tree_id) X(query_tuple) X(data_type) X(is_sync)
#define QOR_DELETE_FILE_PARAMS(X) X(self) X(request_id) X(tree_id) X(tree_info) X(query_tuple) X(is_sync)
QOR_PARAMS(WriteDataToFileParams, QOR_WRITE_DATA_TO_FILE_PARAMS);
QOR_PARAMS(UpdateToZtcParams, QOR_UPDATE_TO_ZTC_PARAMS);
QOR_PARAMS(QueryDataParams, QOR_QUERY_DATA_PARAMS);
QOR_PARAMS(DeleteFileParams, QOR_DELETE_FILE_PARAMS);

interop::Ref get_file_con(const interop::Args& a);
interop::Ref pick_qor_file_ztc(const interop::Args& a);
interop::Ref write_data_to_file(const interop::Args& a);
interop::Ref update_toZTC(const interop::Args& a);
interop::Ref query_data(const interop::Args& a);
interop::Ref sync_data(const interop::Args& a);
interop::Ref delete_file(const interop::Args& a);

// Before a write: the frequency word node `tree_id`'s lists were first
// written with, read through the first pair's read connection; None for a
// node without lists, an empty Ref when the read failed (logged). The read
// connection is kept in `first` (when given), the write's turn on the first
// pair, for the write to read through. `in_turn` (`first` waited for): the
// whole meta list is read, and kept in `first` for the write, which then
// neither reads it again nor compares the frequency a second time.
interop::Ref stored_frequency(PyObject* self, PyObject* tree_id, store::node_order::Turn* first, bool in_turn);

// Forgets every note of the process's lost appends (lists.h): in a forked
// child, for which the lists they left out of step are another process's
// doing, which the parent may be mending.
void forget_lost_answers();

// Closes the connections of the client's pairs (the lists keep them);
// failures are logged and the others are closed all the same.
void release_pairs(PyObject* self);

}  // namespace user
