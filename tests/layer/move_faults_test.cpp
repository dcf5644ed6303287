// A move as the core makes it (open the source sharing no writing, copy it
// under a temporary name, flush the copy, rename it over the final name with
// write-through, delete the source), with each call the layer makes on the
// way failing in turn, at each of its steps, or transferring less than
// asked: whatever fails, the source stays whole, the old target is either
// as it was or the complete copy (never torn), nothing else is left in
// either directory, and the failure is reported with the code of its errno.
// A transfer cut short is no failure: the move completes.
//
// A row per call; a call the layer comes to make (a rename, a flush of the
// directory) is one more row, once fault_injection.h wraps it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/layer.h"
#include "tests/support/fault_injection.h"
#include "tests/support/in_temp_dir.h"
#include "tests/support/test_support.h"

namespace {

// What a row does to the nth call of its kind: fails it with error, or,
// with error 0, shortens it.
struct Row {
    Call call;
    int error;
};

const Row kRows[] = {
    {Call::open, EIO},
    {Call::lease, EIO},
    {Call::lseek, EIO},
    {Call::openat, ENOSPC},
    {Call::copy_file_range, ENOSPC},
    {Call::copy_file_range, 0},
    {Call::read, EIO},
    {Call::read, 0},
    {Call::write, ENOSPC},
    {Call::write, 0},
    {Call::pread, EIO},
    {Call::pread, 0},
    {Call::pwrite, ENOSPC},
    {Call::pwrite, 0},
    {Call::ftruncate, EFBIG},
    {Call::fchown, EPERM},
    {Call::fchmod, EIO},
    {Call::fsetxattr, ENOSPC},
    {Call::futimens, EIO},
    {Call::fsync, EIO},
    {Call::syncfs, EIO},
    {Call::sync_file_range, EIO},
    {Call::linkat, EIO},
    {Call::renameat2, EIO},
    {Call::unlink, EIO},
};

// xfs's type: a journal that commits in order, where a copy's flush is its
// write-out and no directory is flushed until the end.
constexpr unsigned long kXfs = 0x58465342;

// The sources, ways of copying and file systems the move meets: each row's
// call is made in at least one of them.
struct Scenario {
    const char* what;
    bool sparse;
    bool kernel_copies;  // else copy_file_range is refused and a buffer copies
    bool unnamed_files;  // else the copy stands under a temporary name
    unsigned long file_system = 0;  // the type fstatfs reports; 0, the real one
};
const Scenario kScenarios[] = {
    {"plain source", false, true, true},
    {"plain source, copied by a buffer", false, false, true},
    {"sparse source", true, true, true},
    {"sparse source, copied by a buffer", true, false, true},
    {"plain source, under a temporary name", false, true, false},
    {"plain source, on a file system whose journal keeps the order", false, true, true, kXfs},
};

class MoveFaults : public InTempDir {
   protected:
    void TearDown() override {
        clear_faults();
        pretend_file_system(0);
        InTempDir::TearDown();
    }

    // A fresh kit: a.h, the source, and INCLUDE\a.h, the old target.
    void lay_out(const Scenario& scenario) {
        clear_faults();
        unlink("a.h");
        for (const std::string& name : list_dir("INCLUDE")) unlink(("INCLUDE/" + name).c_str());
        rmdir("INCLUDE");
        ASSERT_EQ(0, mkdir("INCLUDE", 0755));
        write_file("INCLUDE/a.h", "old");
        if (scenario.sparse) {
            const int fd = open("a.h", O_WRONLY | O_CREAT | O_TRUNC, 0640);
            ASSERT_LE(0, fd);
            const std::string data(4096, 'd');
            ASSERT_EQ(4096, pwrite(fd, data.data(), data.size(), 0));
            ASSERT_EQ(4096, pwrite(fd, data.data(), data.size(), 1 << 20));
            ASSERT_EQ(0, ftruncate(fd, 2 << 20));
            close(fd);
        } else {
            write_file("a.h", std::string(200000, 'p') + "end");
            ASSERT_EQ(0, chmod("a.h", 0640));
        }
        setxattr("a.h", "user.origin", "kit", 3, 0);  // where the file system takes it
        content_ = read_file("a.h");
        clear_faults();
        if (!scenario.kernel_copies) fail_calls_from(Call::copy_file_range, 1, EXDEV);
        if (!scenario.unnamed_files) fail_calls_from(Call::openat, 1, EOPNOTSUPP);
        pretend_file_system(scenario.file_system);
    }

    // The move as the core makes it; false, with the error kept, when a step
    // failed.
    bool move() {
        error_ = 0;
        const HANDLE source = CreateFileA("a.h", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (source == INVALID_HANDLE_VALUE) return failed();
        const std::string temporary = "INCLUDE\\.korimba.0.tmp";
        bool ok = CopyFileA("a.h", temporary.c_str(), TRUE);
        if (ok) {
            const HANDLE copy = CreateFileA(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ok = copy != INVALID_HANDLE_VALUE && FlushFileBuffers(copy);
            if (copy != INVALID_HANDLE_VALUE) CloseHandle(copy);
        }
        ok = ok && MoveFileExA(temporary.c_str(), "INCLUDE\\a.h", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        if (!ok) {
            failed();
            DeleteFileA(temporary.c_str());
        } else if (!DeleteFileA("a.h")) {
            ok = failed();
        }
        CloseHandle(source);
        return ok;
    }
    bool failed() {
        error_ = GetLastError();
        return false;
    }

    std::string content_;
    DWORD error_ = 0;
};

TEST_F(MoveFaults, AFailureAtAnyStepLosesNothingAndIsReported) {
    std::vector<int> made(static_cast<int>(Call::count), 0);
    for (const Scenario& scenario : kScenarios) {
        // A clean move first: the calls of each kind it makes.
        ASSERT_NO_FATAL_FAILURE(lay_out(scenario));
        ASSERT_TRUE(move()) << scenario.what << ": " << error_;
        std::vector<int> calls(static_cast<int>(Call::count));
        for (int kind = 0; kind < static_cast<int>(Call::count); ++kind) {
            calls[kind] = calls_made(static_cast<Call>(kind));
            made[kind] += calls[kind];
        }
        for (const Row& row : kRows) {
            for (int nth = 1; nth <= calls[static_cast<int>(row.call)]; ++nth) {
                SCOPED_TRACE(std::string(scenario.what) + ": " + call_name(row.call) + " #" + std::to_string(nth) +
                             (row.error == 0 ? " cut short" : " fails"));
                ASSERT_NO_FATAL_FAILURE(lay_out(scenario));
                if (row.error == 0) {
                    shorten_call(row.call, nth);
                } else {
                    fail_call(row.call, nth, row.error);
                }
                const bool moved = move();
                clear_faults();
                if (moved) {
                    EXPECT_FALSE(exists("a.h"));
                    EXPECT_EQ(content_, read_file("INCLUDE/a.h"));
                } else {
                    EXPECT_NE(0, row.error) << "a transfer cut short failed the move: " << error_;
                    EXPECT_EQ(posix_layer::windows_error(row.error), error_);
                    const std::string target = read_file("INCLUDE/a.h");
                    if (exists("a.h")) {
                        EXPECT_EQ(content_, read_file("a.h")) << "the source whole";
                        EXPECT_TRUE(target == "old" || target == content_) << "the old target or the whole copy";
                    } else {
                        // Deleted, and the delete's flush failed: the
                        // copy is whole under its name.
                        EXPECT_TRUE(row.call == Call::fsync || row.call == Call::syncfs) << "source gone";
                        EXPECT_EQ(content_, target) << "the whole copy";
                    }
                }
                std::vector<std::string> left = list_dir("INCLUDE");
                // Where the file system keeps no order the old file has a
                // second name while it is replaced; an unlink of it that
                // fails leaves it, and so does a failure after the rename
                // (the rename may not be on disk), as a temporary the user
                // may remove.
                if (left.size() == 2 && left[0].rfind(".korimba.", 0) == 0 &&
                    ((row.call == Call::unlink && moved) ||
                     (!moved && read_file("INCLUDE/" + left[0]) == "old" && read_file("INCLUDE/a.h") == content_)))
                    left.erase(left.begin());
                EXPECT_EQ(std::vector<std::string>{"a.h"}, left) << "no temporary left";
                const std::vector<std::string> kit =
                    exists("a.h") ? std::vector<std::string>{"INCLUDE", "a.h"} : std::vector<std::string>{"INCLUDE"};
                EXPECT_EQ(kit, list_dir("."));
            }
        }
    }
    // The control: every row's call was made, and so failed, somewhere; a
    // file system flushes either file by file or as a whole.
    const auto was_made = [&](Call call) { return made[static_cast<int>(call)] > 0; };
    for (const Row& row : kRows) {
        if (row.call != Call::fsync && row.call != Call::syncfs) {
            EXPECT_TRUE(was_made(row.call)) << call_name(row.call);
        }
    }
    EXPECT_TRUE(was_made(Call::fsync) || was_made(Call::syncfs));
}

}  // namespace

namespace {

// A file system type the layer does not know: it flushes there as where no
// order is kept.
constexpr unsigned long kUnknownFileSystem = 0x12345678;

// The layer's flushes of a move on a file system of each type: the calls
// that reach the disk there, as file_systems.cpp says why. (That they do
// reach it is shown on real mounts by tests/flush_reach.sh; this is which
// calls the layer makes for each.)
struct FlushClass {
    const char* what;
    unsigned long type;
    bool fsyncs;
    bool syncfs_twice;  // every fsync followed by two syncfs
    bool writes_out;    // the copy written out (sync_file_range), nothing else
};
const FlushClass kFlushClasses[] = {
    {"tmpfs: nothing survives a power cut", 0x01021994, false, false, false},
    {"FUSE: fsync reaches the daemon, syncfs does not", 0x65735546, true, false, false},
    {"NFS: fsync commits the file on the server", 0x6969, true, false, false},
    {"xfs: its journal keeps the order, the copy is written out", kXfs, false, false, true},
    {"btrfs: a file's extents may join the log after its rename, fsync", 0x9123683E, true, false, false},
    {"a file system not known here: both", kUnknownFileSystem, true, true, false},
};

TEST_F(MoveFaults, EachFileSystemGetsTheFlushThatReachesItsDisk) {
    for (const FlushClass& row : kFlushClasses) {
        SCOPED_TRACE(row.what);
        ASSERT_NO_FATAL_FAILURE(lay_out(kScenarios[0]));
        pretend_file_system(row.type);
        const bool moved = move();
        pretend_file_system(0);
        ASSERT_TRUE(moved) << error_;
        const int fsyncs = calls_made(Call::fsync), syncfs_calls = calls_made(Call::syncfs);
        if (row.fsyncs) {
            EXPECT_LE(2, fsyncs) << "the copy and its directory";
        } else {
            EXPECT_EQ(0, fsyncs);
        }
        EXPECT_EQ(row.syncfs_twice ? 2 * fsyncs : 0, syncfs_calls);
        EXPECT_EQ(row.writes_out ? 1 : 0, calls_made(Call::sync_file_range));
        EXPECT_EQ(content_, read_file("INCLUDE/a.h"));
    }
}

// A sandbox may refuse sync_file_range (seccomp answers ENOSYS or EPERM):
// the copy's flush is then its fsync, and the move goes on. An error of the
// writeback itself fails it (AFailureAtAnyStepLosesNothingAndIsReported).
TEST_F(MoveFaults, AWriteOutThatASandboxRefusesIsAnFsync) {
    for (const int refusal : {ENOSYS, EPERM}) {
        SCOPED_TRACE(strerror(refusal));
        ASSERT_NO_FATAL_FAILURE(lay_out(kScenarios[0]));
        pretend_file_system(kXfs);
        fail_calls_from(Call::sync_file_range, 1, refusal);
        const bool moved = move();
        const int write_outs = calls_made(Call::sync_file_range), fsyncs = calls_made(Call::fsync);
        pretend_file_system(0);
        ASSERT_TRUE(moved) << error_;
        EXPECT_EQ(1, write_outs);
        EXPECT_EQ(1, fsyncs) << "the copy's, and no directory's";
        EXPECT_EQ(content_, read_file("INCLUDE/a.h"));
    }
}

// The Windows form of an absolute POSIX path.
std::string windows_form(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// Where the journal keeps the order, it keeps it only on its own file
// system: a start directory (where the sources are deleted) on another one
// gets the per-file flushes, the copy's and the directories' fsync. The
// flush through a target directory's handle, the run's last, commits the
// journal there through the fsync of that directory and of the start
// directory, on any kernel; never syncfs, which would wait for every other
// program's writes.
TEST_F(MoveFaults, AJournalsOrderHoldsOnlyOnTheStartDirectorysFileSystem) {
    char elsewhere_template[] = "/dev/shm/korimba-start.XXXXXX";
    struct stat here_st, shm_st;
    ASSERT_EQ(0, stat(".", &here_st));
    const bool have_elsewhere = stat("/dev/shm", &shm_st) == 0 && shm_st.st_dev != here_st.st_dev &&
                                mkdtemp(elsewhere_template) != nullptr;
    const std::string elsewhere = have_elsewhere ? elsewhere_template : "";
    const std::string here = windows_form(dir_.path());
    const struct Case {
        const char* what;
        bool start_elsewhere;
        const char* release;  // the kernel's, null for the real one
        int write_outs, fsyncs_of_the_move, directory_fsyncs;
    } cases[] = {
        {"start directory on the target's file system", false, nullptr, 1, 0, 2},
        {"the same before Linux 5.8", false, "5.4.0", 1, 0, 2},
        {"start directory on another file system", true, nullptr, 0, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.start_elsewhere && !have_elsewhere) {
            ADD_FAILURE() << "no second file system at /dev/shm to start from";
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(lay_out(kScenarios[0]));
        const std::string start = c.start_elsewhere ? windows_form(elsewhere) : here;
        if (c.start_elsewhere) {
            // Across file systems: a copy, then the kit's own removed.
            write_file(elsewhere + "/a.h", content_);
            ASSERT_EQ(0, unlink("a.h"));
        }
        const std::string temporary = here + "\\INCLUDE\\.korimba.0.tmp", target = here + "\\INCLUDE\\a.h";
        ASSERT_TRUE(SetCurrentDirectoryA(start.c_str()));
        pretend_kernel_release(c.release);
        pretend_file_system(kXfs);
        clear_faults();
        bool moved = CopyFileA("a.h", temporary.c_str(), TRUE);
        const HANDLE copy = CreateFileA(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        moved = moved && copy != INVALID_HANDLE_VALUE && FlushFileBuffers(copy);
        if (copy != INVALID_HANDLE_VALUE) CloseHandle(copy);
        moved = moved && MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) &&
                DeleteFileA("a.h");
        const int write_outs = calls_made(Call::sync_file_range), fsyncs = calls_made(Call::fsync),
                  syncfs_calls = calls_made(Call::syncfs);
        clear_faults();
        const HANDLE directory = CreateFileA((here + "\\INCLUDE").c_str(), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        const bool confirmed = directory != INVALID_HANDLE_VALUE && FlushFileBuffers(directory);
        if (directory != INVALID_HANDLE_VALUE) CloseHandle(directory);
        const int directory_fsyncs = calls_made(Call::fsync), directory_syncfs = calls_made(Call::syncfs);
        pretend_file_system(0);
        pretend_kernel_release(nullptr);
        EXPECT_TRUE(SetCurrentDirectoryA(here.c_str()));
        ASSERT_TRUE(moved) << GetLastError();
        EXPECT_TRUE(confirmed) << GetLastError();
        EXPECT_EQ(c.write_outs, write_outs);
        if (c.fsyncs_of_the_move == 0) {
            EXPECT_EQ(0, fsyncs);
        } else {
            // And the first time a process meets a directory, its parent.
            EXPECT_LE(c.fsyncs_of_the_move, fsyncs) << "the copy and the target directory";
        }
        EXPECT_EQ(0, syncfs_calls);
        EXPECT_EQ(c.directory_fsyncs, directory_fsyncs);
        EXPECT_EQ(0, directory_syncfs);
        EXPECT_EQ(content_, read_file("INCLUDE/a.h"));
    }
    if (have_elsewhere) rmdir(elsewhere.c_str());
}

// Where syncfs reports no writeback error (before Linux 5.8), a flush of
// the whole file system starts with an fsync of the file or directory, which
// does; from 5.8 on the syncfs alone is enough. Seen on ext4 without a
// journal, the one class whose flush is syncfs alone.
TEST_F(MoveFaults, BeforeLinux58AFlushAlsoAsksForTheFilesOwnErrors) {
    ASSERT_NO_FATAL_FAILURE(lay_out(kScenarios[0]));
    const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_LE(0, here);
    pretend_file_system(0xEF53);
    const bool whole = posix_layer::durability_of(here) == posix_layer::Durability::whole;
    pretend_file_system(0);
    close(here);
    if (!whole) GTEST_SKIP() << "the scratch directory is not on a file system without a journal";
    for (const char* release : {"5.4.0", "6.1.0"}) {
        SCOPED_TRACE(release);
        ASSERT_NO_FATAL_FAILURE(lay_out(kScenarios[0]));
        pretend_kernel_release(release);
        fail_call(Call::fsync, 1, EIO);
        const bool moved = move();
        pretend_kernel_release(nullptr);
        if (release[0] == '5') {
            EXPECT_FALSE(moved) << "an error that only the fsync reports";
            EXPECT_EQ(content_, read_file("a.h"));
        } else {
            EXPECT_TRUE(moved) << "no fsync where syncfs reports the errors";
        }
    }
}

// The kernel's version, which decides that fsync (above), is read once a
// process, not at each flush. Seen where the whole file system is flushed:
// ext4 without a journal, as the scratch directory's device shows it, or an
// overlay whose upper directory cannot be found, as for a directory on no
// overlay at all.
TEST_F(MoveFaults, TheKernelVersionIsReadOnceAProcess) {
    const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_LE(0, here);
    unsigned long whole_type = 0;
    for (const unsigned long type : {0xEF53ul, 0x794C7630ul}) {
        pretend_file_system(type);
        const bool whole = posix_layer::durability_of(here) == posix_layer::Durability::whole;
        pretend_file_system(0);
        if (whole) {
            whole_type = type;
            break;
        }
    }
    close(here);
    if (whole_type == 0) GTEST_SKIP() << "the scratch directory is on an overlay that flushes file by file";
    pretend_kernel_release(nullptr);  // read again from here on
    int unames = 0, syncfs_calls = 0;
    for (int run = 0; run < 3; ++run) {
        ASSERT_NO_FATAL_FAILURE(lay_out(kScenarios[0]));
        pretend_file_system(whole_type);
        const bool moved = move();
        pretend_file_system(0);
        ASSERT_TRUE(moved) << error_;
        unames += calls_made(Call::uname);
        syncfs_calls += calls_made(Call::syncfs);
    }
    EXPECT_LE(6, syncfs_calls) << "the whole file system flushed, more than once a move";
    EXPECT_EQ(1, unames);
}

// Where no order is kept, a file that a rename replaces keeps a second name
// until the rename is on disk. When the flush after the rename fails, that
// is the case it is for: it stays, with the old content, and the call
// fails.
TEST_F(MoveFaults, TheReplacedFilesSecondNameStaysWhenTheFlushAfterTheRenameFails) {
    ASSERT_NO_FATAL_FAILURE(lay_out(kScenarios[0]));
    ASSERT_TRUE(CopyFileA("a.h", "INCLUDE\\.korimba.copy.tmp", FALSE));
    pretend_file_system(kUnknownFileSystem);
    fail_call(Call::fsync, 1, EIO);
    fail_call(Call::syncfs, 1, EIO);
    const BOOL moved =
        MoveFileExA("INCLUDE\\.korimba.copy.tmp", "INCLUDE\\a.h", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    const DWORD error = GetLastError();
    pretend_file_system(0);
    EXPECT_FALSE(moved);
    EXPECT_EQ(posix_layer::windows_error(EIO), error);
    EXPECT_EQ(content_, read_file("INCLUDE/a.h"));
    std::vector<std::string> kept;
    for (const std::string& name : list_dir("INCLUDE"))
        if (name != "a.h") kept.push_back(name);
    ASSERT_EQ(1u, kept.size()) << "the old file's second name";
    EXPECT_EQ("old", read_file("INCLUDE/" + kept[0]));
}

// A second name that cannot be made fails the call as a failed flush
// would, before anything is renamed.
TEST_F(MoveFaults, ASecondNameThatCannotBeMadeFailsTheMoveBeforeTheRename) {
    ASSERT_NO_FATAL_FAILURE(lay_out(kScenarios[0]));
    ASSERT_TRUE(CopyFileA("a.h", "INCLUDE\\.korimba.copy.tmp", FALSE));
    pretend_file_system(kUnknownFileSystem);
    fail_call(Call::linkat, 1, ENOSPC);
    const BOOL moved =
        MoveFileExA("INCLUDE\\.korimba.copy.tmp", "INCLUDE\\a.h", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    const DWORD error = GetLastError();
    pretend_file_system(0);
    EXPECT_FALSE(moved);
    EXPECT_EQ(posix_layer::windows_error(ENOSPC), error);
    EXPECT_EQ("old", read_file("INCLUDE/a.h"));
    EXPECT_EQ(content_, read_file("INCLUDE/.korimba.copy.tmp"));
    EXPECT_EQ(2u, list_dir("INCLUDE").size());
}

// What a file system without hard links shows at each whole-file-system
// flush of a replace: whether the rename has happened, and whether the old
// content is there under a second name.
struct FlushSeen {
    bool renamed;
    bool old_kept;
};
std::vector<FlushSeen> flushes_seen;
std::string new_content;

void see_flush() {
    bool old_kept = false;
    for (const std::string& name : list_dir("INCLUDE"))
        if (name.rfind(".korimba.", 0) == 0 && read_file("INCLUDE/" + name) == "old") old_kept = true;
    flushes_seen.push_back({read_file("INCLUDE/a.h") == new_content, old_kept});
    before_next_call(Call::syncfs, see_flush);
}

// vfat's type: a file system the layer does not place, where it flushes
// the whole file system and keeps a replaced file's second name.
constexpr unsigned long kVfat = 0x4d44;

// On a file system that takes no hard link (vfat and exFAT answer EPERM, a
// file at its most links EMLINK, a FUSE daemon without links ENOSYS or
// EOPNOTSUPP), the replaced file's second name is a copy of it: whole and
// flushed before the rename, there at every flush until the rename is on
// disk, and gone after.
TEST_F(MoveFaults, WithoutHardLinksTheReplacedFileIsKeptAsAFlushedCopyUntilTheRenameIsOnDisk) {
    for (const int refusal : {EPERM, EMLINK, EOPNOTSUPP, ENOSYS}) {
        SCOPED_TRACE(std::string("links refused with ") + strerror(refusal));
        ASSERT_NO_FATAL_FAILURE(lay_out(kScenarios[0]));
        ASSERT_TRUE(CopyFileA("a.h", "INCLUDE\\a.h.new", FALSE));
        new_content = content_;
        flushes_seen.clear();
        pretend_file_system(kVfat);
        fail_calls_from(Call::linkat, 1, refusal);
        before_next_call(Call::syncfs, see_flush);
        const BOOL moved =
            MoveFileExA("INCLUDE\\a.h.new", "INCLUDE\\a.h", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        const DWORD error = GetLastError();
        const int links_tried = calls_made(Call::linkat);
        clear_faults();
        pretend_file_system(0);
        ASSERT_TRUE(moved) << error;
        EXPECT_LE(1, links_tried);
        EXPECT_EQ(std::vector<std::string>{"a.h"}, list_dir("INCLUDE")) << "the copy removed after the rename";
        EXPECT_EQ(content_, read_file("INCLUDE/a.h"));
        // The flushes before the rename: the last shows the copy whole.
        std::size_t at = 0;
        while (at < flushes_seen.size() && !flushes_seen[at].renamed) ++at;
        ASSERT_LT(0u, at) << "no flush before the rename";
        EXPECT_TRUE(flushes_seen[at - 1].old_kept) << "the copy whole when flushed before the rename";
        ASSERT_LT(at, flushes_seen.size()) << "no flush after the rename";
        for (; at < flushes_seen.size(); ++at)
            EXPECT_TRUE(flushes_seen[at].renamed && flushes_seen[at].old_kept) << "flush " << at;
    }
}

// Where links are refused and the copy cannot be made whole or flushed,
// the move fails before anything is renamed, and the copy is removed.
TEST_F(MoveFaults, WithoutHardLinksACopyThatFailsFailsTheMoveBeforeTheRename) {
    // The nth call of its kind in the move: the copy's flush, its data, and
    // the opening of its name (after the old file's).
    const struct {
        Call call;
        int nth;
        int error;
    } rows[] = {{Call::fsync, 1, EIO}, {Call::write, 1, ENOSPC}, {Call::open, 2, EMFILE}};
    for (const auto& row : rows) {
        SCOPED_TRACE(call_name(row.call));
        ASSERT_NO_FATAL_FAILURE(lay_out(kScenarios[1]));  // a copy by a buffer: write is called
        ASSERT_TRUE(CopyFileA("a.h", "INCLUDE\\a.h.new", FALSE));
        pretend_file_system(kVfat);
        fail_calls_from(Call::linkat, 1, EPERM);
        fail_call(row.call, row.nth, row.error);
        const BOOL moved =
            MoveFileExA("INCLUDE\\a.h.new", "INCLUDE\\a.h", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        const DWORD error = GetLastError();
        EXPECT_LE(1, calls_made(Call::linkat)) << "failed before the link was refused";
        clear_faults();
        pretend_file_system(0);
        EXPECT_FALSE(moved);
        EXPECT_EQ(posix_layer::windows_error(row.error), error);
        EXPECT_EQ("old", read_file("INCLUDE/a.h"));
        EXPECT_EQ(content_, read_file("INCLUDE/a.h.new"));
        EXPECT_EQ((std::vector<std::string>{"a.h", "a.h.new"}), list_dir("INCLUDE"));
    }
}

// Where a delete must reach the disk before the inode it frees is reused,
// a flush that fails fails the delete, and a directory that cannot be
// opened for that flush is not deleted from.
TEST_F(MoveFaults, ADeleteFailsWhenItsFlushFailsOrCannotBeMade) {
    struct Case {
        const char* what;
        Call call;
        int error;
        bool deleted;
    };
    const Case cases[] = {
        {"the flush fails", Call::syncfs, EIO, true},
        {"the directory cannot be opened", Call::open, EACCES, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(lay_out(kScenarios[0]));
        pretend_file_system(kUnknownFileSystem);
        fail_calls_from(c.call, 1, c.error);
        if (c.call == Call::syncfs) fail_calls_from(Call::fsync, 1, c.error);
        const BOOL deleted = DeleteFileA("a.h");
        const DWORD error = GetLastError();
        clear_faults();
        pretend_file_system(0);
        EXPECT_FALSE(deleted);
        EXPECT_EQ(posix_layer::windows_error(c.error), error);
        EXPECT_EQ(!c.deleted, exists("a.h"));
    }
}

}  // namespace
