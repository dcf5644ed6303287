// CopyFileA for the layer, in its steps: open the regular source, check the
// destination, write the copy, name it.
//
// Stricter than Windows on purpose: the copy is written to an unnamed file
// in the target directory and only given the destination's name, in one
// step, once it is complete, so a kill or a full disk never leaves a torn
// file under the destination's name and never harms an old destination.
// Like Windows, it flushes nothing: the caller flushes the copy
// (FlushFileBuffers) and its name (MoveFileExA with write-through). A destination that is a symbolic
// link is replaced, never written through, and a source that is a symbolic
// link is not copied. A source held by the caller (move_source.cpp) is
// copied from the held file itself; any other is leased for the copy, and
// like Windows, the copy fails with ERROR_SHARING_VIOLATION while another
// process has it open for writing. The copy keeps what mv keeps
// (copy_data.cpp); where no unnamed file can be had, it stands under a
// temporary name meanwhile (temporaries.cpp).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/layer.h"

using namespace posix_layer;

namespace {

// What a copy holds open, closed whatever its outcome.
struct Copy {
    int source = -1;
    bool borrowed = false;       // the source is the caller's held file
    int directory = -1;          // the destination's, pinned: not closed here
    int file = -1;               // the copy itself
    const char* name = nullptr;  // the destination's name in its directory
    bool exists = false;         // whether that name was taken when looked at
    char temporary[64] = "";     // the copy's temporary name, while it has one
    ~Copy() {
        if (source >= 0 && !borrowed) close_source(source);
        if (file >= 0) close(file);
    }
};

// Whether the source and the destination are one and the same directory
// entry, which Windows refuses to copy onto itself; here it would delete the
// only copy next.
bool same_entry(const Place& source, const struct stat& destination, int destination_dir,
                const char* destination_name) {
    struct stat source_st;
    if (fstatat(source.directory, source.name, &source_st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (source_st.st_dev != destination.st_dev || source_st.st_ino != destination.st_ino) return false;
    struct stat a, b;
    if (fstatat(source.directory, ".", &a, 0) != 0 || fstat(destination_dir, &b) != 0) return true;  // be safe
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && std::strcmp(source.name, destination_name) == 0;
}

// Set once this system refused to give an unnamed file a name: without
// /proc, the direct way is granted only to privileged processes on older
// kernels. Every copy is then made under a temporary name.
bool naming_refused;

enum class Naming { named, refused, failed };

// Links the unnamed file open as fd into directory under name; errno tells
// why when it failed.
Naming give_name(int fd, int directory, const char* name) {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, directory, name, AT_SYMLINK_FOLLOW) == 0) return Naming::named;
    if (errno != ENOENT) return Naming::failed;
    if (linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) return Naming::named;
    return errno == EPERM || errno == ENOENT ? Naming::refused : Naming::failed;
}

// An unnamed copy to be named, and how its last naming went.
struct Unnamed {
    int fd;
    int directory;
    Naming naming;
};

int name_unnamed(const char* name, void* context) {
    Unnamed* copy = static_cast<Unnamed*>(context);
    copy->naming = give_name(copy->fd, copy->directory, name);
    return copy->naming == Naming::named ? 0 : errno;
}

// Names the finished unnamed copy: straight under the destination's name
// when that is free, else, where it may be replaced, under a temporary
// name, left in temporary, that is renamed over the destination afterwards.
// A name that may not be replaced and was taken meanwhile fails with EEXIST.
Naming name_copy(int copy, int directory, const char* name, bool exists, bool replace, char* temporary,
                 std::size_t size) {
    if (!exists || !replace) {
        const Naming naming = give_name(copy, directory, name);
        if (naming != Naming::failed || errno != EEXIST || !replace) return naming;
    }
    // A refusal ends the tries as a failure does: its errno is never EEXIST.
    Unnamed unnamed = {copy, directory, Naming::failed};
    make_temporary(temporary, size, name_unnamed, &unnamed);
    return unnamed.naming;
}

// Opens the source: the very file the caller holds, read from its start
// through the caller's own descriptor (which stays the caller's to close),
// or else a regular file, leased for the copy.
bool open_source(const char* path, const Place& place, Copy* copy, struct stat* source_st) {
    const int held = held_source(path);
    if (held >= 0) {
        copy->source = held;
        copy->borrowed = true;
        if (fstat(held, source_st) != 0 || !rewind_held_source()) return fail_with_errno(errno);
        return true;
    }
    copy->source = open_regular_file(place.directory, place.name, O_RDONLY, source_st);
    if (copy->source < 0) return false;
    if (lease_source(copy->source) == Lease::writer_open) {
        set_last_error(ERROR_SHARING_VIOLATION);
        return false;
    }
    return true;
}

// Whether the directory is append-only or immutable: a file made there
// could never be renamed or removed again, so a copy under a temporary name
// would outlive the run.
// The pinned descriptor may be O_PATH: statx reads the flags through it,
// and only a file system that does not report them there is asked by ioctl
// through a descriptor opened for it.
bool is_append_only(int directory) {
    constexpr unsigned long long kFlags = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    struct statx sx;
    if (statx(directory, "", AT_EMPTY_PATH, STATX_TYPE, &sx) == 0 && (sx.stx_attributes_mask & kFlags) == kFlags)
        return (sx.stx_attributes & kFlags) != 0;
    const int fd = open_directory(directory);
    if (fd < 0) return false;
    int flags = 0;
    const bool append_only = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
    close(fd);
    return append_only;
}

// Opens the destination's directory and checks the name there: Windows neither replaces a name it is told to
// keep, nor copies a file onto itself, a read-only file or a directory.
bool check_destination(const Place& source, const Place& destination, BOOL fail_if_exists, Copy* copy) {
    copy->name = destination.name;
    if (*copy->name == '\0') {
        set_last_error(ERROR_INVALID_NAME);
        return false;
    }
    copy->directory = destination.directory;
    if (is_append_only(copy->directory)) {
        set_last_error(ERROR_ACCESS_DENIED);
        return false;
    }

    // A name that must stay free is taken by a call that fails when it
    // exists (name_it): looking first would only tell the same earlier.
    if (fail_if_exists) return true;
    struct stat existing;
    copy->exists = fstatat(copy->directory, copy->name, &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!copy->exists) return true;
    if (same_entry(source, existing, copy->directory, copy->name)) {
        set_last_error(ERROR_SHARING_VIOLATION);
        return false;
    }
    if (S_ISDIR(existing.st_mode) || (S_ISREG(existing.st_mode) && (existing.st_mode & S_IWUSR) == 0)) {
        set_last_error(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// Reports a copy that failed with error, removing its temporary name.
BOOL discard(Copy* copy, int error, BOOL fail_if_exists) {
    if (copy->temporary[0] != '\0') unlinkat(copy->directory, copy->temporary, 0);
    if (error == EEXIST && fail_if_exists) {
        set_last_error(ERROR_FILE_EXISTS);
        return FALSE;
    }
    return fail_with_errno(error);
}

// Writes the copy into the destination's directory and flushes it: as an
// unnamed file where asked and the file system makes them, else under a
// temporary name.
bool write_copy(Copy* copy, const struct stat& source_st, bool unnamed, BOOL fail_if_exists) {
    copy->file = unnamed ? openat(copy->directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600) : -1;
    if (copy->file < 0) {
        if (unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail_with_errno(errno);
        copy->file = open_temporary(copy->directory, copy->temporary, sizeof copy->temporary);
        if (copy->file < 0) return fail_with_errno(errno);
    }
    return fill_copy(copy->source, copy->file, source_st) || discard(copy, errno, fail_if_exists);
}

// Gives the copy the destination's name. An unnamed copy is linked straight
// under it when that is free, else, where it may be replaced, under a
// temporary name first. A copy under a temporary name is then renamed over
// the destination, where the name may not be replaced without replacing
// any, which fails where the name was taken since it was looked at.
Naming name_it(Copy* copy, BOOL fail_if_exists) {
    if (copy->temporary[0] == '\0') {
        const Naming naming = name_copy(copy->file, copy->directory, copy->name, copy->exists, !fail_if_exists,
                                        copy->temporary, sizeof copy->temporary);
        if (naming == Naming::failed) discard(copy, errno, fail_if_exists);
        if (naming != Naming::named || copy->temporary[0] == '\0') return naming;
    }
    if (fail_if_exists ? renameat2(copy->directory, copy->temporary, copy->directory, copy->name, RENAME_NOREPLACE) == 0
                       : renameat(copy->directory, copy->temporary, copy->directory, copy->name) == 0)
        return Naming::named;
    // A file system without a rename that keeps the name: a link does
    // (where links exist), and the temporary name goes after.
    const bool linked = fail_if_exists && errno == EINVAL &&
                        linkat(copy->directory, copy->temporary, copy->directory, copy->name, 0) == 0;
    if (!linked) {
        discard(copy, errno, fail_if_exists);
        return Naming::failed;
    }
    unlinkat(copy->directory, copy->temporary, 0);
    return Naming::named;
}

}  // namespace

BOOL WINAPI CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
    char source[kPathMax], destination[kPathMax];
    Place from, to;
    if (!resolve_place(lpExistingFileName, source, &from)) return FALSE;
    if (!resolve_place(lpNewFileName, destination, &to)) return FALSE;

    Copy copy;
    struct stat source_st;
    if (!open_source(source, from, &copy, &source_st)) return FALSE;
    if (!check_destination(from, to, bFailIfExists, &copy)) return FALSE;
    // The copy has no name until it is complete and on disk. Where the file
    // system cannot make unnamed files, or this system will not name them,
    // a temporary name that no pattern of the installer matches stands in,
    // and is removed on failure.
    for (bool unnamed = !naming_refused;; unnamed = false) {
        if (!write_copy(&copy, source_st, unnamed, bFailIfExists)) return FALSE;
        const Naming naming = name_it(&copy, bFailIfExists);
        if (naming == Naming::failed) return FALSE;
        if (naming == Naming::named) break;
        // The same copy again, under a temporary name, as all that follow.
        naming_refused = true;
        close(copy.file);
        copy.file = -1;
        if (lseek(copy.source, 0, SEEK_SET) != 0) return fail_with_errno(errno);
    }
    return TRUE;
}

void posix_layer::forget_naming_refusal() { naming_refused = false; }
