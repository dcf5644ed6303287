// The fixture and the few file helpers of the layer's contract tests, for
// each of the two implementations they run against: the Linux layer, and
// Windows' own calls (tests/windows/contract/). Each test runs in a fresh
// scratch directory, its current directory, and makes its files with the
// platform's own means, so that only the calls under test are the ones of
// platform/win32.h.
#ifndef KORIMBA_TESTS_LAYER_SCRATCH_H
#define KORIMBA_TESTS_LAYER_SCRATCH_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/posix/layer.h"
#include "tests/support/test_support.h"
#endif

// SetUp records the current directory, enters a fresh one and keeps its backslash form. TearDown
// returns to the recorded directory. The static helpers take names relative to the scratch
// directory, written with backslashes on either platform. They report failures through ADD_FAILURE
// instead of returning them.
class Scratch : public ::testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;
    // The scratch directory, the Windows way (backslashes).
    const std::string& here() const { return here_; }

    static void make_file(const std::string& name, const std::string& content);
    static std::string content_of(const std::string& name);
    static void make_directory(const std::string& name);
    // Read-only as Windows knows it: the attribute, which Linux shows as a
    // mode without write bits.
    static void make_read_only(const std::string& name);
    static bool present(const std::string& name);
    // Renames a file or directory.
    static void rename_entry(const std::string& from, const std::string& to);
    // The names in a directory, sorted; "." and ".." left out.
    static std::vector<std::string> names_in(const std::string& directory);

   private:
    // The scratch directory with backslashes.
    std::string here_;
    // The directory that was current before SetUp, restored by TearDown.
    std::string previous_;
#if !defined(_WIN32)
    // On POSIX, the scratch directory is this member's path.
    TempDir dir_;
#endif
};

#if defined(_WIN32)

namespace scratch_detail {
// Deletes a directory depth first. Subdirectories recurse, files are deleted, and the directory
// itself goes last. Errors are ignored, so a leftover entry only makes the final RemoveDirectoryA
// fail.
inline void remove_tree(const std::string& path) {
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            // The walk lists . and .. too; recursing into them would leave the tree.
            if (name == "." || name == "..") continue;
            const std::string full = path + "\\" + name;
            // Clearing read-only first lets the deletes below remove what make_read_only
            // protected.
            SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(full);
            else
                DeleteFileA(full.c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(path.c_str());
}
}  // namespace scratch_detail

inline void Scratch::SetUp() {
    char buffer[MAX_PATH];
    GetCurrentDirectoryA(sizeof buffer, buffer);
    previous_ = buffer;
    GetTempPathA(sizeof buffer, buffer);
    // made counts every name tried in this process. With the process id this gives new names such
    // as korimba-contract-1234-1, then -2. A name that already exists moves on to the next number;
    // any other failure ends SetUp.
    static int made;
    for (;;) {
        here_ = std::string(buffer) + "korimba-contract-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(++made);
        if (CreateDirectoryA(here_.c_str(), nullptr)) break;
        ASSERT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    }
    ASSERT_TRUE(SetCurrentDirectoryA(here_.c_str()));
}

inline void Scratch::TearDown() {
    // Windows will not remove the current directory, so the directory changes back first.
    SetCurrentDirectoryA(previous_.c_str());
    scratch_detail::remove_tree(here_);
}

inline void Scratch::make_file(const std::string& name, const std::string& content) {
    // Share mode 0 and CREATE_ALWAYS: any existing file is replaced by an empty one before
    // writing.
    const HANDLE file =
        CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE ||
        !WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr))
        ADD_FAILURE() << "cannot make " << name;
    CloseHandle(file);
}

inline std::string Scratch::content_of(const std::string& name) {
    const HANDLE file = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string content;
    char buffer[65536];
    DWORD got = 0;
    // Reads in 64 KiB chunks until ReadFile gives zero bytes or fails. A file that cannot be
    // opened gives an empty string.
    while (file != INVALID_HANDLE_VALUE && ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        content.append(buffer, got);
    CloseHandle(file);
    return content;
}

inline void Scratch::make_directory(const std::string& name) {
    if (!CreateDirectoryA(name.c_str(), nullptr)) ADD_FAILURE() << "cannot make " << name;
}

inline void Scratch::make_read_only(const std::string& name) {
    if (!SetFileAttributesA(name.c_str(), FILE_ATTRIBUTE_READONLY)) ADD_FAILURE() << "cannot protect " << name;
}

inline bool Scratch::present(const std::string& name) {
    return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline void Scratch::rename_entry(const std::string& from, const std::string& to) {
    if (!MoveFileA(from.c_str(), to.c_str())) ADD_FAILURE() << "cannot rename " << from;
}

inline std::vector<std::string> Scratch::names_in(const std::string& directory) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((directory + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    // Sorted, so the result does not depend on the order the search returns entries.
    std::sort(names.begin(), names.end());
    return names;
}

#else

namespace scratch_detail {
// Turns Windows separators into slashes, so INCLUDE\a.h becomes INCLUDE/a.h for the POSIX calls.
inline std::string posix(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}
}  // namespace scratch_detail

inline void Scratch::SetUp() {
    char buffer[4096];
    ASSERT_NE(nullptr, getcwd(buffer, sizeof buffer));
    previous_ = buffer;
    here_ = dir_.path();
    // Backslashes replace slashes, so /tmp/x is kept as \tmp\x, the form the layer's
    // GetCurrentDirectoryA returns.
    std::replace(here_.begin(), here_.end(), '/', '\\');
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
}

// The assertion makes a failed return to the old directory show in the test's result.
inline void Scratch::TearDown() { ASSERT_EQ(0, chdir(previous_.c_str())); }

inline void Scratch::make_file(const std::string& name, const std::string& content) {
    write_file(scratch_detail::posix(name), content);
}
inline std::string Scratch::content_of(const std::string& name) { return read_file(scratch_detail::posix(name)); }
inline void Scratch::make_directory(const std::string& name) {
    if (mkdir(scratch_detail::posix(name).c_str(), 0755) != 0) ADD_FAILURE() << "cannot make " << name;
}
// Mode 0444, with no write bits, is how the layer shows the read-only attribute.
inline void Scratch::make_read_only(const std::string& name) {
    if (chmod(scratch_detail::posix(name).c_str(), 0444) != 0) ADD_FAILURE() << "cannot protect " << name;
}
inline bool Scratch::present(const std::string& name) { return exists(scratch_detail::posix(name)); }
inline void Scratch::rename_entry(const std::string& from, const std::string& to) {
    // Both names are converted, so a Windows-style move within the scratch directory works here
    // too.
    if (rename(scratch_detail::posix(from).c_str(), scratch_detail::posix(to).c_str()) != 0)
        ADD_FAILURE() << "cannot rename " << from;
}
inline std::vector<std::string> Scratch::names_in(const std::string& directory) {
    return list_dir(scratch_detail::posix(directory));
}

#endif

#endif
