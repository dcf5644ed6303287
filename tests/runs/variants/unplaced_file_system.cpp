// Linked into a variant of the installer with the wrapped calls of
// support/fault_injection.h: every file system it meets answers fstatfs
// with vfat's type, one the layer does not place, so it flushes the whole
// file system and keeps a replaced file's second name until the rename is
// on disk. With KORIMBA_AS_ON_VFAT=1 it also lacks what vfat lacks: unnamed
// files (O_TMPFILE fails with EOPNOTSUPP) and hard links (linkat and link
// fail with EPERM).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/support/fault_injection.h"

namespace {

constexpr unsigned long kVfat = 0x4d44;

const bool pretended = [] {
    pretend_file_system(kVfat);
    const char* as_on_vfat = std::getenv("KORIMBA_AS_ON_VFAT");
    if (as_on_vfat != nullptr && std::strcmp(as_on_vfat, "1") == 0) {
        fail_calls_from(Call::openat, 1, EOPNOTSUPP);
        fail_calls_from(Call::linkat, 1, EPERM);
        fail_calls_from(Call::link, 1, EPERM);
    }
    return true;
}();

}  // namespace
