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

namespace {

// A bound, so that a directory where every such name is taken fails the
// call rather than keep it looping.
constexpr int kTries = 100;

void temporary_name(char* out, std::size_t size) {
    static unsigned serial;
    std::snprintf(out, size, ".korimba.%ld.%u.tmp", static_cast<long>(getpid()), serial++);
}

// What open_temporary makes at a name: the file, open for writing.
struct NewFile {
    int directory;
    int fd;
};

int create_file(const char* name, void* context) {
    NewFile* file = static_cast<NewFile*>(context);
    file->fd = openat(file->directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return file->fd >= 0 ? 0 : errno;
}

}  // namespace

int posix_layer::make_temporary(char* out, std::size_t size, int (*make)(const char* name, void* context),
                                void* context) {
    int error = EEXIST;
    for (int attempt = 0; attempt < kTries && error == EEXIST; ++attempt) {
        temporary_name(out, size);
        error = make(out, context);
    }
    if (error != 0) {
        out[0] = '\0';
        errno = error;
    }
    return error;
}

int posix_layer::open_temporary(int directory, char* temporary, std::size_t size) {
    NewFile file = {directory, -1};
    return make_temporary(temporary, size, create_file, &file) == 0 ? file.fd : -1;
}
