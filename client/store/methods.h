// The user client's sectioned data store: the bodies of its methods (the
// class is assembled in user/client.cpp) and what the data operations share
// with it.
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

#include "connection/txcon.h"
#include "interop/interop.h"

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

// What a read of a node list answers when it works: a text (get_data), a
// text or none for a list that does not exist (get_all_data), a count
// (get_size).
enum class Answer { text, text_or_none, count };

// con.method(*args), one read of a node list: its answer, or an empty Ref
// when the read failed (it raised an ordinary error, or gave something else
// than `want`, such as the library's error code of an unreachable centre).
// The failure is logged at critical level under `where`.
interop::Ref read_list(const char* where, PyObject* con, connection::Method method,
                       std::initializer_list<PyObject*> args, Answer want);

// Log prefix of a failed write.
extern const char kWhereWrite[];

// Closes the connections of the client's pairs (the lists keep them);
// failures are logged and the others are closed all the same.
void release_pairs(PyObject* self);

}  // namespace user
