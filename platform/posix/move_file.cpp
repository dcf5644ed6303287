// MoveFileExA for the layer: a file renamed in one step, over an old one
// where asked, and with write-through on disk before the call returns.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/layer.h"

using namespace posix_layer;

namespace {

// Opens the directory that holds path's last component, and says where
// that directory itself is (directory_path, for its parent).
int open_directory_of(const char* path, char* directory_path) {
    std::strcpy(directory_path, path);
    const char* directory;
    const char* name;
    split_path(directory_path, &directory, &name);
    if (directory != directory_path) std::strcpy(directory_path, directory);
    return open(directory_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Gives the regular file at path a second, temporary name in its directory,
// written to kept, where the file system keeps no order; kept stays empty
// otherwise. A name that exists, whoever made it, is passed over. False,
// with the last error set, when no such name could be made: the rename
// would then go without the protection it needs.
bool keep_old_file(const char* path, char* kept) {
    char directory_path[kPathMax];
    const int fd = open_directory_of(path, directory_path);
    if (fd < 0) return fail_with_errno(errno);
    const Durability durability = durability_of(fd);
    close(fd);
    if (durability != Durability::whole && durability != Durability::unplaced) return true;
    char name[64];
    const std::size_t directory_length = std::strlen(directory_path);
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        temporary_name(name, sizeof name);
        const std::size_t name_length = std::strlen(name);
        if (directory_length + 1 + name_length >= kPathMax) {
            set_last_error(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        std::memcpy(kept, directory_path, directory_length);
        kept[directory_length] = '/';
        std::memcpy(kept + directory_length + 1, name, name_length + 1);
        if (link(path, kept) == 0) return true;
        error = errno;
        kept[0] = '\0';
    }
    return fail_with_errno(error);
}

bool flush(int fd) { return flush_to_disk(fd) || fail_with_errno(errno); }

// Flushes, once per directory and process, the parent of the directory st
// shows, which is at path: a name made durable in a directory whose own
// entry never reached the disk (made by a run whose flush of it failed, or
// by another program) could be lost with it.
bool flush_entry_once(const char* path, const struct stat& st) {
    if (entry_flushed(st)) return true;
    char parent[kPathMax + 3];
    std::snprintf(parent, sizeof parent, "%s/..", path);
    const int fd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_with_errno(errno);
    const bool synced = flush_to_disk(fd);
    const int error = errno;
    close(fd);
    if (!synced) return fail_with_errno(error);
    note_entry_flushed(st);
    return true;
}

}  // namespace

// Like Windows, it refuses to replace a directory or a read-only file, and
// without MOVEFILE_REPLACE_EXISTING any name that is taken. A symbolic link
// under the new name is replaced, never written through. With
// MOVEFILE_WRITE_THROUGH the directories of both names are flushed, and
// the first time in a process, the target directory's own entry too; a
// failed flush fails the call, though the rename has happened, and so does
// a replaced file's second name that could not be made (nothing renamed).
BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
    char from[kPathMax], to[kPathMax];
    if (!to_trusted_posix_path(lpExistingFileName, from, sizeof from, false) ||
        !to_trusted_posix_path(lpNewFileName, to, sizeof to, false))
        return FALSE;
    const bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
    struct stat source_st, target_st;
    if (lstat(from, &source_st) != 0) return fail_with_errno(errno, from);
    const bool target_exists = lstat(to, &target_st) == 0;
    if (target_exists) {
        if (!replace) {
            set_last_error(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        if (S_ISDIR(target_st.st_mode) || (S_ISREG(target_st.st_mode) && (target_st.st_mode & S_IWUSR) == 0)) {
            set_last_error(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    // Where the file system keeps no order, a power cut in the middle of
    // writing the rename could leave the old file freed while the name still
    // leads to it, and the file system check then removes the name: the old
    // file keeps a second name until the rename is on disk.
    char kept[kPathMax];
    kept[0] = '\0';
    if (target_exists && S_ISREG(target_st.st_mode) && (dwFlags & MOVEFILE_WRITE_THROUGH) != 0 &&
        !keep_old_file(to, kept))
        return FALSE;
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, replace ? 0 : RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (kept[0] != '\0') unlink(kept);
        return fail_with_errno(error, to);
    }
    // Two names of one file: rename leaves both, Windows keeps the new one.
    if (lstat(from, &target_st) == 0 && target_st.st_ino == source_st.st_ino && target_st.st_dev == source_st.st_dev)
        unlink(from);
    if ((dwFlags & MOVEFILE_WRITE_THROUGH) == 0) return TRUE;

    char to_directory[kPathMax], from_directory[kPathMax];
    const int to_fd = open_directory_of(to, to_directory);
    const int from_fd = open_directory_of(from, from_directory);
    struct stat to_st, from_st;
    bool flushed = to_fd >= 0 && from_fd >= 0 && fstat(to_fd, &to_st) == 0 && fstat(from_fd, &from_st) == 0;
    if (!flushed) fail_with_errno(errno);
    flushed = flushed && flush(to_fd) && flush_entry_once(to_directory, to_st);
    if (flushed && (from_st.st_dev != to_st.st_dev || from_st.st_ino != to_st.st_ino)) flushed = flush(from_fd);
    if (to_fd >= 0) close(to_fd);
    if (from_fd >= 0) close(from_fd);
    // Once the rename is on disk the second name can go. After a failed
    // flush the rename may be only half on disk, the very case the second
    // name is for: it stays, as it does when this run is killed before, a
    // temporary the user may remove.
    if (!flushed) return FALSE;
    if (kept[0] != '\0') unlink(kept);
    return TRUE;
}

namespace {

// The directories whose own entries this process flushed into their parents.
struct {
    dev_t device;
    ino_t inode;
} flushed_entries[16];
unsigned flushed_entry_count;

}  // namespace

bool posix_layer::entry_flushed(const struct stat& directory) {
    for (unsigned i = 0; i < flushed_entry_count; ++i)
        if (flushed_entries[i].device == directory.st_dev && flushed_entries[i].inode == directory.st_ino) return true;
    return false;
}

void posix_layer::note_entry_flushed(const struct stat& directory) {
    if (!entry_flushed(directory) && flushed_entry_count < sizeof flushed_entries / sizeof flushed_entries[0])
        flushed_entries[flushed_entry_count++] = {directory.st_dev, directory.st_ino};
}
