// The data operations, the dimension query and the node requests of
// QorUserClient: the bodies of the class's methods and their help texts. The
// class itself is assembled in client.cpp.
#pragma once

#include "interop/interop.h"

namespace user {

// The parameters of the public data operations, shared by the registration
// and the bodies.
#define QOR_UPDATE_DATA_PARAMS(X) \
    X(self) X(tree_id) X(data) X(is_sync) X(frequency) X(type) X(unit) X(callback) X(timeout)
#define QOR_QUERY_BY_TS_PARAMS(X) \
    X(self) X(tree_id) X(startTs) X(endTs) X(count) X(direction) X(data_type) X(is_sync) X(callback) X(timeout)
#define QOR_DELETE_DATA_PARAMS(X) X(self) X(tree_id) X(startTs) X(endTs) X(is_sync) X(callback) X(timeout)
#define QOR_QUERY_DIMENSION_DATA_PARAMS(X) X(self) X(tag_list) X(startTs) X(endTs) X(is_sync) X(callback) X(timeout)
#define QOR_GET_TREE_ID_DATA_PARAMS(X) X(self) X(tree_id) X(startTs) X(endTs) X(request_id) X(num)
QOR_PARAMS(UpdateDataParams, QOR_UPDATE_DATA_PARAMS);
QOR_PARAMS(QueryByTsParams, QOR_QUERY_BY_TS_PARAMS);
QOR_PARAMS(DeleteDataParams, QOR_DELETE_DATA_PARAMS);
QOR_PARAMS(QueryDimensionDataParams, QOR_QUERY_DIMENSION_DATA_PARAMS);
QOR_PARAMS(GetTreeIdDataParams, QOR_GET_TREE_ID_DATA_PARAMS);

interop::Ref update_data(const interop::Args& a);
interop::Ref query_by_ts(const interop::Args& a);
interop::Ref delete_data(const interop::Args& a);
interop::Ref query_dimension_data(const interop::Args& a);
interop::Ref qry_tree_id(const interop::Args& a);
interop::Ref tree_id_update(const interop::Args& a);
interop::Ref get_tree_id_data(const interop::Args& a);

extern const char kDocUpdateData[];
extern const char kDocQueryByTs[];
extern const char kDocDeleteData[];
extern const char kDocQueryDimensionData[];

}  // namespace user
