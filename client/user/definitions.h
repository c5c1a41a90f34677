// The user module's tables and constants: result-code texts, operation names
// with their reply tags, query types and the open time bounds.
#pragma once

#include "interop/interop.h"

namespace user {

// g_result_msg: result code -> message of every record the client builds.
interop::Ref make_result_messages();
// class QorOper: operation names, reply tags and method_res_map.
interop::Ref make_oper_class(PyObject* globals);
// class QorFileQueryType.
interop::Ref make_file_query_type_class(PyObject* globals);
// Open start and end of a time range.
extern const char kMinTimeStamp[];
extern const char kMaxTimeStamp[];

}  // namespace user
