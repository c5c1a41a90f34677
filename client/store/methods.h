// The user client's sectioned data store: the bodies of its methods (the
// class is assembled in client.cpp) and the list reads the data operations
// share with it.
//
// A node's data lives on the server centre in two lists, "<tree_id>_meta"
// (the frequency word, then one section key per section) and
// "<tree_id>_file" (one JSON text per section, same order), kept on every
// connection pair of the client. Section texts are read and written by the
// native codec over raw spans: a stored text in our writer's own form keeps
// its members' raw text, and only what a call touches or returns becomes an
// interpreter object; any other text goes through the json module.
//
// Where the store lives:
//   client/store/codec.h, codec.cpp  the native core, no interpreter objects: section texts
//                                    scanned (simdjson), our writer's form, splice, decimal ranges
//   client/user/sections.h, .cpp     the bridge to the interpreter: texts in and out, values
//                                    decoded and encoded as the json module does, write batches
//                                    checked and written, range bounds, the per-node turns
//   client/user/store.h              this header: the store's methods, list reads, pair release
//   client/user/store_shared.h, .cpp what the concerns below share: a node's lists, records and
//                                    their delivery, list reads and rewrites, the meta text split
//                                    and section choice, pool tasks that carry turns; and the
//                                    connection pairs (get_file_con, pick_qor_file_ztc,
//                                    release_pairs)
//   client/user/store_write.cpp      batch write and section merge (update_toZTC,
//                                    write_data_to_file)
//   client/user/store_delete.cpp     range deletion (delete_file)
//   client/user/store_query.cpp      range query (query_data)
//   client/user/store_sync.cpp       read resynchronisation (sync_data, and the copy a query
//                                    hands to the pool)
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
