// The directories that paths name, each resolved once a process by a
// checked walk and pinned: later calls act on its descriptor, not its name.
//
// A directory is resolved one component at a time from a descriptor of the
// directory before it, never by its whole name, with O_NOFOLLOW: a symbolic
// link met on the way is followed only when it belongs to this process's
// user or to root, by reading that very link through its own descriptor.
// The descriptor reached is pinned, under the path as the caller wrote it, and
// every later call that names the path acts relative to it (openat,
// renameat2, unlinkat and the rest). Nothing is looked up by name between
// the check and the act, within a call or across calls: a directory renamed
// meanwhile and replaced, by a link or by another directory, does not take
// the calls elsewhere, as on Windows, which keeps a directory in use from
// being renamed. A pinned directory that was removed is resolved afresh, with
// the same checks. Whether a pinned directory is still what its path leads
// to can be asked (resolve_directory_in_place), for a handle on it that
// tells the caller so. What cannot be examined (a link that cannot be read, a
// path that grows too long as links are followed) fails the call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/layer.h"

namespace posix_layer {

namespace {

// The directories resolved so far. A run names a handful (the start
// directory, INCLUDE, LIB); a process that names more than the table holds
// resolves the least recently used one again when it comes back to it.
struct Pinned {
    char path[kPathMax];  // in the form normal_form gives; empty when free
    // For a relative path, the current directory it counts from.
    dev_t base_device;
    ino_t base_inode;
    int fd = -1;  // O_PATH
    unsigned long used;
};
Pinned pinned[16];
unsigned long use_clock;

// Links within links, at most, as the kernel allows.
constexpr int kMaxLinks = 40;

// Writes path with each run of separators as one, without "." components
// and without separators at its end (the root stays "/"); "" for the current
// directory itself.
void normal_form(const char* path, std::size_t length, char* out) {
    std::size_t n = 0;
    if (length > 0 && path[0] == '/') out[n++] = '/';
    for (std::size_t i = 0; i < length;) {
        while (i < length && path[i] == '/') ++i;
        std::size_t end = i;
        while (end < length && path[end] != '/') ++end;
        const std::size_t size = end - i;
        if (size != 0 && !(size == 1 && path[i] == '.')) {
            if (n > 0 && out[n - 1] != '/') out[n++] = '/';
            std::memcpy(out + n, path + i, size);
            n += size;
        }
        i = end;
    }
    out[n] = '\0';
}

bool is_trusted_owner(uid_t owner) { return owner == geteuid() || owner == 0; }

// A descriptor of at least 3 of the directory fd (or of the current
// directory), so that no directory is ever pinned on standard input, output
// or error.
int duplicate(int fd) {
    if (fd != AT_FDCWD) return fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (here < 0 || here > 2) return here;
    const int moved = fcntl(here, F_DUPFD_CLOEXEC, 3);
    close(here);
    return moved;
}

// How a walk failed: where (at its last component or on the way) and why.
struct WalkError {
    int error = 0;
    bool at_last = false;
    DWORD code = 0;  // set instead of error for what errno cannot say
};

// Walks path from the directory start (borrowed) one component at a time,
// following links by the rule above. Returns the O_PATH descriptor of the
// directory reached, or -1 with why.
int walk(int start, const char* path, WalkError* why) {
    char todo[kPathMax], spliced[kPathMax];
    std::strcpy(todo, path);
    int current = duplicate(start);
    if (current < 0) {
        why->error = errno;
        return -1;
    }
    int links = 0;
    std::size_t at = 0;
    for (;;) {
        while (todo[at] == '/') ++at;
        if (todo[at] == '\0') return current;
        std::size_t end = at;
        while (todo[end] != '/' && todo[end] != '\0') ++end;
        std::size_t rest = end;
        while (todo[rest] == '/') ++rest;
        const bool last = todo[rest] == '\0';
        char name[256];
        if (end - at >= sizeof name) {
            why->error = ENAMETOOLONG;
            why->at_last = last;
            close(current);
            return -1;
        }
        std::memcpy(name, todo + at, end - at);
        name[end - at] = '\0';
        at = rest;
        if (std::strcmp(name, ".") == 0) continue;
        const int next = openat(current, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (next < 0 || fstat(next, &st) != 0) {
            why->error = errno;
            why->at_last = last;
            if (next >= 0) close(next);
            close(current);
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            close(current);
            current = next;
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            close(next);
            close(current);
            why->error = ENOTDIR;
            why->at_last = last;
            return -1;
        }
        // A link: read through its own descriptor, so that the link whose
        // owner was checked is the one whose target is followed. A target
        // that cannot be read, or that cannot be followed within a path's
        // length, fails: it could lead anywhere.
        ssize_t length = -1;
        if (!is_trusted_owner(st.st_uid))
            why->code = ERROR_UNTRUSTED_MOUNT_POINT;
        else if (++links > kMaxLinks)
            why->code = ERROR_CANT_RESOLVE_FILENAME;
        else if ((length = readlinkat(next, "", spliced, sizeof spliced)) < 0)
            why->error = errno;
        else if (length == 0)
            why->error = ENOENT;
        else if (static_cast<std::size_t>(length) + 1 + std::strlen(todo + at) >= sizeof spliced)
            why->code = ERROR_FILENAME_EXCED_RANGE;
        close(next);
        if (why->code != 0 || why->error != 0) {
            close(current);
            return -1;
        }
        spliced[length] = '/';
        std::strcpy(spliced + length + 1, todo + at);
        std::strcpy(todo, spliced);
        at = 0;
        if (todo[0] == '/') {
            const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            close(current);
            if (root < 0) {
                why->error = errno;
                return -1;
            }
            current = root;
        }
    }
}

// Whether the pinned entry's directory is still there: one that was removed
// is resolved again.
bool still_there(Pinned& entry) {
    struct stat st;
    if (fstat(entry.fd, &st) == 0 && st.st_nlink > 0) return true;
    close(entry.fd);
    entry.fd = -1;
    entry.path[0] = '\0';
    return false;
}

// Whether prefix is path or one of the directories on its way.
std::size_t prefix_length(const char* prefix, const char* path) {
    const std::size_t length = std::strlen(prefix);
    if (std::strncmp(prefix, path, length) != 0) return 0;
    if (path[length] == '\0' || path[length] == '/' || (length == 1 && prefix[0] == '/')) return length;
    return 0;
}

Pinned* slot_for(const char* path, dev_t base_device, ino_t base_inode) {
    Pinned* slot = &pinned[0];
    for (Pinned& entry : pinned) {
        if (entry.fd >= 0 && entry.base_device == base_device && entry.base_inode == base_inode &&
            std::strcmp(entry.path, path) == 0)
            return &entry;
        if (entry.fd < 0 || (slot->fd >= 0 && entry.used < slot->used)) slot = &entry;
    }
    return slot;
}

void pin(const char* path, dev_t base_device, ino_t base_inode, int fd) {
    Pinned* slot = slot_for(path, base_device, base_inode);
    if (slot->fd >= 0) close(slot->fd);
    std::strcpy(slot->path, path);
    slot->base_device = base_device;
    slot->base_inode = base_inode;
    slot->fd = fd;
    slot->used = ++use_clock;
}

// The identity a relative path counts from: the current directory's.
bool current_identity(dev_t* device, ino_t* inode) {
    struct stat st;
    if (stat(".", &st) != 0) return false;
    *device = st.st_dev;
    *inode = st.st_ino;
    return true;
}

// Sets the last error for a walk that failed; whole: the path names the
// directory itself, not the directory of an entry.
void set_walk_error(const WalkError& why, bool whole) {
    if (why.code != 0) {
        set_last_error(why.code);
    } else if (why.error == ENOENT || why.error == ENOTDIR) {
        // Windows tells a missing directory from one on the way to it, and a
        // file where a directory was named.
        if (whole && why.at_last)
            set_last_error(why.error == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_DIRECTORY);
        else
            set_last_error(ERROR_PATH_NOT_FOUND);
    } else if (why.error == EINVAL) {
        set_last_error(ERROR_INVALID_NAME);
    } else {
        fail_with_errno(why.error);
    }
}

// The pinned descriptor of the directory at path (normal form), resolved
// and pinned now if it is not yet; AT_FDCWD for the current directory; -1, with the
// last error set, on failure.
int directory_at(const char* path, bool whole) {
    if (path[0] == '\0') return AT_FDCWD;
    dev_t base_device = 0;
    ino_t base_inode = 0;
    if (path[0] != '/' && !current_identity(&base_device, &base_inode)) {
        fail_with_errno(errno);
        return -1;
    }
    // The directory itself, or the nearest pinned one on its way.
    Pinned* from = nullptr;
    std::size_t from_length = 0;
    do {
        from = nullptr;
        from_length = 0;
        for (Pinned& entry : pinned) {
            if (entry.fd < 0 || entry.base_device != base_device || entry.base_inode != base_inode) continue;
            const std::size_t length = prefix_length(entry.path, path);
            if (length > from_length) {
                from = &entry;
                from_length = length;
            }
        }
    } while (from != nullptr && !still_there(*from));
    if (from != nullptr && path[from_length] == '\0') {
        from->used = ++use_clock;
        return from->fd;
    }
    int start = from != nullptr ? from->fd : AT_FDCWD;
    int root = -1;
    if (from == nullptr && path[0] == '/') {
        root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) {
            fail_with_errno(errno);
            return -1;
        }
        start = root;
    }
    WalkError why;
    const int fd = walk(start, path + from_length, &why);
    if (root >= 0) close(root);
    if (fd < 0) {
        set_walk_error(why, whole);
        return -1;
    }
    pin(path, base_device, base_inode, fd);
    return fd;
}

}  // namespace

bool resolve_place(const char* windows_path, char* path, Place* place) {
    if (!to_posix_path(windows_path, path, kPathMax)) return false;
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        place->directory = AT_FDCWD;
        place->name = path;
        return true;
    }
    char directory[kPathMax];
    normal_form(path, slash == path ? 1 : static_cast<std::size_t>(slash - path), directory);
    place->name = slash + 1;
    place->directory = directory_at(directory, false);
    return place->directory != -1;
}

bool resolve_place_beside(const char* windows_path, char* path, Place* place, const char* first_path,
                          const Place& first) {
    if (!to_posix_path(windows_path, path, kPathMax)) return false;
    const std::size_t directory_length = static_cast<std::size_t>(first.name - first_path);
    if (std::strrchr(path, '/') == (directory_length == 0 ? nullptr : path + directory_length - 1) &&
        std::strncmp(path, first_path, directory_length) == 0) {
        place->directory = first.directory;
        place->name = path + directory_length;
        return true;
    }
    return resolve_place(windows_path, path, place);
}

namespace {

// The normal POSIX form of windows_path, a directory, in directory
// (kPathMax bytes); false, with the last error set, when there is none.
bool directory_form(const char* windows_path, char* directory) {
    char path[kPathMax];
    if (!to_posix_path(windows_path, path, sizeof path)) return false;
    if (path[0] == '\0') {
        set_last_error(ERROR_FILE_NOT_FOUND);
        return false;
    }
    normal_form(path, std::strlen(path), directory);
    return true;
}

}  // namespace

int resolve_directory(const char* windows_path) {
    char directory[kPathMax];
    return directory_form(windows_path, directory) ? directory_at(directory, true) : -1;
}

int resolve_directory_in_place(const char* windows_path) {
    char directory[kPathMax];
    if (!directory_form(windows_path, directory)) return -1;
    const int fd = directory_at(directory, true);
    // The current directory is held by the kernel, and the root has no
    // name to be renamed from.
    if (fd == -1 || fd == AT_FDCWD || std::strcmp(directory, "/") == 0) return fd;
    struct stat pinned_st;
    if (fstat(fd, &pinned_st) != 0) {
        fail_with_errno(errno);
        return -1;
    }
    // The parent, and the name in it: what the walk would take now.
    char parent[kPathMax];
    const char* slash = std::strrchr(directory, '/');
    const char* name = directory;
    parent[0] = '\0';
    if (slash != nullptr) {
        const std::size_t length = slash == directory ? 1 : static_cast<std::size_t>(slash - directory);
        std::memcpy(parent, directory, length);
        parent[length] = '\0';
        name = slash + 1;
    }
    const int parent_fd = directory_at(parent, false);
    if (parent_fd == -1) return -1;
    WalkError why;
    const int now = walk(parent_fd, name, &why);
    // A name that leads nowhere now, or to a file, no longer leads to the
    // directory; what the walk could not examine fails as it would anywhere.
    if (now < 0 && (why.code != 0 || (why.error != ENOENT && why.error != ENOTDIR))) {
        set_walk_error(why, true);
        return -1;
    }
    struct stat now_st;
    const bool there = now >= 0 && fstat(now, &now_st) == 0;
    if (now >= 0) close(now);
    if (!there || now_st.st_dev != pinned_st.st_dev || now_st.st_ino != pinned_st.st_ino) {
        set_last_error(ERROR_FILE_NOT_FOUND);
        return -1;
    }
    return fd;
}

bool pin_directory(const char* windows_path, int fd) {
    char path[kPathMax], directory[kPathMax];
    dev_t base_device = 0;
    ino_t base_inode = 0;
    if (!to_posix_path(windows_path, path, sizeof path)) return false;
    normal_form(path, std::strlen(path), directory);
    if (directory[0] == '\0' || (directory[0] != '/' && !current_identity(&base_device, &base_inode))) return false;
    const int copy = duplicate(fd);
    if (copy < 0) return false;
    pin(directory, base_device, base_inode, copy);
    return true;
}

int open_directory(int directory) { return openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace posix_layer
