// The content of a copy and what mv keeps of the file: the data (by the
// kernel where it can, by a buffer where it refuses, and of a sparse file
// only its data extents, or where the file system reports none, all but its
// blocks of zeros), owner, group, mode, times, user extended attributes and
// the access ACL.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/posix/layer.h"

namespace {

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

bool write_all(int out, const char* data, size_t length) {
    for (size_t put = 0; put < length;) {
        const ssize_t n = write(out, data + put, length - put);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        put += static_cast<size_t>(n);
    }
    return true;
}

bool all_zeros(const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (data[i] != 0) return false;
    return true;
}

// Copies in to out by reading it whole, writing only the blocks that hold
// something other than zeros and leaving a hole in the copy for each of the
// others, as cp does with a file that looks sparse where the file system
// shows no holes (ntfs-3g, or one that takes every block for data).
bool copy_skipping_zeros(int in, int out) {
    static char buffer[1 << 16];
    constexpr size_t kBlock = 4096;
    off_t end = 0;
    off_t written_to = 0;  // where out's offset stands
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (size_t at = 0; at < static_cast<size_t>(got); at += kBlock) {
            const size_t length = std::min(kBlock, static_cast<size_t>(got) - at);
            const off_t offset = end + static_cast<off_t>(at);
            if (all_zeros(buffer + at, length)) continue;
            if (offset != written_to && lseek(out, offset, SEEK_SET) != offset) return false;
            if (!write_all(out, buffer + at, length)) return false;
            written_to = offset + static_cast<off_t>(length);
        }
        end += got;
    }
    // The blocks of zeros at the end exist only through the size.
    return ftruncate(out, end) == 0;
}

enum class Extents { copied, none, failed };

// A source with holes (a library reserved at its full size and written in
// part, say) has only its data extents copied, and the copy gets its size
// with holes where the source has them, as cp does: copied whole, a 1 GiB
// file with 8 KiB written would fill 1 GiB of the disk. Where the file
// system reports no hole (SEEK_HOLE unsupported, or the end at once) in a
// file that occupies fewer blocks than its size, its blocks of zeros become
// holes. A file that occupies its size is left to the plain copy, without
// looking for holes: its zeros cost no more room than the file itself.
Extents copy_extents(int in, int out, const struct stat& source_st) {
    const off_t size = source_st.st_size;
    if (source_st.st_blocks * 512 >= size) return Extents::none;
    const off_t first_hole = lseek(in, 0, SEEK_HOLE);
    if (lseek(in, 0, SEEK_SET) != 0) return Extents::failed;
    if (first_hole < 0 || first_hole >= size)
        return copy_skipping_zeros(in, out) ? Extents::copied : Extents::failed;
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
bool copy_data(int in, int out, const struct stat& source_st) {
    const off_t size = source_st.st_size;
    switch (copy_extents(in, out, source_st)) {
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
        if (!write_all(out, buffer, static_cast<size_t>(got))) return false;
    }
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

}  // namespace

// Writes the source's content into the copy, with what mv keeps of the
// file. Windows carries the attributes and the last-write
// time over; here the owner and group follow where the process may set
// them (root moving a user's file leaves it the user's), and the
// set-user-ID and like bits only with the owner.
bool posix_layer::fill_copy(int source, int copy, const struct stat& source_st) {
    if (!copy_data(source, copy, source_st)) return false;
    bool owner_kept = fchown(copy, source_st.st_uid, source_st.st_gid) == 0;
    if (!owner_kept) fchown(copy, static_cast<uid_t>(-1), source_st.st_gid);
    // Before the mode: a read-only mode would make the kernel refuse the
    // attributes to a process that is not root.
    copy_extended_attributes(source, copy);
    if (fchmod(copy, source_st.st_mode & (owner_kept ? 07777 : 0777)) != 0) return false;
    const struct timespec times[2] = {source_st.st_atim, source_st.st_mtim};
    return futimens(copy, times) == 0;
}
