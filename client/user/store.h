// The user client's sectioned data store: its connection pairs.
#pragma once

#include "interop/interop.h"

namespace user {

// QorUserClient.get_file_con
interop::Ref get_file_con(const interop::Args& a);

}  // namespace user
