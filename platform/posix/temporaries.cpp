// The temporary names a copy stands under where it cannot be an unnamed
// file, and an old file's second name while it is replaced.
//
// Each is made by a call that fails when the name exists (O_EXCL, link),
// and only then used or removed by the process that made it: the name
// itself, built from the process ID, is unique only on one machine and in
// one PID namespace, and two runs that pick the same one are kept apart by
// that failure alone. Nothing ever removes a temporary that this process
// did not make: a killed run's stays where it is (docs/linux-layer.md says
// how to remove it).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/layer.h"

void posix_layer::temporary_name(char* out, std::size_t size) {
    static unsigned serial;
    std::snprintf(out, size, ".korimba.%ld.%u.tmp", static_cast<long>(getpid()), serial++);
}

int posix_layer::open_temporary(int directory, char* temporary, std::size_t size) {
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary_name(temporary, size);
        fd = openat(directory, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) temporary[0] = '\0';
    return fd;
}
