// The node locks of QorUserClient (locks.cpp): the bodies of the class's
// lock methods and their help texts. The class is assembled in client.cpp.
#pragma once

#include "interop/interop.h"

namespace user {

interop::Ref get_tree_id_lock(const interop::Args& a);
interop::Ref release_tree_id_lock(const interop::Args& a);
interop::Ref get_lock(const interop::Args& a);
interop::Ref release_lock(const interop::Args& a);

extern const char kDocGetTreeIdLock[];
extern const char kDocReleaseTreeIdLock[];

}  // namespace user
