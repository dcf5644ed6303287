// The installer's entry point and its file moves.
#include "installer/installer.h"

#include <cstring>

#include "messages/show_message.h"

char start_directory[500];

namespace {

// start_directory, the subdirectory, "\" and a file name.
char target_path[512];

// Why the run stopped before it was through, or null while it goes on.
const char* stop_reason;
const char kCannotSearch[] = "the start directory could not be searched";
const char kCannotReturn[] = "the start directory could not be entered again";

// The names of the files that stayed behind, separated by ", ". When a name
// no longer fits it is only counted, and the count ends the list.
char not_moved[800];
unsigned not_moved_length;
unsigned not_moved_count;
unsigned not_moved_overflow;

void note_not_moved(const char* name) {
    ++not_moved_count;
    const unsigned length = static_cast<unsigned>(std::strlen(name));
    if (not_moved_overflow == 0 && not_moved_length + 2 + length < sizeof not_moved) {
        if (not_moved_length != 0) {
            std::memcpy(not_moved + not_moved_length, ", ", 2);
            not_moved_length += 2;
        }
        std::memcpy(not_moved + not_moved_length, name, length);
        not_moved_length += length;
    } else {
        ++not_moved_overflow;
    }
}

// The box that ends an incomplete run: the reason it stopped, if it did,
// and the files that stayed behind, if any.
// Its longest form fits, with the list at its fullest and the largest count.
char report[1024];
unsigned report_length;

void add(const char* text, unsigned length) {
    std::memcpy(report + report_length, text, length);
    report_length += length;
    report[report_length] = '\0';
}

void add(const char* text) { add(text, static_cast<unsigned>(std::strlen(text))); }

const char* incomplete_report() {
    add("Korimba was not completely installed");
    if (stop_reason != nullptr) {
        add(": ");
        add(stop_reason);
    }
    add(".");
    if (not_moved_count != 0) {
        add(" These files could not be moved and are still in the start directory: ");
        add(not_moved, not_moved_length);
        if (not_moved_overflow != 0) {
            char digits[10];
            unsigned n = 0;
            for (unsigned value = not_moved_overflow; value != 0; value /= 10)
                digits[n++] = static_cast<char>('0' + value % 10);
            add(" and ");
            while (n != 0) add(&digits[--n], 1);
            add(" more");
        }
        add(".");
    }
    return report;
}

unsigned char lower(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// Whether name itself ends in the text behind the pattern's last star,
// ignoring case. Windows' search also matches the 8.3 short name, so "*.lib"
// finds k.library (K~1.LIB) too; only names that really end in ".lib" are
// part of the distribution.
bool ends_as_pattern(const char* name, const char* pattern) {
    const char* star = std::strrchr(pattern, '*');
    const char* tail = star != nullptr ? star + 1 : pattern;
    const std::size_t tail_length = std::strlen(tail);
    const std::size_t name_length = std::strlen(name);
    if (name_length < tail_length) return false;
    const char* end = name + name_length - tail_length;
    for (std::size_t i = 0; i < tail_length; ++i)
        if (tail[i] != '?' && lower(tail[i]) != lower(end[i])) return false;
    return true;
}

// Opens the finished copy and flushes it: Windows' copy leaves its data in
// the cache, and the source is about to be deleted.
bool flush_to_disk(const char* path) {
    const HANDLE copy = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (copy == INVALID_HANDLE_VALUE) return false;
    const BOOL flushed = FlushFileBuffers(copy);
    CloseHandle(copy);
    return flushed != FALSE;
}

// Whether name is gone from the start directory: another run moved it first,
// so nothing of it stayed behind.
bool is_gone(const char* name) {
    return GetFileAttributesA(name) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Moves one file, named as found in the start directory, to target_path.
// The source goes only once its copy is complete and on disk, so a failure
// at any step leaves the file where it was.
void move_file(const char* name) {
    if (!CopyFileA(name, target_path, FALSE)) {
        if (!is_gone(name)) note_not_moved(name);
        return;
    }
    if (!flush_to_disk(target_path)) {
        note_not_moved(name);
        return;
    }
    if (!DeleteFileA(name) && GetLastError() != ERROR_FILE_NOT_FOUND) note_not_moved(name);
}

}  // namespace

void move_files(const char* pattern, const char* subdir) {
    if (stop_reason != nullptr) return;
    const std::size_t directory_length = std::strlen(start_directory);
    const std::size_t subdir_length = std::strlen(subdir);
    // Room for the target directory, the separator and a name of at least
    // one character; start_directory has at most 498 characters, so only an
    // unusually long subdir can fail this.
    if (directory_length + subdir_length + 3 > sizeof target_path) return;
    std::memcpy(target_path, start_directory, directory_length);
    std::memcpy(target_path + directory_length, subdir, subdir_length + 1);

    // Entering the directory probes for it; whether it was entered or had to
    // be created, every search runs from the start directory, and searching
    // any other would move the wrong files.
    if (!SetCurrentDirectoryA(target_path)) CreateDirectoryA(target_path, nullptr);
    if (!SetCurrentDirectoryA(start_directory)) {
        stop_reason = kCannotReturn;
        return;
    }

    target_path[directory_length + subdir_length] = '\\';
    char* const name_at = target_path + directory_length + subdir_length + 1;
    const std::size_t name_room = sizeof target_path - (name_at - target_path);

    WIN32_FIND_DATA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) {
        // No match is not a failure; a directory that cannot be listed is.
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES) stop_reason = kCannotSearch;
        return;
    }
    do {
        const char* const name = found.cFileName;
        // A directory whose name matches is not part of the distribution,
        // nor is a name that only matched through its short form.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !ends_as_pattern(name, pattern)) continue;
        const std::size_t name_length = std::strlen(name);
        // A name that holds a separator (possible off Windows) would be read
        // as a path to some other file: it is never acted on.
        if (name_length >= name_room || std::strchr(name, '\\') != nullptr) {
            note_not_moved(name);
            continue;
        }
        std::memcpy(name_at, name, name_length + 1);
        move_file(name);
    } while (FindNextFileA(search, &found));
    if (GetLastError() != ERROR_NO_MORE_FILES) stop_reason = kCannotSearch;
    FindClose(search);
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // Without its own directory the installer would build its targets from
    // an empty text, at the root of the drive: better to do nothing.
    const DWORD length = GetCurrentDirectoryA(499, start_directory);
    if (length == 0) {
        show_message("Nothing was installed: the current directory could not be read.");
        return 1;
    }
    if (length >= 499) {
        show_message("Nothing was installed: the path of the current directory is longer than 498 characters.");
        return 1;
    }

    move_files("*.h", "\\INCLUDE");
    move_files("*.lib", "\\LIB");

    // Success is claimed only when nothing stayed behind.
    if (stop_reason != nullptr || not_moved_count != 0) {
        show_message(incomplete_report());
        return 1;
    }
    show_message("Korimba successfully installed!");
    return 0;
}
