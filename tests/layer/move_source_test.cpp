// A source held open for reading without write sharing, as the installer
// holds each file it moves, is not deleted once another process has written
// to it, replaced it or opened it for writing: DeleteFileA fails with
// ERROR_SHARING_VIOLATION and the file stays whole. Both with the lease the
// kernel grants here and, with the lease refused as on a file system
// without leases, by comparing the file when it was opened and before the
// delete. A file already open for writing is not held at all.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/layer.h"
#include "tests/support/fault_injection.h"
#include "tests/support/in_temp_dir.h"
#include "tests/support/test_support.h"

namespace {

// Runs action in a child process, as another program would, and returns
// how many milliseconds that took.
long in_another_process(void (*action)()) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        action();
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

void append(const char* path, const char* text) {
    const int fd = open(path, O_WRONLY | O_APPEND);
    if (fd < 0 || write(fd, text, std::strlen(text)) < 0) _exit(1);
    close(fd);
}

// Whether this process has the file with st's identity open.
bool held_open(const struct stat& file) {
    bool found = false;
    DIR* fds = opendir("/proc/self/fd");
    while (const dirent* entry = fds != nullptr ? readdir(fds) : nullptr) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        struct stat st;
        found |= stat(link.c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
    }
    if (fds != nullptr) closedir(fds);
    return found;
}

// Opens path as the installer opens a source: for reading, sharing no
// writing.
HANDLE hold(const char* path) {
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

class MoveSource : public InTempDir {
   protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(InTempDir::SetUp());
        ASSERT_EQ(0, mkdir("INCLUDE", 0755));
    }
    void TearDown() override {
        let_go();
        clear_faults();
        InTempDir::TearDown();
    }
    void let_go() {
        if (source_ != INVALID_HANDLE_VALUE) CloseHandle(source_);
        source_ = INVALID_HANDLE_VALUE;
    }
    HANDLE source_ = INVALID_HANDLE_VALUE;
};

// What another process does to a.h, which held "before", between its copy
// and its delete; what a.h holds after a refused delete.
struct Change {
    const char* what;
    void (*act)();
    bool deleted;
    const char* stays;
    bool seen_without_lease;  // false: seen only through the lease
};

const Change kChanges[] = {
    {"nothing", [] {}, true, nullptr, true},
    {"appended to", [] { append("a.h", " and after"); }, false, "before and after", true},
    {"truncated", [] { truncate("a.h", 0); }, false, "", true},
    {"replaced under its name",
     [] {
         write_file("other", "other file");
         rename("other", "a.h");
     },
     false, "other file", true},
    // The times tell this apart only where they are finer than the writes.
    {"overwritten in place at the same size",
     [] {
         const int fd = open("a.h", O_WRONLY);
         if (fd < 0 || pwrite(fd, "BEFORE", 6, 0) != 6) _exit(1);
         close(fd);
     },
     false, "BEFORE", false},
};

TEST_F(MoveSource, ADeleteAfterAChangeIsRefusedAndTheFileStays) {
    for (const bool leased : {true, false}) {
        for (const Change& change : kChanges) {
            if (!leased && !change.seen_without_lease) continue;
            SCOPED_TRACE(std::string(change.what) + (leased ? ", leased" : ", without a lease"));
            write_file("a.h", "before");
            clear_faults();
            if (!leased) fail_call(Call::lease, 1, EINVAL);
            source_ = hold("a.h");
            ASSERT_NE(INVALID_HANDLE_VALUE, source_);
            ASSERT_TRUE(CopyFileA("a.h", "INCLUDE\\a.h", FALSE));
            EXPECT_EQ(1, calls_made(Call::lease)) << "the copy of a held file takes no lease of its own";

            // A writer's open breaks the lease; it must not wait for us.
            EXPECT_LT(in_another_process(change.act), 5000) << "ms taken by the other process";
            if (change.deleted) {
                EXPECT_TRUE(DeleteFileA("a.h"));
                EXPECT_FALSE(exists("a.h"));
            } else {
                EXPECT_FALSE(DeleteFileA("a.h"));
                EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
                EXPECT_EQ(change.stays, read_file("a.h"));
            }
            EXPECT_EQ("before", read_file("INCLUDE/a.h"));
            let_go();
            unlink("a.h");
        }
    }
}

// What the process inherited (SIGIO ignored by a launcher's `trap '' IO`,
// or blocked) must not keep the lease-break handler from running: else a
// writer waits out the whole lease-break time.
TEST_F(MoveSource, AnIgnoredOrBlockedSigioStillLetsTheWriterThrough) {
    sigset_t io, before;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    ASSERT_EQ(0, sigprocmask(SIG_BLOCK, nullptr, &before));
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "blocked" : "ignored");
        if (blocked) {
            ASSERT_EQ(0, sigprocmask(SIG_BLOCK, &io, nullptr));
        } else {
            signal(SIGIO, SIG_IGN);
        }
        write_file("a.h", "before");
        source_ = hold("a.h");
        ASSERT_NE(INVALID_HANDLE_VALUE, source_);
        // The control: the source is leased, so the writer's open breaks it.
        EXPECT_EQ(F_RDLCK, fcntl(static_cast<int>(reinterpret_cast<std::intptr_t>(source_) - 1), F_GETLEASE));
        ASSERT_TRUE(CopyFileA("a.h", "INCLUDE\\a.h", FALSE));
        EXPECT_LT(in_another_process([] { append("a.h", " and after"); }), 5000) << "ms taken by the writer";
        EXPECT_FALSE(DeleteFileA("a.h"));
        EXPECT_EQ("before and after", read_file("a.h"));
        let_go();
        ASSERT_EQ(0, sigprocmask(SIG_SETMASK, &before, nullptr));
    }
}

TEST_F(MoveSource, ASourceOpenForWritingIsNeitherHeldNorCopied) {
    write_file("a.h", "before");
    const int writer = open("a.h", O_WRONLY | O_APPEND);
    ASSERT_LE(0, writer);
    EXPECT_EQ(INVALID_HANDLE_VALUE, hold("a.h"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    EXPECT_FALSE(CopyFileA("a.h", "INCLUDE\\a.h", FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    EXPECT_EQ(std::vector<std::string>{}, list_dir("INCLUDE"));
    // A handle that shares writing holds nothing, and is refused nothing.
    const HANDLE shared = CreateFileA("a.h", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, shared);
    CloseHandle(shared);
    close(writer);
    source_ = hold("a.h");
    EXPECT_NE(INVALID_HANDLE_VALUE, source_) << "once the writer is gone";
    EXPECT_TRUE(CopyFileA("a.h", "INCLUDE\\a.h", FALSE));
    EXPECT_TRUE(DeleteFileA("a.h"));
}

// A writer that opened the source while it was copied, and has not written
// yet, would write into a deleted file: only the lease can see it.
TEST_F(MoveSource, AWriterThatOpenedDuringTheCopyStopsTheDelete) {
    write_file("a.h", "before");
    source_ = hold("a.h");
    ASSERT_TRUE(CopyFileA("a.h", "INCLUDE\\a.h", FALSE));
    const int writer = open("a.h", O_WRONLY | O_APPEND);  // any process's open breaks the lease
    ASSERT_LE(0, writer);
    EXPECT_FALSE(DeleteFileA("a.h"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    ASSERT_EQ(6, write(writer, " after", 6));
    close(writer);
    EXPECT_EQ("before after", read_file("a.h"));
}

TEST_F(MoveSource, ASourceGoneMeanwhileIsNotFound) {
    write_file("a.h", "before");
    source_ = hold("a.h");
    ASSERT_TRUE(CopyFileA("a.h", "INCLUDE\\a.h", FALSE));
    in_another_process([] { unlink("a.h"); });  // another run moved it first
    EXPECT_FALSE(DeleteFileA("a.h"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

// A link is neither held nor copied, and deleting one removes the link
// itself, never what it leads to.
TEST_F(MoveSource, ALinkIsNeverHeldAndItsDeleteKeepsItsTarget) {
    write_file("real.txt", "before");
    ASSERT_EQ(0, symlink("real.txt", "l.h"));
    EXPECT_EQ(INVALID_HANDLE_VALUE, hold("l.h"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME), GetLastError());
    EXPECT_TRUE(DeleteFileA("l.h"));
    EXPECT_FALSE(exists("l.h"));
    EXPECT_EQ("before", read_file("real.txt"));
}

// The source stays open, and leased, until its handle is closed, whatever
// else the move does meanwhile; then the next source can be held and leased.
TEST_F(MoveSource, TheSourceIsHeldUntilItsHandleIsClosed) {
    const struct {
        const char* what;
        void (*step)();
    } steps[] = {
        {"deleted", [] { DeleteFileA("a.h"); }},
        {"a delete refused", [] { EXPECT_FALSE(DeleteFileA("INCLUDE")); }},
        {"another file deleted", [] { DeleteFileA("b.h"); }},
        {"another file copied", [] { CopyFileA("b.h", "INCLUDE\\b.h", FALSE); }},
        {"the search closed",
         [] {
             WIN32_FIND_DATA found;
             FindClose(FindFirstFileA("*.h", &found));
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        write_file("a.h", "a");
        write_file("b.h", "b");
        struct stat source;
        ASSERT_EQ(0, stat("a.h", &source));
        clear_faults();
        source_ = hold("a.h");
        ASSERT_TRUE(CopyFileA("a.h", "INCLUDE\\a.h", FALSE));
        step.step();
        EXPECT_TRUE(held_open(source));
        let_go();
        EXPECT_FALSE(held_open(source));
        EXPECT_EQ(1, calls_made(Call::lease));
    }
    // The lease went with the handle: the next source gets one again.
    write_file("c.h", "c");
    source_ = hold("c.h");
    EXPECT_EQ(2, calls_made(Call::lease));
    EXPECT_EQ(F_RDLCK, fcntl(reinterpret_cast<std::intptr_t>(source_) - 1, F_GETLEASE));
}

}  // namespace
