// The Windows contracts of the calls in platform/win32.h, stated once and run
// against both implementations: the Linux layer (layer_tests) and Windows'
// own kernel32, under Wine (tests/windows/contract/, run by
// tests/windows/run.sh). Only the calls under test come from win32.h; the
// fixture makes files with each platform's own means (tests/layer/scratch.h).
// What holds on one implementation only is fenced once, below, with its
// reason; where the layer differs from Windows on purpose, win32.h says so
// beside the call.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/layer/scratch.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

constexpr DWORD kFileNotFound = ERROR_FILE_NOT_FOUND;
constexpr DWORD kPathNotFound = ERROR_PATH_NOT_FOUND;
constexpr DWORD kAccessDenied = ERROR_ACCESS_DENIED;

class Contract : public Scratch {};

HANDLE open_existing(const char* path, DWORD access) {
    return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// As the installer opens a target directory to learn its identity: read
// access, no delete sharing (which on Windows keeps the directory from being
// renamed while the handle is held), and backup semantics, without which
// Windows opens no directory.
HANDLE open_with_backup_semantics(const char* path) {
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// What names a file: its volume and its index there.
struct Identity {
    DWORD volume, high, low;
    bool operator==(const Identity& other) const {
        return volume == other.volume && high == other.high && low == other.low;
    }
};

// The information of the file or directory at path, opened with backup
// semantics; 0, or the error of the call that failed.
DWORD information_of(const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
    const HANDLE handle = open_with_backup_semantics(path.c_str());
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    const DWORD error = GetFileInformationByHandle(handle, info) ? 0 : GetLastError();
    EXPECT_TRUE(CloseHandle(handle));
    return error;
}

Identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// A file time as a count of seconds since 1601.
std::uint64_t seconds_of(const FILETIME& time) {
    return ((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime) / 10000000;
}

// Fenced: what holds on one implementation only, each with its reason.
#if defined(_WIN32)
// Wine, run as root, opens a read-only file for writing and renames over
// one (it checks the file's mode, which root passes), where Windows refuses
// both to anyone, for the file's read-only attribute. Wine's own
// DeleteFileA, and the layer, refuse root as well. The driver says when it
// runs the tests as root under Wine (tests/windows/breadth.sh).
bool read_only_refuses_root() {
    char value[8];
    const DWORD length = GetEnvironmentVariableA("KORIMBA_WINE_AS_ROOT", value, sizeof value);
    return !(length == 1 && value[0] == '1');
}
#else
bool read_only_refuses_root() { return true; }

// Windows has no per-process limit on handles that a test could reach; the
// layer has the descriptor limit, and reports it as Windows reports running
// out of handles.
TEST_F(Contract, AtTheDescriptorLimitCallsReportTooManyOpenFiles) {
    make_file("a.h", "a");
    make_directory("INCLUDE");
    struct rlimit before;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &before));
    struct rlimit low = before;
    low.rlim_cur = 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> fillers;
    for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(EMFILE, errno);
    EXPECT_EQ(INVALID_HANDLE_VALUE, open_existing("a.h", GENERIC_READ));
    EXPECT_EQ(DWORD{ERROR_TOO_MANY_OPEN_FILES}, GetLastError());
    EXPECT_FALSE(CopyFileA("a.h", "INCLUDE\\a.h", FALSE));
    EXPECT_EQ(DWORD{ERROR_TOO_MANY_OPEN_FILES}, GetLastError());
    for (const int fd : fillers) close(fd);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &before));
    EXPECT_EQ(std::vector<std::string>{}, names_in("INCLUDE"));
}
#endif

TEST_F(Contract, CurrentDirectoryIsReadTheWindowsWay) {
    const std::string expected = here();
    const DWORD length = static_cast<DWORD>(expected.size());

    char buffer[4096];
    EXPECT_EQ(length, GetCurrentDirectoryA(sizeof buffer, buffer));
    EXPECT_EQ(expected, std::string(buffer));
    EXPECT_EQ(length, GetCurrentDirectoryA(length + 1, buffer)) << "exactly fits";

    for (char& c : buffer) c = 'x';
    EXPECT_EQ(length + 1, GetCurrentDirectoryA(length, buffer)) << "one short: the size needed";
    EXPECT_EQ('x', buffer[0]) << "and the buffer untouched";
    EXPECT_EQ(length + 1, GetCurrentDirectoryA(0, nullptr));
}

TEST_F(Contract, SetAndCreateDirectoryTakeWindowsPaths) {
    const std::string root = here();
    EXPECT_FALSE(SetCurrentDirectoryA((root + "\\INCLUDE").c_str()));
    EXPECT_EQ(kFileNotFound, GetLastError());
    EXPECT_TRUE(CreateDirectoryA((root + "\\\\INCLUDE").c_str(), nullptr)) << "a doubled separator is one";
    EXPECT_TRUE(SetCurrentDirectoryA((root + "\\INCLUDE\\").c_str()));
    char buffer[4096];
    GetCurrentDirectoryA(sizeof buffer, buffer);
    EXPECT_EQ(root + "\\INCLUDE", std::string(buffer));
    EXPECT_FALSE(CreateDirectoryA((root + "\\INCLUDE").c_str(), nullptr));
    EXPECT_EQ(DWORD{ERROR_ALREADY_EXISTS}, GetLastError());

    make_file(root + "\\a.h", "a");
    EXPECT_FALSE(SetCurrentDirectoryA((root + "\\a.h").c_str())) << "a file";
    EXPECT_EQ(DWORD{ERROR_DIRECTORY}, GetLastError());
}

// Windows tells a missing file (2) from a path through a missing directory,
// or through a file, (3) in every call that takes a path.
TEST_F(Contract, APathThroughAMissingDirectoryIsNotFoundAsAPath) {
    make_file("a.h", "a");
    const struct {
        const char* call;
        bool (*fails)(const char* path);
    } calls[] = {
        {"CreateFileA",
         [](const char* path) {
             const HANDLE handle = open_existing(path, GENERIC_READ);
             if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
             return handle == INVALID_HANDLE_VALUE;
         }},
        {"CreateFileA, backup semantics",
         [](const char* path) {
             const HANDLE handle = open_with_backup_semantics(path);
             if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
             return handle == INVALID_HANDLE_VALUE;
         }},
        {"DeleteFileA", [](const char* path) { return !DeleteFileA(path); }},
        {"GetFileAttributesA", [](const char* path) { return GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES; }},
        {"SetFileAttributesA", [](const char* path) { return !SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL); }},
        {"SetCurrentDirectoryA", [](const char* path) { return !SetCurrentDirectoryA(path); }},
        {"CopyFileA from", [](const char* path) { return !CopyFileA(path, "copy.h", FALSE); }},
        {"MoveFileExA from", [](const char* path) { return !MoveFileExA(path, "moved.h", 0); }},
    };
    const struct {
        const char* path;
        DWORD error;
    } paths[] = {{"missing.h", kFileNotFound}, {"missing\\x.h", kPathNotFound}, {"a.h\\x.h", kPathNotFound}};
    for (const auto& call : calls) {
        for (const auto& path : paths) {
            SCOPED_TRACE(std::string(call.call) + " " + path.path);
            EXPECT_TRUE(call.fails(path.path));
            EXPECT_EQ(path.error, GetLastError());
        }
    }
    for (const char* path : {"missing\\x", "a.h\\x"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(CreateDirectoryA(path, nullptr));
        EXPECT_EQ(kPathNotFound, GetLastError());
        EXPECT_FALSE(CopyFileA("a.h", (std::string(path) + ".h").c_str(), FALSE)) << "a copy into it";
        EXPECT_EQ(kPathNotFound, GetLastError());
        EXPECT_FALSE(MoveFileExA("a.h", (std::string(path) + ".h").c_str(), MOVEFILE_REPLACE_EXISTING))
            << "a move into it";
        EXPECT_EQ(kPathNotFound, GetLastError());
    }
    WIN32_FIND_DATAA found;
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA("missing\\*.h", &found));
    EXPECT_EQ(kPathNotFound, GetLastError());
    EXPECT_EQ(std::vector<std::string>{"a.h"}, names_in("."));
}

TEST_F(Contract, AttributesDescribeTheEntry) {
    make_file("a.h", "a");
    make_file("ro.h", "r");
    make_read_only("ro.h");
    make_directory("dir");
    const struct {
        const char* path;
        DWORD attributes;
    } cases[] = {
        {"a.h", FILE_ATTRIBUTE_ARCHIVE},
        {"ro.h", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
        {"dir", FILE_ATTRIBUTE_DIRECTORY},
    };
    for (const auto& c : cases) EXPECT_EQ(c.attributes, GetFileAttributesA(c.path)) << c.path;
}

TEST_F(Contract, HandlesOpenFlushAndCloseExistingFiles) {
    make_file("a.h", "a");
    HANDLE handle = open_existing("a.h", GENERIC_WRITE);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle);
    EXPECT_TRUE(FlushFileBuffers(handle));
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_FALSE(CloseHandle(handle)) << "closed twice";
    EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());

    handle = open_existing("a.h", GENERIC_READ);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle);
    EXPECT_FALSE(FlushFileBuffers(handle)) << "Windows flushes only through a handle open for writing";
    EXPECT_EQ(kAccessDenied, GetLastError());
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_EQ("a", content_of("a.h"));
}

// A directory opened twice is the same one, told apart from another
// directory and from a file, on the same volume; a file opened so is the
// file, with its size, attributes, one link and a plausible write time.
TEST_F(Contract, AHandleWithBackupSemanticsNamesTheDirectoryOrFile) {
    make_directory("INCLUDE");
    make_directory("LIB");
    make_file("a.h", "abc");
    make_file("INCLUDE\\b.h", "b");
    BY_HANDLE_FILE_INFORMATION include = {}, again = {}, lib = {}, file = {}, inner = {};
    ASSERT_EQ(0u, information_of(here() + "\\INCLUDE", &include));
    ASSERT_EQ(0u, information_of("INCLUDE", &again));
    ASSERT_EQ(0u, information_of("LIB", &lib));
    ASSERT_EQ(0u, information_of("a.h", &file));
    ASSERT_EQ(0u, information_of("INCLUDE\\b.h", &inner));

    EXPECT_EQ(identity_of(include), identity_of(again)) << "the full path and the relative one";
    EXPECT_FALSE(identity_of(include) == identity_of(lib));
    EXPECT_FALSE(identity_of(include) == identity_of(file));
    EXPECT_FALSE(identity_of(file) == identity_of(inner));
    EXPECT_EQ(include.dwVolumeSerialNumber, file.dwVolumeSerialNumber);
    EXPECT_NE(0u, include.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(0u, file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_NE(0u, file.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(0u, file.nFileSizeHigh);
    EXPECT_EQ(3u, file.nFileSizeLow);
    EXPECT_EQ(1u, file.nNumberOfLinks);
    // Written now: between 2020 and 2100, counted from 1601.
    EXPECT_LT(std::uint64_t{12682857600}, seconds_of(file.ftLastWriteTime));
    EXPECT_GT(std::uint64_t{15207897600}, seconds_of(file.ftLastWriteTime));

    EXPECT_EQ(INVALID_HANDLE_VALUE, open_existing("INCLUDE", GENERIC_READ)) << "without backup semantics";
    EXPECT_EQ(kAccessDenied, GetLastError());
    EXPECT_FALSE(GetFileInformationByHandle(INVALID_HANDLE_VALUE, &file));
    EXPECT_EQ(DWORD{ERROR_INVALID_HANDLE}, GetLastError());
}

// As the installer holds a target directory to flush it at the end of a
// run (and under Wine after each rename): a directory is flushed through a
// handle with backup semantics opened for writing, never through one
// opened for reading alone.
TEST_F(Contract, ADirectoryIsFlushedOnlyThroughAHandleOpenedForWriting) {
    make_directory("INCLUDE");
    const HANDLE read_only = open_with_backup_semantics("INCLUDE");
    ASSERT_NE(INVALID_HANDLE_VALUE, read_only);
    EXPECT_FALSE(FlushFileBuffers(read_only));
    EXPECT_EQ(kAccessDenied, GetLastError());
    EXPECT_TRUE(CloseHandle(read_only));
    const HANDLE writable = CreateFileA("INCLUDE", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, writable) << GetLastError();
    EXPECT_TRUE(FlushFileBuffers(writable)) << GetLastError();
    EXPECT_TRUE(CloseHandle(writable));
}

// A directory renamed away is no longer the one at its path: opened again
// there, it fails, or gives another directory. The directory keeps its
// identity under its new name.
TEST_F(Contract, ADirectoryRenamedAwayIsNotTheOneAtItsPathAnyMore) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "a new directory at its name" : "nothing at its name");
        const std::string dir = replaced ? "replaced" : "renamed", path = dir + "\\INCLUDE";
        make_directory(dir);
        make_directory(path);
        BY_HANDLE_FILE_INFORMATION before = {}, after = {}, moved = {};
        ASSERT_EQ(0u, information_of(path, &before));
        rename_entry(path, path + ".old");
        if (replaced) make_directory(path);

        const DWORD error = information_of(path, &after);
        if (error == 0) {
            EXPECT_TRUE(replaced) << "opened with nothing at its name";
            EXPECT_FALSE(identity_of(before) == identity_of(after)) << "taken for the directory renamed away";
        } else {
            EXPECT_EQ(kFileNotFound, error);
        }
        ASSERT_EQ(0u, information_of(path + ".old", &moved));
        EXPECT_EQ(identity_of(before), identity_of(moved));
    }
}

TEST_F(Contract, HandlesRefuseWhatWindowsRefuses) {
    make_file("ro.h", "read-only");
    make_read_only("ro.h");  // refused to root too: the attribute, not the permission
    make_directory("dir.h");
    const struct {
        const char* path;
        DWORD error;
    } cases[] = {{"missing.h", kFileNotFound}, {"ro.h", kAccessDenied}, {"dir.h", kAccessDenied}};
    for (const auto& c : cases) {
        if (!read_only_refuses_root() && c.error == kAccessDenied && std::string(c.path) == "ro.h") continue;
        SCOPED_TRACE(c.path);
        const HANDLE handle = open_existing(c.path, GENERIC_WRITE);
        EXPECT_EQ(INVALID_HANDLE_VALUE, handle);
        EXPECT_EQ(c.error, GetLastError());
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    EXPECT_EQ("read-only", content_of("ro.h"));
}

TEST_F(Contract, DeleteRefusesReadOnlyFilesAndDirectories) {
    make_file("ro.h", "x");
    make_read_only("ro.h");
    make_directory("d.h");
    make_file("w.h", "x");
    for (const char* kept : {"ro.h", "d.h"}) {
        EXPECT_FALSE(DeleteFileA(kept)) << kept;
        EXPECT_EQ(kAccessDenied, GetLastError()) << kept;
        EXPECT_TRUE(present(kept)) << kept;
    }
    EXPECT_TRUE(DeleteFileA("w.h"));
    EXPECT_FALSE(present("w.h"));
    EXPECT_FALSE(DeleteFileA("w.h"));
    EXPECT_EQ(kFileNotFound, GetLastError());
}

TEST_F(Contract, CopyCarriesContentAndTheReadOnlyAttribute) {
    make_directory("INCLUDE");
    const std::string content(300000, 'k');  // more than one buffer's worth
    make_file("a.h", content);
    make_read_only("a.h");
    make_file("b.h", "new");
    make_file("INCLUDE\\b.h", "old, and longer than the new one");

    ASSERT_TRUE(CopyFileA("a.h", "INCLUDE\\a.h", FALSE));
    EXPECT_EQ(content, content_of("INCLUDE\\a.h"));
    EXPECT_EQ(DWORD{FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY}, GetFileAttributesA("INCLUDE\\a.h"));
    EXPECT_EQ(content, content_of("a.h")) << "the source is untouched";
    ASSERT_TRUE(CopyFileA("b.h", "INCLUDE\\b.h", FALSE));
    EXPECT_EQ("new", content_of("INCLUDE\\b.h"));
    EXPECT_EQ((std::vector<std::string>{"a.h", "b.h"}), names_in("INCLUDE"));
}

TEST_F(Contract, CopyFailsWithoutHarmWhereWindowsFails) {
    make_directory("INCLUDE");
    make_file("a.h", "new");
    make_directory("INCLUDE\\d.h");
    make_file("INCLUDE\\e.h", "old");

    EXPECT_FALSE(CopyFileA("a.h", "INCLUDE\\d.h", FALSE)) << "a directory destination";
    EXPECT_EQ(kAccessDenied, GetLastError());
    EXPECT_FALSE(CopyFileA("a.h", "INCLUDE\\e.h", TRUE)) << "replacement not allowed";
    EXPECT_EQ(DWORD{ERROR_FILE_EXISTS}, GetLastError());
    EXPECT_EQ("old", content_of("INCLUDE\\e.h"));
    EXPECT_FALSE(CopyFileA("INCLUDE", "INCLUDE\\x.h", FALSE)) << "a directory source";
    EXPECT_EQ(kAccessDenied, GetLastError());
    EXPECT_FALSE(CopyFileA("a.h", "a.h", FALSE)) << "onto itself";
    EXPECT_EQ(DWORD{ERROR_SHARING_VIOLATION}, GetLastError());
    EXPECT_EQ("new", content_of("a.h"));
    EXPECT_EQ((std::vector<std::string>{"d.h", "e.h"}), names_in("INCLUDE"));
}

// A rename: in one step, over an existing file only where asked, and never
// over a directory or a read-only file. Write-through changes none of that
// (whether the rename reached the disk is for the power-cut checks to show),
// so each case runs with and without it, each in a directory of its own.
TEST_F(Contract, MoveReplacesOnlyWhereAskedAndNeverADirectoryOrAReadOnlyFile) {
    constexpr DWORD kReplace = MOVEFILE_REPLACE_EXISTING;
    enum Target { kNone, kFile, kReadOnlyFile, kDirectory };
    const struct {
        const char* what;
        Target target;
        DWORD flags;
        DWORD error;  // 0: the move succeeds
    } cases[] = {
        {"to a new name", kNone, 0, 0},
        {"over a file, replacing", kFile, kReplace, 0},
        {"over a file, not replacing", kFile, 0, DWORD{ERROR_ALREADY_EXISTS}},
        {"over a read-only file", kReadOnlyFile, kReplace, kAccessDenied},
        {"over a directory, replacing", kDirectory, kReplace, kAccessDenied},
        {"over a directory, not replacing", kDirectory, 0, DWORD{ERROR_ALREADY_EXISTS}},
    };
    int made = 0;
    for (const DWORD write_through : {DWORD{0}, DWORD{MOVEFILE_WRITE_THROUGH}}) {
        for (const auto& c : cases) {
            if (c.target == kReadOnlyFile && !read_only_refuses_root()) continue;
            const std::string dir = "case" + std::to_string(++made), from = dir + "\\a.h", to = dir + "\\t.h";
            SCOPED_TRACE(std::string(c.what) + (write_through != 0 ? ", write-through" : ""));
            make_directory(dir);
            make_file(from, "new");
            if (c.target == kFile || c.target == kReadOnlyFile) make_file(to, "old");
            if (c.target == kReadOnlyFile) make_read_only(to);
            if (c.target == kDirectory) make_directory(to);

            const BOOL moved = MoveFileExA(from.c_str(), to.c_str(), c.flags | write_through);
            const DWORD error = GetLastError();
            if (c.error == 0) {
                EXPECT_TRUE(moved);
                EXPECT_EQ(std::vector<std::string>{"t.h"}, names_in(dir));
                EXPECT_EQ("new", content_of(to));
                continue;
            }
            EXPECT_FALSE(moved);
            EXPECT_EQ(c.error, error);
            EXPECT_EQ((std::vector<std::string>{"a.h", "t.h"}), names_in(dir)) << "both stay";
            EXPECT_EQ("new", content_of(from));
            if (c.target == kDirectory)
                EXPECT_EQ(DWORD{FILE_ATTRIBUTE_DIRECTORY}, GetFileAttributesA(to.c_str()));
            else
                EXPECT_EQ("old", content_of(to));
        }
    }
}

// The read-only attribute, given and taken back: it is what makes Windows
// refuse to write, replace or delete a file, for an administrator too.
TEST_F(Contract, SetAttributesGivesAndTakesBackReadOnly) {
    make_file("a.h", "a");
    make_file("new.h", "new");
    ASSERT_TRUE(SetFileAttributesA("a.h", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(DWORD{FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY}, GetFileAttributesA("a.h"));
    EXPECT_FALSE(DeleteFileA("a.h"));
    EXPECT_EQ(kAccessDenied, GetLastError());
    if (read_only_refuses_root()) {
        EXPECT_EQ(INVALID_HANDLE_VALUE, open_existing("a.h", GENERIC_WRITE));
        EXPECT_EQ(kAccessDenied, GetLastError());
        EXPECT_FALSE(MoveFileExA("new.h", "a.h", MOVEFILE_REPLACE_EXISTING));
        EXPECT_EQ(kAccessDenied, GetLastError());
    }
    EXPECT_TRUE(SetFileAttributesA("a.h", FILE_ATTRIBUTE_READONLY)) << "again";
    EXPECT_EQ(DWORD{FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY}, GetFileAttributesA("a.h"));

    ASSERT_TRUE(SetFileAttributesA("a.h", FILE_ATTRIBUTE_NORMAL)) << "as the installer clears it";
    EXPECT_EQ(DWORD{FILE_ATTRIBUTE_ARCHIVE}, GetFileAttributesA("a.h"));
    const HANDLE handle = open_existing("a.h", GENERIC_WRITE);
    EXPECT_NE(INVALID_HANDLE_VALUE, handle) << "writable again";
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    EXPECT_TRUE(MoveFileExA("new.h", "a.h", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ("new", content_of("a.h"));
    EXPECT_TRUE(SetFileAttributesA("a.h", FILE_ATTRIBUTE_NORMAL)) << "already writable";
    EXPECT_TRUE(DeleteFileA("a.h"));
    EXPECT_EQ(std::vector<std::string>{}, names_in("."));
}

// The names a search gives, sorted: Windows gives them in no set order.
std::vector<std::string> search(const char* pattern, std::vector<std::string>* directories = nullptr) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    const HANDLE handle = FindFirstFileA(pattern, &found);
    if (handle == INVALID_HANDLE_VALUE) return names;
    do {
        names.push_back(found.cFileName);
        if (directories != nullptr && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            directories->push_back(found.cFileName);
    } while (FindNextFileA(handle, &found));
    EXPECT_EQ(DWORD{ERROR_NO_MORE_FILES}, GetLastError());
    EXPECT_TRUE(FindClose(handle));
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Contract, SearchMatchesNamesIgnoringCase) {
    for (const char* name : {"b.h", "A.H", "c.hpp", "k.LIB", "notes.txt", "ab.h", ".h"}) make_file(name, "x");
    make_directory("dir.h");
    std::vector<std::string> directories;
    EXPECT_EQ((std::vector<std::string>{".h", "A.H", "ab.h", "b.h", "dir.h"}), search("*.h", &directories));
    EXPECT_EQ(std::vector<std::string>{"dir.h"}, directories);
    EXPECT_EQ(std::vector<std::string>{"k.LIB"}, search("*.lib"));
    EXPECT_EQ((std::vector<std::string>{"A.H", "b.h"}), search("?.h"));
    EXPECT_EQ((std::vector<std::string>{"ab.h"}), search("a*b*.H"));

    WIN32_FIND_DATAA found;
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA("*.none", &found));
    EXPECT_EQ(kFileNotFound, GetLastError());
}

}  // namespace
