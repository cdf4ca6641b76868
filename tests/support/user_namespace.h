#pragma once
// A user namespace for a test's child process (a death-test child, say).
#include <sys/types.h>

#include "platform/result.h"

namespace vantrel::testing {

// Moves the calling process into a new user namespace, unshared together with
// `extra_flags` (CLONE_NEWNS, for one), where it runs as `uid` and `gid`: the ids it
// has now mapped one to one, supplementary groups denied. The kernel allows this only
// to a process with a single thread; the error names the step that failed.
Result<void> enter_user_namespace(uid_t uid, gid_t gid, int extra_flags = 0);

}  // namespace vantrel::testing
