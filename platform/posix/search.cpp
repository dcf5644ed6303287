// FindFirstFileA and its kin for the layer: a search over one directory,
// with Windows' wildcard, in name order.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/layer.h"

using namespace posix_layer;

namespace {

// A search holds its whole listing, sorted, so that entries come in name
// order and deleting entries during the search changes nothing. A listing
// has no fixed bound, so this is the one place where the layer allocates.
struct Search {
    DIR* directory;
    char* names;           // the matching names, each with its NUL
    std::size_t* offsets;  // where each name begins, in name order
    std::size_t count;
    std::size_t next;
};

const char* sort_base;

int by_name(const void* a, const void* b) {
    return std::strcmp(sort_base + *static_cast<const std::size_t*>(a),
                       sort_base + *static_cast<const std::size_t*>(b));
}

void close_search(Search* search) {
    closedir(search->directory);
    std::free(search->names);
    std::free(search->offsets);
    std::free(search);
}

void deliver(Search* search, LPWIN32_FIND_DATAA found) {
    const char* name = search->names + search->offsets[search->next++];
    std::memset(found, 0, sizeof *found);
    std::strncpy(found->cFileName, name, sizeof found->cFileName - 1);

    // The entry itself, as Windows describes it: a link is a reparse point
    // with its tag, whatever it leads to. An entry gone meanwhile is shown
    // as a plain file; opening it will tell.
    struct stat st, follows;
    const int dir_fd = dirfd(search->directory);
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        found->dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
        return;
    }
    const bool link = S_ISLNK(st.st_mode);
    found->dwFileAttributes = attributes_of(st, link && fstatat(dir_fd, name, &follows, 0) == 0 ? &follows : nullptr);
    if (link) found->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
}

}  // namespace

HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
    char path[kPathMax];
    Place place;
    if (!resolve_place(lpFileName, path, &place)) return INVALID_HANDLE_VALUE;
    const char* pattern = place.name;

    const int listed = open_directory(place.directory);
    DIR* dir = listed < 0 ? nullptr : fdopendir(listed);
    if (dir == nullptr) {
        const int error = errno;
        if (listed >= 0) close(listed);
        fail_with_errno(error == ENOENT ? ENOTDIR : error);
        return INVALID_HANDLE_VALUE;
    }
    Search* search = static_cast<Search*>(std::calloc(1, sizeof(Search)));
    if (search == nullptr) {
        closedir(dir);
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    search->directory = dir;

    std::size_t used = 0, capacity = 0, offsets_capacity = 0;
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        // "." and ".." are never part of a listing handed to the caller.
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (!wildcard_match(pattern, name)) continue;
        const std::size_t length = std::strlen(name) + 1;
        if (used + length > capacity || search->count == offsets_capacity) {
            capacity = (capacity + length) * 2;
            offsets_capacity = offsets_capacity * 2 + 16;
            char* names = static_cast<char*>(std::realloc(search->names, capacity));
            if (names != nullptr) search->names = names;
            std::size_t* offsets =
                static_cast<std::size_t*>(std::realloc(search->offsets, offsets_capacity * sizeof(std::size_t)));
            if (offsets != nullptr) search->offsets = offsets;
            if (names == nullptr || offsets == nullptr) {
                close_search(search);
                set_last_error(ERROR_NOT_ENOUGH_MEMORY);
                return INVALID_HANDLE_VALUE;
            }
        }
        std::memcpy(search->names + used, name, length);
        search->offsets[search->count++] = used;
        used += length;
    }
    if (errno != 0) {
        const int error = errno;
        close_search(search);
        fail_with_errno(error);
        return INVALID_HANDLE_VALUE;
    }
    if (search->count == 0) {
        close_search(search);
        set_last_error(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    sort_base = search->names;
    std::qsort(search->offsets, search->count, sizeof(std::size_t), by_name);
    deliver(search, lpFindFileData);
    return search;
}

BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
    if (hFindFile == INVALID_HANDLE_VALUE || hFindFile == nullptr) {
        set_last_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Search* search = static_cast<Search*>(hFindFile);
    if (search->next == search->count) {
        set_last_error(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    deliver(search, lpFindFileData);
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile) {
    if (hFindFile == INVALID_HANDLE_VALUE || hFindFile == nullptr) {
        set_last_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    close_search(static_cast<Search*>(hFindFile));
    return TRUE;
}
