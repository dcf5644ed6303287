// CopyFileA for the POSIX layer.
//
// Stricter than Windows on purpose, because the caller deletes the source as
// soon as the copy succeeds: the copy is written to an unnamed file in the
// target directory, flushed, and only then given the destination's name in
// one step, and the directory is flushed before success is reported. A kill,
// a crash or a full disk therefore never leaves a torn file under a final
// name and never harms an old destination. A destination that is a symbolic
// link is replaced, never written through, and a source that is a symbolic
// link is not copied. A source held by the caller (move_source.cpp) is
// copied from the held file itself; any other is leased for the copy, and
// like Windows, the copy fails with ERROR_SHARING_VIOLATION while another
// process has it open for writing. The copy keeps what mv keeps: owner and
// group where the process may set them, mode, times, user extended
// attributes and the access ACL.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/posix/layer.h"

using namespace posix_layer;

namespace {

// Splits path in place into its directory and its last component.
void split(char* path, const char** directory, const char** name) {
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        *directory = ".";
        *name = path;
    } else {
        *slash = '\0';
        *directory = slash == path ? "/" : path;
        *name = slash + 1;
    }
}

// Copies length bytes of in from offset on to the same offset of out. The
// kernel copies when it can; where it refuses, a buffer does. A source that
// ends before is copied as far as it goes.
bool copy_range(int in, int out, off_t offset, off_t length) {
    static char buffer[1 << 16];
    off_t in_offset = offset, out_offset = offset;
    bool kernel = true;
    for (off_t done = 0; done < length;) {
        const size_t want = static_cast<size_t>(length - done);
        ssize_t n;
        if (kernel) {
            n = copy_file_range(in, &in_offset, out, &out_offset, want, 0);
            if (n < 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM)) {
                kernel = false;
                continue;
            }
        } else {
            n = pread(in, buffer, std::min(want, sizeof buffer), offset + done);
            for (ssize_t put = 0; put < n;) {
                const ssize_t m = pwrite(out, buffer + put, static_cast<size_t>(n - put), offset + done + put);
                if (m < 0 && errno != EINTR) return false;
                if (m > 0) put += m;
            }
        }
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += n;
    }
    return true;
}

enum class Extents { copied, none, failed };

// A source with holes (a library reserved at its full size and written in
// part, say) has only its data extents copied, and the copy gets its size
// with holes where the source has them, as cp does: copied whole, a 1 GiB
// file with 8 KiB written would fill 1 GiB of the disk. A file without holes,
// or on a file system that cannot tell, is left to the plain copy.
Extents copy_extents(int in, int out, off_t size) {
    const off_t first_hole = lseek(in, 0, SEEK_HOLE);
    if (lseek(in, 0, SEEK_SET) != 0) return Extents::failed;
    if (first_hole < 0 || first_hole >= size) return Extents::none;
    for (off_t data = 0;;) {
        data = lseek(in, data, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole is left
        if (data < 0) return Extents::failed;
        const off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0 || !copy_range(in, out, data, hole - data)) return Extents::failed;
        data = hole;
    }
    const off_t end = lseek(in, 0, SEEK_END);
    return end >= 0 && ftruncate(out, end) == 0 ? Extents::copied : Extents::failed;
}

// Copies the whole of in to out. The kernel copies when it can; where it
// refuses (another file system, an old kernel), a buffer does.
bool copy_data(int in, int out, off_t size) {
    switch (copy_extents(in, out, size)) {
        case Extents::copied: return true;
        case Extents::failed: return false;
        case Extents::none: break;
    }
    off_t done = 0;
    while (done < size) {
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(size - done), 0);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n == 0) break;  // the source shrank; what is left is read below
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) break;
        return false;
    }
    // Whatever the kernel did not copy, and anything the source grew by.
    static char buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = write(out, buffer + put, static_cast<size_t>(got - put));
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            put += n;
        }
    }
}

struct Fds {
    int source = -1;
    int directory = -1;
    int copy = -1;
    ~Fds() {
        if (source >= 0) close_source(source);
        if (directory >= 0) close(directory);
        if (copy >= 0) close(copy);
    }
};

// Whether two paths name one and the same directory entry, which Windows
// refuses to copy onto itself; here it would delete the only copy next.
bool same_entry(const char* source, const struct stat& destination, int destination_dir, const char* destination_name) {
    struct stat source_st;
    if (lstat(source, &source_st) != 0) return false;
    if (source_st.st_dev != destination.st_dev || source_st.st_ino != destination.st_ino) return false;
    char copy[kPathMax];
    std::strcpy(copy, source);
    const char* directory;
    const char* name;
    split(copy, &directory, &name);
    struct stat a, b;
    if (stat(directory, &a) != 0 || fstat(destination_dir, &b) != 0) return true;  // be safe
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && std::strcmp(name, destination_name) == 0;
}

// A name that no pattern of the installer matches and no other run picks.
void temporary_name(char* out, std::size_t size) {
    static unsigned serial;
    std::snprintf(out, size, ".korimba-%ld-%u.tmp", static_cast<long>(getpid()), serial++);
}

// Reads a number in decimal without leading zeros, of at most ten digits,
// from *text on; false when there is none.
bool read_number(const char** text, long long* value) {
    const char* p = *text;
    *value = 0;
    while (*p >= '0' && *p <= '9' && p - *text < 11) *value = *value * 10 + (*p++ - '0');
    const long digits = p - *text;
    if (digits == 0 || digits > 10 || (digits > 1 && **text == '0')) return false;
    *text = p;
    return true;
}

// Whether name is one that temporary_name gives, and for which process.
bool is_temporary_name(const char* name, pid_t* pid) {
    static const char prefix[] = ".korimba-";
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0) return false;
    const char* p = name + sizeof prefix - 1;
    long long process, serial;
    if (!read_number(&p, &process) || *p++ != '-' || !read_number(&p, &serial)) return false;
    if (std::strcmp(p, ".tmp") != 0 || process <= 0 || process > INT_MAX || serial > UINT_MAX) return false;
    *pid = static_cast<pid_t>(process);
    return true;
}

// A run killed in the middle of a copy under a temporary name leaves that
// file behind. The first copy into a directory in this process removes such
// files whose process no longer exists; those of a live process (a run
// going on at the same time, or this one) and every other name stay. A run
// in another PID namespace looks dead from here: losing its temporary only
// makes its copy fail, and its source stays.
void remove_stale_temporaries(int directory) {
    static struct {
        dev_t device;
        ino_t inode;
    } cleaned[16];
    static unsigned cleaned_count;
    struct stat st;
    if (fstat(directory, &st) != 0) return;
    for (unsigned i = 0; i < cleaned_count; ++i)
        if (cleaned[i].device == st.st_dev && cleaned[i].inode == st.st_ino) return;
    if (cleaned_count < sizeof cleaned / sizeof cleaned[0]) cleaned[cleaned_count++] = {st.st_dev, st.st_ino};

    const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return;
    }
    const pid_t self = getpid();
    while (const dirent* entry = readdir(listing)) {
        pid_t pid;
        if (!is_temporary_name(entry->d_name, &pid) || pid == self) continue;
        struct stat entry_st;
        if (fstatat(fd, entry->d_name, &entry_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entry_st.st_mode)) continue;
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;
        unlinkat(fd, entry->d_name, 0);
    }
    closedir(listing);
}

// Creates a file under a new temporary name in directory; the name goes to
// temporary.
int open_temporary(int directory, char* temporary, std::size_t size) {
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary_name(temporary, size);
        fd = openat(directory, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) temporary[0] = '\0';
    return fd;
}

// Gives the copy the source's user extended attributes and access ACL (an
// extended attribute too); where the target's file system takes none, the
// copy goes without, as with mv.
void copy_extended_attributes(int source, int copy) {
    static char names[XATTR_LIST_MAX];
    static char value[XATTR_SIZE_MAX];
    const ssize_t listed = flistxattr(source, names, sizeof names);
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char* name = names + at;
        if (std::strncmp(name, "user.", 5) != 0 && std::strcmp(name, "system.posix_acl_access") != 0) continue;
        const ssize_t length = fgetxattr(source, name, value, sizeof value);
        if (length >= 0) fsetxattr(copy, name, value, static_cast<size_t>(length), 0);
    }
}

// Writes the source's content into the copy, with what mv keeps of the
// file, and flushes it. Windows carries the attributes and the last-write
// time over; here the owner and group follow where the process may set
// them (root moving a user's file leaves it the user's), and the
// set-user-ID and like bits only with the owner.
bool fill_copy(int source, int copy, const struct stat& source_st) {
    if (!copy_data(source, copy, source_st.st_size)) return false;
    bool owner_kept = fchown(copy, source_st.st_uid, source_st.st_gid) == 0;
    if (!owner_kept) fchown(copy, static_cast<uid_t>(-1), source_st.st_gid);
    if (fchmod(copy, source_st.st_mode & (owner_kept ? 07777 : 0777)) != 0) return false;
    copy_extended_attributes(source, copy);
    const struct timespec times[2] = {source_st.st_atim, source_st.st_mtim};
    return futimens(copy, times) == 0 && fsync(copy) == 0;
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
    temporary_name(temporary, size);
    const Naming naming = give_name(copy, directory, temporary);
    if (naming != Naming::named) temporary[0] = '\0';
    return naming;
}

}  // namespace

BOOL WINAPI CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
    char source[kPathMax], destination[kPathMax];
    if (!to_posix_path(lpExistingFileName, source, sizeof source)) return FALSE;
    if (!to_posix_path(lpNewFileName, destination, sizeof destination)) return FALSE;

    Fds fd;
    struct stat source_st;
    const int held = held_source(source);
    if (held >= 0) {
        // The very file the caller holds, read from its start.
        fd.source = dup(held);
        if (fd.source < 0 || fstat(fd.source, &source_st) != 0 || lseek(fd.source, 0, SEEK_SET) != 0)
            return fail_with_errno(errno);
    } else {
        fd.source = open_regular_file(source, O_RDONLY, &source_st);
        if (fd.source < 0) return FALSE;
        if (lease_source(fd.source) == Lease::writer_open) {
            set_last_error(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
    }

    const char* directory;
    const char* name;
    split(destination, &directory, &name);
    if (*name == '\0') {
        set_last_error(ERROR_INVALID_NAME);
        return FALSE;
    }
    fd.directory = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd.directory < 0) return fail_with_errno(errno == ENOENT ? ENOTDIR : errno);
    remove_stale_temporaries(fd.directory);

    struct stat existing;
    const bool exists = fstatat(fd.directory, name, &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists) {
        if (bFailIfExists) {
            set_last_error(ERROR_FILE_EXISTS);
            return FALSE;
        }
        if (same_entry(source, existing, fd.directory, name)) {
            set_last_error(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
        // Windows does not replace a read-only file or a directory.
        if (S_ISDIR(existing.st_mode) || (S_ISREG(existing.st_mode) && (existing.st_mode & S_IWUSR) == 0)) {
            set_last_error(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }

    // The copy has no name until it is complete and on disk. Where the file
    // system cannot make unnamed files, or this system will not name them,
    // a temporary name that no pattern of the installer matches stands in,
    // and is removed on failure.
    char temporary[64] = "";
    bool ok;
    for (bool unnamed = !naming_refused;; unnamed = false) {
        fd.copy = unnamed ? openat(fd.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600) : -1;
        if (fd.copy < 0) {
            if (unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail_with_errno(errno);
            unnamed = false;
            fd.copy = open_temporary(fd.directory, temporary, sizeof temporary);
            if (fd.copy < 0) return fail_with_errno(errno);
        }
        ok = fill_copy(fd.source, fd.copy, source_st);
        if (!ok || !unnamed) break;
        const Naming naming =
            name_copy(fd.copy, fd.directory, name, exists, !bFailIfExists, temporary, sizeof temporary);
        if (naming != Naming::refused) {
            ok = naming == Naming::named;
            break;
        }
        // The same copy again, under a temporary name, as all that follow.
        naming_refused = true;
        close(fd.copy);
        fd.copy = -1;
        if (lseek(fd.source, 0, SEEK_SET) != 0) return fail_with_errno(errno);
    }
    // A name that may not be replaced gets a link, which fails where the
    // name was taken since it was looked at; the temporary name goes after.
    if (ok && temporary[0] != '\0') {
        ok = bFailIfExists ? linkat(fd.directory, temporary, fd.directory, name, 0) == 0
                           : renameat(fd.directory, temporary, fd.directory, name) == 0;
        if (ok && bFailIfExists) unlinkat(fd.directory, temporary, 0);
    }
    const int error = errno;
    if (!ok) {
        if (temporary[0] != '\0') unlinkat(fd.directory, temporary, 0);
        if (error == EEXIST && bFailIfExists) {
            set_last_error(ERROR_FILE_EXISTS);
            return FALSE;
        }
        return fail_with_errno(error);
    }
    // The new name is durable only once its directory is.
    if (fsync(fd.directory) != 0) return fail_with_errno(errno);
    remember_flushed_copy(fd.copy, fd.directory);
    return TRUE;
}

void posix_layer::forget_naming_refusal() { naming_refused = false; }
