// Linked into a variant of the installer with the wrapped calls of
// support/fault_injection.h: every request for an unnamed file (O_TMPFILE)
// fails as it does on file systems that have none, so that whole runs take
// the layer's other path, a copy under a temporary name.
#include <cerrno>

#include "tests/support/fault_injection.h"

namespace {

const bool unnamed_files_fail = (fail_calls_from(Call::openat, 1, EOPNOTSUPP), true);

}  // namespace
