// The current directory, new directories, deletion and attributes for the
// layer, with the Windows contracts the core relies on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/layer.h"

namespace posix_layer {

// A symbolic link shows as Windows shows one, as a reparse point; it is a
// directory link when it leads to a directory (follows: what it leads to,
// where that can be read).
DWORD attributes_of(const struct stat& st, const struct stat* follows) {
    if (S_ISLNK(st.st_mode))
        return FILE_ATTRIBUTE_REPARSE_POINT |
               (follows != nullptr && S_ISDIR(follows->st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0);
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    if (!S_ISREG(st.st_mode)) return FILE_ATTRIBUTE_DEVICE;
    // A file as Windows makes it carries the archive attribute.
    return FILE_ATTRIBUTE_ARCHIVE | ((st.st_mode & S_IWUSR) == 0 ? FILE_ATTRIBUTE_READONLY : 0);
}

}  // namespace posix_layer

using namespace posix_layer;

namespace {

// The device of the current directory, once read; the layer's own calls are
// what changes that directory in a program on the layer.
bool start_device_known;
dev_t start_device;

void forget_current_directory() { start_device_known = false; }

}  // namespace

bool posix_layer::current_directory_device(dev_t* device) {
    if (!start_device_known) {
        struct stat st;
        if (stat(".", &st) != 0) return false;
        start_device = st.st_dev;
        start_device_known = true;
    }
    *device = start_device;
    return true;
}

// Windows keeps a process's current directory, and every directory above a
// file it holds open, from being renamed or removed, so a path it handed out
// leads back to the same directory while the process is in it or below it.
// Linux lets another process rename the directory and put something else
// under its path meanwhile: a link to a directory of its choosing, or
// another directory. So the path handed out is pinned as what it leads to
// (pinned_directories.cpp), and entering it again enters the directory the process was
// in, whatever is under its path by then.
DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
    forget_current_directory();
    char cwd[kPathMax];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        if (errno == ERANGE || errno == ENAMETOOLONG) {
            // Longer than any path the layer handles; the exact size is
            // unknown, and this is a lower bound of it.
            set_last_error(ERROR_FILENAME_EXCED_RANGE);
            return static_cast<DWORD>(kPathMax + 1);
        }
        fail_with_errno(errno);
        return 0;
    }
    // A backslash in the path has no Windows form: handed out, it would be
    // read as a separator and name another directory.
    if (std::strchr(cwd, '\\') != nullptr) {
        set_last_error(ERROR_INVALID_NAME);
        return 0;
    }
    const std::size_t length = std::strlen(cwd);
    if (length + 1 > nBufferLength) return static_cast<DWORD>(length + 1);
    const int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (here >= 0) {
        pin_directory(cwd, here);
        close(here);
    }
    for (std::size_t i = 0; i <= length; ++i) lpBuffer[i] = cwd[i] == '/' ? '\\' : cwd[i];
    return static_cast<DWORD>(length);
}

BOOL WINAPI SetCurrentDirectoryA(LPCSTR lpPathName) {
    const int fd = resolve_directory(lpPathName);
    if (fd == -1) return FALSE;
    if (fd == AT_FDCWD) return TRUE;  // "." itself
    forget_current_directory();
    return fchdir(fd) == 0 ? TRUE : fail_with_errno(errno);
}

namespace {

// Whether the owner of the directory parent shows (the kit's owner) may
// write and search the directory made shows: it is theirs, or its group
// bits let the parent's group in, or its other bits let everyone in. Their
// other groups and ACLs are not asked: a directory they could only reach
// through them counts as closed to them.
bool open_to_parents_owner(const struct stat& made, const struct stat& parent) {
    constexpr mode_t kGroup = S_IWGRP | S_IXGRP, kOther = S_IWOTH | S_IXOTH;
    return made.st_uid == parent.st_uid || (made.st_gid == parent.st_gid && (made.st_mode & kGroup) == kGroup) ||
           (made.st_mode & kOther) == kOther;
}

// Removes the empty directory this process made, open as made (which fstat
// showed as made_st), when it is still what the name leads to: whatever
// someone else put under the name meanwhile is left alone.
void remove_made(const Place& place, const struct stat& made_st) {
    struct stat at_name;
    if (fstatat(place.directory, place.name, &at_name, AT_SYMLINK_NOFOLLOW) == 0 && at_name.st_dev == made_st.st_dev &&
        at_name.st_ino == made_st.st_ino)
        unlinkat(place.directory, place.name, AT_REMOVEDIR);
}

}  // namespace

// Made by root in a directory of another user (root installing a user's
// kit), the directory belongs to that user and group, as the files moved
// into it do: else the kit's owner could not remove them from it. It is
// given through its own descriptor, never by name: whatever is put under the
// name meanwhile (a hard link to a file of root's, say) keeps its owner.
// What counts is the outcome, not the change of owner's answer (root on NFS
// or CIFS may be refused one that the server makes anyway, or that its
// mount options make needless): a directory its owner still could not
// write is removed again, and the call fails with ERROR_ACCESS_DENIED.
BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    char path[kPathMax];
    if (!to_posix_path(lpPathName, path, sizeof path)) return FALSE;
    for (std::size_t end = std::strlen(path); end > 1 && path[end - 1] == '/';) path[--end] = '\0';
    Place place;
    if (!resolve_place(path, path, &place)) return FALSE;
    if (mkdirat(place.directory, place.name, 0777) != 0) return fail_on_name(errno);
    // Opened again as a directory, never through a link: a link put under
    // the name meanwhile is not taken for it.
    const int made = openat(place.directory, place.name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat made_st;
    if (made < 0 || fstat(made, &made_st) != 0) {
        const int error = errno;
        if (made >= 0) close(made);
        return fail_with_errno(error == ENOTDIR || error == ELOOP ? EACCES : error);
    }
    // Files are about to be moved into the new directory and deleted from
    // its parent: its own entry must be on disk before they are.
    const int parent_fd = open_directory(place.directory);
    if (parent_fd < 0) {
        const int error = errno;
        close(made);
        return fail_with_errno(error);
    }
    struct stat parent_st;
    if (geteuid() == 0 && fstat(parent_fd, &parent_st) == 0 && parent_st.st_uid != 0) {
        if (made_st.st_uid != parent_st.st_uid) fchownat(made, "", parent_st.st_uid, parent_st.st_gid, AT_EMPTY_PATH);
        // What the directory is now, whatever the change of owner answered.
        if (fstat(made, &made_st) != 0 || !open_to_parents_owner(made_st, parent_st)) {
            remove_made(place, made_st);
            close(made);
            close(parent_fd);
            set_last_error(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    pin_directory(path, made);
    const int synced = flush_to_disk(parent_fd) ? 0 : -1;
    const int error = errno;
    if (synced == 0) note_entry_flushed(made_st);
    close(made);
    close(parent_fd);
    return synced == 0 ? TRUE : fail_with_errno(error);
}

namespace {

BOOL remove_file(const char* path, const Place& place) {
    struct stat st;
    if (fstatat(place.directory, place.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_on_name(errno);
    // Unlinked by another process between finding the name and reading its
    // attributes: it is gone, and the name may already lead to a new file
    // that is not ours to delete.
    if (st.st_nlink == 0) return fail_with_errno(ENOENT);
    // Windows refuses to delete a directory or a read-only file; without an
    // owner write bit a file counts as read-only, for root too.
    if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0)) {
        set_last_error(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Nor does it delete a file that another process has open for writing;
    // here that shows as a held source written to since it was opened.
    if (source_changed(path, st)) {
        set_last_error(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    // Where the file system keeps no order, the unlink reaches the disk
    // before the inode it frees can be given to another file: a directory
    // that cannot be opened for that flush is not deleted from. Elsewhere
    // the unlink is all.
    const Durability durability = durability_of(place.directory);
    if (durability != Durability::whole && durability != Durability::unplaced)
        return unlinkat(place.directory, place.name, 0) == 0 ? TRUE : fail_with_errno(errno);
    const int directory_fd = open_directory(place.directory);
    if (directory_fd < 0) return fail_with_errno(errno);
    const bool unlinked = unlinkat(place.directory, place.name, 0) == 0;
    const bool flushed = unlinked && flush_delete(directory_fd);
    const int error = errno;
    close(directory_fd);
    return flushed ? TRUE : fail_with_errno(error);
}

}  // namespace

// A symbolic link is deleted itself, never what it leads to, as on Windows.
BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
    char path[kPathMax];
    Place place;
    return resolve_place(lpFileName, path, &place) && remove_file(path, place) ? TRUE : FALSE;
}

// The entry itself, not what a link leads to, as on Windows.
DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) {
    char path[kPathMax];
    Place place;
    struct stat st;
    if (!resolve_place(lpFileName, path, &place)) return INVALID_FILE_ATTRIBUTES;
    if (fstatat(place.directory, place.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fail_on_name(errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat follows;
    return attributes_of(
        st, S_ISLNK(st.st_mode) && fstatat(place.directory, place.name, &follows, 0) == 0 ? &follows : nullptr);
}

// Only the read-only attribute has a POSIX counterpart: the owner's write
// permission, which it takes away or gives back. The other attributes are
// ignored, and so is a symbolic link, whose own mode Linux cannot change:
// its attributes are never those of what it leads to.
BOOL WINAPI SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes) {
    char path[kPathMax];
    Place place;
    struct stat st;
    if (!resolve_place(lpFileName, path, &place)) return FALSE;
    if (fstatat(place.directory, place.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_on_name(errno);
    if (S_ISLNK(st.st_mode)) return TRUE;
    // Changed through the file opened, never through a link put in its place.
    const int fd = open_regular_file(place.directory, place.name, O_RDONLY, &st);
    if (fd < 0) return FALSE;
    const mode_t mode =
        (dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? st.st_mode & ~S_IWUSR : st.st_mode | S_IWUSR;
    const int changed = (mode & 07777) == (st.st_mode & 07777) ? 0 : fchmod(fd, mode & 07777);
    const int error = errno;
    close(fd);
    return changed == 0 ? TRUE : fail_with_errno(error);
}
