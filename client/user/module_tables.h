// The user module's tables and constants: result-code texts, operation names
// with their reply tags, query types and the open time bounds.
#pragma once

#include "engine/engine.h"
#include "interop/interop.h"

namespace user {

// The result codes of the records the client builds; g_result_msg gives each
// its message (module_tables.cpp lists them in the table's order).
enum ResultCode : long {
    kSent = 0, kDone = 1, kBadArgument = -98, kTimedOut = engine::kTimedOut, kEndBeforeStart = -97,
    kCountBelowOne = -96, kNoTags = -95, kMixedFrequency = -94, kNoStore = -93, kFileBusy = -92,
    kWriteFailed = -91, kBadFormat = -90, kNoData = -89, kNoNode = -88, kNoMetadata = -87,
};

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
