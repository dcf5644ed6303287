// The installer's entry point and its file moves.
#include "installer/installer.h"

#include <cstring>

#include "messages/show_message.h"

char start_directory[500];

namespace {

// start_directory, the subdirectory, "\" and a file name.
char target_path[512];

// The same directory and the name a copy stands under until it replaces
// the file of target_path: ".korimba.<process ID>.<serial>.tmp", made by
// the copy itself, which fails when the name exists. The name keeps other
// runs apart only as a courtesy: two runs that pick the same one are kept
// apart by that failure, the loser moving on to the next serial, and a run
// acts on a temporary only once its own copy has made it. No pattern of the
// installer matches it, nor does any other run's clean-up.
char temporary_path[512 + 32];
char* temporary_name;
unsigned temporary_serial;

// Why the run stopped before it was through, or null while it goes on.
const char* stop_reason;
const char kCannotSearch[] = "the start directory could not be searched";
const char kCannotReturn[] = "the start directory could not be entered again";
const char kTooLong[] = "the path of a target directory is too long";

// The names of the files that stayed behind, separated by ", ". When a name
// no longer fits it is only counted, and the count ends the list.
char not_moved[800];
unsigned not_moved_length;
unsigned not_moved_count;
unsigned not_moved_overflow;

// Why a file stayed, where the user can act on it; named behind the file.
const char kReadOnly[] = " (read-only)";
const char kNotOnDisk[] = " (not confirmed on disk)";
bool read_only_noted;

// What else the user should hear of: a target directory that is another
// user's link (a note that no longer fits is left out), and the temporaries
// the run made, or may have made, but could not remove: the first one's
// path below the start directory, and how many.
char notes[1280];
unsigned notes_length;
const char* current_subdir;
const char* link_noted_for;
char leftover[512];
unsigned leftovers;

// Copies text, with its NUL, to to; returns where the NUL went.
char* put(char* to, const char* text) {
    while ((*to = *text++) != '\0') ++to;
    return to;
}

// Notes name as left behind, with the reason, if any.
void note_not_moved(const char* name, const char* reason = "") {
    ++not_moved_count;
    if (not_moved_overflow == 0 && not_moved_length + 2 + std::strlen(name) + std::strlen(reason) < sizeof not_moved) {
        char* at = not_moved + not_moved_length;
        if (not_moved_length != 0) at = put(at, ", ");
        not_moved_length = static_cast<unsigned>(put(put(at, name), reason) - not_moved);
    } else {
        ++not_moved_overflow;
    }
    if (reason == kReadOnly) read_only_noted = true;
}

// The box that ends an incomplete run: the reason it stopped, if it did,
// and the files that stayed behind, if any, and what to do about a
// read-only one, then the notes. Its longest form fits, with the list and
// the notes at their fullest and the largest count.
char report[3072];
unsigned report_length;

void add(const char* text) { report_length = static_cast<unsigned>(put(report + report_length, text) - report); }

// Writes value in decimal to out, with a NUL; returns the number of digits.
unsigned format_number(unsigned long value, char* out) {
    char digits[10];
    unsigned n = 0;
    do digits[n++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    for (unsigned i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = '\0';
    return n;
}

// " and N more", when there are more.
void add_more(unsigned more) {
    if (more == 0) return;
    char digits[11];
    format_number(more, digits);
    add(" and ");
    add(digits);
    add(" more");
}

// What the user should hear of besides: the temporaries left behind, the
// first by its name, and the links not followed.
void add_notes() {
    if (leftovers != 0) {
        add(" Temporary files were left behind: ");
        add(leftover);
        add_more(leftovers - 1);
        add(".");
    }
    add(notes);
}

const char* incomplete_report() {
    add("Korimba was not completely installed");
    if (stop_reason != nullptr) {
        add(": ");
        add(stop_reason);
    }
    add(".");
    if (not_moved_count != 0) {
        add(" These files could not be moved and are still in the start directory: ");
        add(not_moved);
        add_more(not_moved_overflow);
        add(".");
        // A read-only source was installed; only its delete was refused.
        if (read_only_noted) add(" Clear the read-only attribute and run the installer again.");
    }
    add_notes();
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

// Whether name can stand for a file on Windows. A separator would make it a
// path to some other file, and the rest of these characters are read as
// drive, stream or wildcard marks, so such a name (possible off Windows, or
// from a disk written elsewhere) cannot be opened as the file it names.
bool is_windows_name(const char* name) {
    for (const char* p = name; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20) return false;
        for (const char* bad = "\\/:*?\"<>|"; *bad != '\0'; ++bad)
            if (c == static_cast<unsigned char>(*bad)) return false;
    }
    return true;
}

// Whether the entry is a link to somewhere else (a symbolic link or a
// junction), which is not a file of the distribution: copying it would take
// whatever it leads to, and deleting it could delete that instead. A
// cloud-file placeholder is a reparse point too, but stands for the file
// itself, and moves like any other.
bool is_link(const WIN32_FIND_DATA& found) {
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(found.dwReserved0);
}

// Takes the read-only attribute from the file at path, whose attributes
// are given (none when it is missing, and never through a link): Windows
// opens a read-only file for writing, as a flush needs, for nobody, and
// replaces it for nobody. An installed file is therefore never read-only,
// as with a file that Windows copies off a CD, and a later run can replace
// it.
void make_writable(const char* path, DWORD attributes) {
    if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_READONLY)
        SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
}

void add_note(const char* text) {
    if (notes_length + std::strlen(text) < sizeof notes)
        notes_length = static_cast<unsigned>(put(notes + notes_length, text) - notes);
}

// Notes the temporary as left behind, by its name when it is the first.
void note_leftover() {
    if (leftovers++ == 0) put(leftover, temporary_path + std::strlen(start_directory) + 1);
}

// Copies the file name to a temporary that this copy creates: a name that
// exists, whatever it is and whoever made it, is never opened, written or
// replaced, only passed over for the next serial. False, with the copy's
// error, when it failed.
bool copy_to_temporary(const char* name) {
    for (unsigned tries = 0; tries < 100; ++tries) {
        char* const at = put(temporary_name, ".korimba.");
        put(at + format_number(temporary_serial, at), ".tmp");
        if (CopyFileA(name, temporary_path, TRUE)) return true;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
        ++temporary_serial;
    }
    return false;
}

// Moves one file, named in the start directory and with the attributes
// found there, to target_path, once; returns 0 when it is moved, else the
// error of the step that failed, with installed telling whether the copy
// reached its final name. The source is held open from before its copy
// until after its delete, in a way no writer can share: a file another
// program is writing stays, and nothing can write to it while it is moved,
// so nothing written to it is lost with it. The copy is made under a
// temporary name of its own and flushed, and only then replaces the file
// under the final name, in one step that reaches the disk before it
// returns: the final name holds the old file or the new one, whole,
// whatever fails or is killed, and a file hard-linked there elsewhere keeps
// its content. The source goes last, so a failure at any step leaves it
// where it was, and removes the temporary.
DWORD try_move(const char* name, DWORD attributes, bool* installed, bool* on_disk) {
    *installed = false;
    *on_disk = true;
    const HANDLE source = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (source == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD error = 0;
    if (!copy_to_temporary(name)) {
        error = GetLastError();
        // Windows' copy may leave what it wrote when it fails midway (Wine's
        // does); but a copy that failed may as well have made nothing, and
        // another run may have taken the name since: what stands there now
        // is not known to be this run's, so it is named, never removed.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS &&
            GetFileAttributesA(temporary_path) != INVALID_FILE_ATTRIBUTES)
            note_leftover();
    } else {
        make_writable(temporary_path, attributes);
        bool moved = *on_disk = flush_to_disk(temporary_path);
        if (moved) {
            make_writable(target_path, GetFileAttributesA(target_path));
            moved = MoveFileExA(temporary_path, target_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        }
        if (!moved) {
            error = GetLastError();
            // Gone already when the rename was made and only its flush
            // failed; else this run's own, which it must not leave behind.
            if (DeleteFileA(temporary_path)) {
            } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
                *on_disk = false;
            } else {
                note_leftover();
            }
        } else {
            *installed = true;
            if (!DeleteFileA(name)) error = GetLastError();
        }
    }
    // Closed before the caller looks for the source: on Windows a file
    // that another run deleted while this one held it goes only now.
    CloseHandle(source);
    return error;
}

// Moves one file, as try_move does, again after a short pause while another
// program holds it or its new name (a virus scanner, the indexer, another
// run that is deleting it), for a bounded time in all.
DWORD paused;

void move_file(const char* name, DWORD attributes) {
    for (DWORD pause = 10;; pause *= 2) {
        bool installed, on_disk;
        const DWORD error = try_move(name, attributes, &installed, &on_disk);
        // Gone: moved, or moved first by another run; nothing of it stayed.
        if (error == 0 || is_gone(name)) return;
        const bool read_only = installed && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
        if ((error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) && !read_only && pause <= 160 &&
            paused < 1000) {
            paused += pause;
            Sleep(pause);
            continue;
        }
        if (error == ERROR_UNTRUSTED_MOUNT_POINT && link_noted_for != current_subdir) {
            link_noted_for = current_subdir;
            add_note(" ");
            add_note(current_subdir + 1);
            add_note(" is another user's link, which is not followed.");
        }
        note_not_moved(name, read_only ? kReadOnly : on_disk ? "" : kNotOnDisk);
        return;
    }
}

}  // namespace

void move_files(const char* pattern, const char* subdir) {
    if (stop_reason != nullptr) return;
    const std::size_t directory_length = std::strlen(start_directory);
    const std::size_t subdir_length = std::strlen(subdir);
    // Room for the target directory, the separator and a name of at least
    // one character; start_directory has at most 498 characters, so only an
    // unusually long subdir can fail this.
    if (directory_length + subdir_length + 3 > sizeof target_path) {
        stop_reason = kTooLong;
        return;
    }
    std::memcpy(target_path, start_directory, directory_length);
    put(target_path + directory_length, subdir);

    // Entering the directory probes for it; whether it was entered or had to
    // be created, every search runs from the start directory, and searching
    // any other would move the wrong files. (Windows keeps the start
    // directory from being renamed while the run is in it or below it, so
    // its path leads back to it.) A directory this run made but could not get onto the disk
    // whole (its entry in the start directory may be lost to a power cut)
    // receives no file: one moved into it would go with it. One that already
    // exists, made by another run meanwhile or a file in the way, is used as
    // found.
    bool can_receive = true;
    if (!SetCurrentDirectoryA(target_path) && !CreateDirectoryA(target_path, nullptr))
        can_receive = GetLastError() == ERROR_ALREADY_EXISTS;
    if (!SetCurrentDirectoryA(start_directory)) {
        stop_reason = kCannotReturn;
        return;
    }

    target_path[directory_length + subdir_length] = '\\';
    char* const name_at = target_path + directory_length + subdir_length + 1;
    const std::size_t name_room = sizeof target_path - (name_at - target_path);
    std::memcpy(temporary_path, target_path, name_at - target_path);
    temporary_name = temporary_path + (name_at - target_path);
    current_subdir = subdir;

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
        // nor is a name that only matched through its short form. A link,
        // even to a directory, stays and is named.
        if (((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !is_link(found)) || !ends_as_pattern(name, pattern))
            continue;
        const std::size_t name_length = std::strlen(name);
        // Too long for the target path, not a name Windows can open, a link,
        // or no safe place to go: the file is never acted on.
        if (name_length >= name_room || !is_windows_name(name) || is_link(found) || !can_receive) {
            note_not_moved(name);
            continue;
        }
        put(name_at, name);
        move_file(name, found.dwFileAttributes);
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
    add("Korimba successfully installed!");
    add_notes();
    show_message(report);
    return 0;
}
