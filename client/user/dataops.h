// The data operations, the dimension query and the node requests of
// QorUserClient: the bodies of the class's methods and their help texts. The
// class itself is assembled in client.cpp.
#pragma once

#include "interop/interop.h"

namespace user {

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
