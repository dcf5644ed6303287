// Whole runs in which the calls on a move's path fail in turn: a clean run
// of a small kit is traced to count each call, then each occurrence of each
// call is made to fail (strace's injection), one run per occurrence, on a
// file system the layer flushes as a whole and on one it flushes file by
// file. Whatever fails, the run claims success only when every file moved,
// loses nothing, names every file it left in the start directory and every
// temporary it left in INCLUDE or LIB, and once a flush failed it moves
// nothing more; and no power cut during a run whose flush failed loses or
// tears a file (the crash-state explorer on that run's trace).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/system_tools.h"
#include "tests/support/test_support.h"

namespace {

using Files = std::vector<std::string>;

// A file of the kit: its name in the start directory, where it goes, what
// it holds, and what its final name held before the run ("" for nothing).
struct KitFile {
    std::string name, target, content, old;
};

// Two new headers, one replacing an older header of other content in
// INCLUDE, and a library for a LIB the run makes.
const std::vector<KitFile>& kit_files() {
    static const std::vector<KitFile> files = [] {
        std::string library(5000, '\0');
        for (std::size_t i = 0; i < library.size(); ++i) library[i] = static_cast<char>((i * 131 + 7) % 251);
        return std::vector<KitFile>{{"a.h", "INCLUDE/a.h", "int a;\n", ""},
                                    {"b.h", "INCLUDE/b.h", "int b(void);\n", ""},
                                    {"x.h", "INCLUDE/x.h", "int x(int);\n", "/* older */ int x(long);\n"},
                                    {"k.lib", "LIB/k.lib", library, ""}};
    }();
    return files;
}

void lay_out_kit(const std::string& dir) {
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755)) << dir;
    ASSERT_EQ(0, mkdir((dir + "/INCLUDE").c_str(), 0755));
    for (const KitFile& file : kit_files()) {
        write_file(dir + "/" + file.name, file.content);
        if (!file.old.empty()) write_file(dir + "/" + file.target, file.old);
    }
}

// A call made to fail, and with what. fchown and fchownat are not here:
// they decide only who owns a copy (fchownat only where root installs a
// kit of another user, which ForeignKit and DirectoryFaults cover), never
// where a file's content is.
struct Fault {
    const char* call;
    const char* error;
};
const Fault kFaults[] = {
    {"fsync", "EIO"},
    {"fdatasync", "EIO"},
    {"syncfs", "EIO"},
    {"sync_file_range", "EIO"},
    {"renameat", "EIO"},
    {"renameat2", "EIO"},
    {"rename", "EIO"},
    {"linkat", "ENOSPC"},
    {"linkat", "EPERM"},  // EPERM: the answer of a file system without hard links
    {"link", "EPERM"},
    {"unlinkat", "EACCES"},
    {"unlink", "EACCES"},
    {"copy_file_range", "ENOSPC"},
    {"copy_file_range", "EXDEV"},  // refused across file systems: the copy goes on through a buffer
};

bool is_flush(const std::string& call) {
    return call == "fsync" || call == "fdatasync" || call == "syncfs" || call == "sync_file_range";
}

// One call of a trace (strace -f -y -xx), its strings decoded.
struct TraceCall {
    std::string name, text;
    bool injected;
};

std::string decoded(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 3 < line.size() && line[i + 1] == 'x' && std::isxdigit(line[i + 2]) &&
            std::isxdigit(line[i + 3])) {
            out += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += line[i];
        }
    }
    return out;
}

std::vector<TraceCall> read_trace(const std::string& path) {
    std::vector<TraceCall> calls;
    for (const std::string& raw : lines_of(read_file(path))) {
        const std::string line = decoded(raw);
        // "PID  name(arguments) = result", the process ID padded with spaces.
        const std::size_t start = line.find_first_not_of(' ', line.find(' ')), paren = line.find('(');
        if (start == std::string::npos || paren == std::string::npos || paren < start) continue;
        const std::string name = line.substr(start, paren - start);
        if (name.empty() || name.find_first_of(" <+-") != std::string::npos) continue;
        calls.push_back({name, line, line.find("(INJECTED)") != std::string::npos});
    }
    return calls;
}

// Why a call after a failed flush would be a further step of moving ("" when
// it is none): a copy, a name made or changed, a new file or directory, an
// unlink of anything but a temporary of the run's own (".korimba.N.tmp":
// the copy that failed, cleared away; never a replaced file's second name).
std::string move_step(const TraceCall& call) {
    static const std::regex own_temporary("\"\\.korimba\\.[0-9]+\\.tmp\"");
    for (const char* name : {"copy_file_range", "sendfile", "splice", "link", "linkat", "rename", "renameat",
                             "renameat2", "mkdir", "mkdirat"})
        if (call.name == name) return "a " + call.name;
    if ((call.name == "open" || call.name == "openat") &&
        (call.text.find("O_CREAT") != std::string::npos || call.text.find("O_TMPFILE") != std::string::npos))
        return "a new file";
    if ((call.name == "unlink" || call.name == "unlinkat") && !std::regex_search(call.text, own_temporary))
        return "an unlink";
    return "";
}

// The entries a sentence of the box lists after intro, each cut before
// " (", and the number it only counts (" and N more"); none when the box
// has no such sentence.
struct Listed {
    Files names;
    int more = 0;
    bool present = false;
};

Listed listed_after(const std::string& box, const std::string& intro) {
    Listed listed;
    const std::size_t at = box.find(intro);
    if (at == std::string::npos) return listed;
    listed.present = true;
    std::string list = box.substr(at + intro.size());
    std::size_t end = list.find(". ");
    if (end == std::string::npos) end = list.rfind('.');
    list = list.substr(0, end);
    static const std::regex more(" and ([0-9]+) more$");
    std::smatch m;
    if (std::regex_search(list, m, more)) {
        listed.more = std::stoi(m[1]);
        list = list.substr(0, static_cast<std::size_t>(m.position(0)));
    }
    for (std::size_t from = 0; from <= list.size();) {
        std::size_t comma = list.find(", ", from);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = list.substr(from, comma - from);
        listed.names.push_back(item.substr(0, item.find(" (")));
        from = comma + 2;
    }
    return listed;
}

// Where a whole run happens, and the variant of setup run there.
struct Place {
    std::string what, setup, root;
};

// How the layer flushes where a clean run went, read from its trace: a
// copy written out (and a syncfs only at the end) where the journal keeps
// the order.
std::string flushes_of(const std::vector<TraceCall>& calls) {
    bool fsync = false, syncfs = false, write_out = false;
    for (const TraceCall& call : calls) {
        syncfs = syncfs || call.name == "syncfs";
        fsync = fsync || call.name == "fsync" || call.name == "fdatasync";
        write_out = write_out || call.name == "sync_file_range";
    }
    return write_out ? "ordered journal" : syncfs ? "whole" : fsync ? "per file" : "none";
}

ProgramRun traced_run(const std::string& strace, const std::string& setup, const std::string& kit,
                      const std::string& trace, const std::string& injection) {
    std::vector<std::string> argv = {
        "strace", "-f", "-qq", "-y", "-xx", "-s", "1048576", "-o", trace, "-E", "ASAN_OPTIONS=detect_leaks=0"};
    if (!injection.empty()) {
        argv.push_back("-e");
        argv.push_back("inject=" + injection);
    }
    argv.push_back("--");
    argv.push_back(setup);
    return run_program(strace, argv, kit);
}

// A run whose flush failed, for the crash-state explorer.
struct Explored {
    std::string label, kit, before, trace;
};

// The files of kit after a run, each with what it holds, for a failure
// message (the library is not text).
std::string described(const std::string& kit) {
    std::string out;
    for (const std::string directory : {"", "INCLUDE/", "LIB/"})
        for (const std::string& name : list_dir(kit + "/" + directory)) {
            const std::string path = directory + name;
            if (path == "INCLUDE" || path == "LIB") continue;
            const std::string content = read_file(kit + "/" + path);
            std::string what = std::to_string(content.size()) + " bytes of other content";
            for (const KitFile& file : kit_files()) {
                if (content == file.content) what = "the new " + file.name;
                if (!file.old.empty() && content == file.old) what = "the older " + file.name;
            }
            out += "  " + path + ": " + what + "\n";
        }
    return out;
}

// Checks one run with injection failing a call of kit's run; a run whose
// flush failed is added to explored.
void check_step(const std::string& kit, const std::string& trace, const std::string& injection, const Fault& fault,
                const ProgramRun& run, std::vector<Explored>* explored, const std::string& before) {
    const std::vector<TraceCall> calls = read_trace(trace);
    std::size_t injected = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].injected) {
            EXPECT_EQ(calls.size(), injected) << "a second injected call: " << calls[i].text;
            injected = i;
        }
    ASSERT_LT(injected, calls.size()) << "nothing injected";
    ASSERT_EQ(fault.call, calls[injected].name) << calls[injected].text;
    const bool flush_failed = is_flush(fault.call);
    const std::string& box = run.output;
    const std::string state = "\nthe box: " + box + "the kit afterwards:\n" + described(kit);

    // No success after a failed flush, and none that is not one.
    const bool claims_success = run.exit_code == 0 || box.find("successfully installed") != std::string::npos;
    if (flush_failed) {
        EXPECT_NE(0, run.exit_code) << "success after a failed flush: " << calls[injected].text << state;
        EXPECT_EQ(std::string::npos, box.find("successfully installed")) << calls[injected].text << state;
    }
    Files left;
    for (const KitFile& file : kit_files()) {
        const std::string source = kit + "/" + file.name, target = kit + "/" + file.target;
        const bool at_source = exists(source), at_target = exists(target);
        // Nothing lost or torn: the content whole at its source or under its
        // final name, and the final name holding the old or the new file.
        if (at_source) {
            left.push_back(file.name);
            EXPECT_EQ(file.content, read_file(source)) << file.name << " torn at its source" << state;
        }
        if (at_target) {
            const std::string now = read_file(target);
            EXPECT_TRUE(now == file.content || (!file.old.empty() && now == file.old))
                << file.target << " holds " << now.size() << " bytes of other content" << state;
        }
        EXPECT_TRUE(at_source || (at_target && read_file(target) == file.content)) << file.name << " is lost" << state;
        if (!file.old.empty()) {
            EXPECT_TRUE(at_target) << "the replaced " << file.target << " is gone" << state;
        }
        if (claims_success) {
            EXPECT_TRUE(!at_source && at_target && read_file(target) == file.content)
                << "success, but " << file.name << " did not move" << state;
        }
    }
    // Every file still in the start directory is listed, and only those.
    Files listed = listed_after(box, "still in the start directory: ").names;
    std::sort(left.begin(), left.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(left, listed) << "the files left in the start directory and those the box lists differ" << state;

    // Every temporary left in INCLUDE or LIB is named or counted in the box:
    // the run's own (.korimba.N.tmp) as a temporary, the layer's second names
    // (.korimba.PID.N.tmp) as copies of replaced files.
    static const std::regex own("\\.korimba\\.[0-9]+\\.tmp"), second("\\.korimba\\.[0-9]+\\.[0-9]+\\.tmp");
    const Listed temporaries = listed_after(box, " Temporary files were left behind: ");
    const Listed copies = listed_after(box, " Copies of replaced files were left behind: ");
    std::size_t own_left = 0, second_left = 0;
    for (const char* directory : {"INCLUDE", "LIB"})
        for (const std::string& name : list_dir(kit + "/" + directory)) {
            if (name.rfind(".korimba", 0) != 0) continue;
            const std::string shown = std::string(directory) + "\\" + name;
            const bool is_own = std::regex_match(name, own), is_second = std::regex_match(name, second);
            EXPECT_TRUE(is_own || is_second) << "an entry of no known form: " << shown << state;
            (is_own ? own_left : second_left) += 1;
            const Listed& sentence = is_own ? temporaries : copies;
            const bool named = std::find(sentence.names.begin(), sentence.names.end(), shown) != sentence.names.end();
            EXPECT_TRUE(named || sentence.more > 0) << shown << " is left and not named" << state;
        }
    for (const auto& [sentence, count] : {std::pair{&temporaries, own_left}, std::pair{&copies, second_left}}) {
        const std::size_t told = sentence->present ? sentence->names.size() + sentence->more : 0;
        EXPECT_EQ(count, told) << "the box tells of " << told << " where " << count << " are left" << state;
        for (const std::string& shown : sentence->present ? sentence->names : Files{}) {
            std::string path = shown;
            path[path.find('\\')] = '/';
            EXPECT_TRUE(exists(kit + "/" + path)) << "the box names " << shown << ", which is not there" << state;
        }
    }
    EXPECT_EQ(std::string::npos, box.find("temporary files of other runs")) << state;

    if (!flush_failed) return;
    // After a failed flush the run moves nothing more (the first step it
    // takes all the same is shown).
    for (std::size_t i = injected + 1; i < calls.size(); ++i) {
        const std::string step = move_step(calls[i]);
        if (step.empty()) continue;
        ADD_FAILURE() << step << " after the failed " << calls[injected].text << ": " << calls[i].text;
        break;
    }
    explored->push_back({injection, kit, before, trace});
}

// Runs every call of kFaults failing in turn at each of its occurrences in
// a clean run at place; the runs whose flush failed are added to explored.
void fail_each_call_in_turn(const Place& place, const std::string& strace, std::vector<Explored>* explored,
                            const std::string& expected_flushes) {
    SCOPED_TRACE(place.what);
    const auto started = std::chrono::steady_clock::now();
    const std::string before = place.root + "/before";
    ASSERT_NO_FATAL_FAILURE(lay_out_kit(before));
    const std::string clean = place.root + "/clean";
    ASSERT_EQ(0, mkdir(clean.c_str(), 0755));
    ASSERT_NO_FATAL_FAILURE(lay_out_kit(clean + "/kit"));
    const ProgramRun run = traced_run(strace, place.setup, clean + "/kit", clean + "/trace", "");
    ASSERT_EQ(0, run.exit_code) << run.output;
    const std::vector<TraceCall> calls = read_trace(clean + "/trace");
    ASSERT_EQ(expected_flushes, flushes_of(calls)) << "the flushes of the clean run";
    std::map<std::string, int> occurrences;
    for (const TraceCall& call : calls) ++occurrences[call.name];

    int runs = 0;
    std::string counts;
    for (const Fault& fault : kFaults) {
        const int count = occurrences[fault.call];
        counts +=
            std::string(counts.empty() ? "" : ", ") + fault.call + "=" + fault.error + " " + std::to_string(count);
        for (int when = 1; when <= count; ++when) {
            const std::string injection =
                std::string(fault.call) + ":error=" + fault.error + ":when=" + std::to_string(when);
            SCOPED_TRACE(injection);
            const std::string step = place.root + "/" + fault.call + "-" + fault.error + "-" + std::to_string(when);
            ASSERT_EQ(0, mkdir(step.c_str(), 0755));
            ASSERT_NO_FATAL_FAILURE(lay_out_kit(step + "/kit"));
            const ProgramRun failed = traced_run(strace, place.setup, step + "/kit", step + "/trace", injection);
            check_step(step + "/kit", step + "/trace", place.what + ", " + injection, fault, failed, explored, before);
            ++runs;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << place.what << ": " << runs << " runs in " << seconds << " s (" << counts << ")\n";
    EXPECT_LT(0, occurrences["renameat"] + occurrences["renameat2"]) << "no rename in the clean run";
}

// The crash-state explorer on each run whose flush failed: no power cut
// during it may lose or tear a file. It runs from the source tree's tests/
// (-B: writing nothing there).
void explore(const std::vector<Explored>& explored) {
    if (explored.empty()) return;
    const std::string python = exists("/usr/bin/python3") ? "/usr/bin/python3" : find_program("python3");
    if (python.empty()) {
        std::cout << "python3 is not installed: the crash states of the failed-flush runs are not explored\n";
        return;
    }
    std::vector<std::string> argv = {"python3", "-B", "-m", "crash_states"};
    for (const Explored& run : explored)
        argv.insert(argv.end(), {"--trace", run.label, run.kit, run.before, run.trace});
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun run = run_program(python, argv, KORIMBA_TESTS_DIR, 600);
    const std::vector<std::string> lines = lines_of(run.output);
    const std::string last = lines.empty() ? "" : lines.back();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "crash states of " << explored.size() << " failed-flush runs, in " << seconds << " s: " << last
              << "\n";
    EXPECT_EQ(0, run.exit_code) << run.output;
    EXPECT_NE(std::string::npos, last.find(", 0 lost or torn;")) << run.output;
}

// A journaled ext4 of its own, from an image in dir made with features
// (mkfs.ext4 -O), mounted in a mount namespace private to the test process
// (nothing stays mounted whatever happens to the test); unmounted again
// when it goes.
class Ext4Image {
   public:
    Ext4Image(const TempDir& dir, const std::string& features) : point_(dir / "mounted") {
        const std::string mkfs = find_program("mkfs.ext4"), mount_program = find_program("mount");
        if (geteuid() != 0) {
            why_not_ = "not root";
        } else if (mkfs.empty() || mount_program.empty()) {
            why_not_ = "mkfs.ext4 or mount is not installed";
        } else if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_not_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
        } else {
            const std::string image = dir / "ext4.img";
            write_file(image, "");
            mkdir(point_.c_str(), 0755);
            if (truncate(image.c_str(), 64 << 20) != 0 ||
                run_program(mkfs, {"mkfs.ext4", "-q", "-F", "-O", features, image}, dir.path()).exit_code != 0)
                why_not_ = "mkfs.ext4 failed";
            else if (run_program(mount_program, {"mount", "-o", "loop", image, point_}, dir.path()).exit_code != 0)
                why_not_ = "the image could not be mounted (no loop device?)";
            else
                mounted_ = true;
        }
    }
    ~Ext4Image() {
        if (mounted_) umount2(point_.c_str(), MNT_DETACH);
    }
    Ext4Image(const Ext4Image&) = delete;
    Ext4Image& operator=(const Ext4Image&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const std::string& point() const { return point_; }

   private:
    std::string point_, why_not_;
    bool mounted_ = false;
};

// The class of the file system under the scratch directories, from a clean run.
std::string scratch_flushes(const std::string& strace) {
    TempDir scratch;
    lay_out_kit(scratch / "kit");
    traced_run(strace, SETUP_PATH, scratch / "kit", scratch / "trace", "");
    return flushes_of(read_trace(scratch / "trace"));
}

// Where the whole file system is flushed: the variant that takes every file
// system for one the layer does not place (an fsync, then two syncfs), and
// the scratch directory's own file system when the layer flushes it as a
// whole (ext4 without a journal, ext2: two syncfs).
TEST(FailedCalls, EachCallOfAMoveFailingInTurnWhereTheWholeFileSystemIsFlushed) {
    const std::string strace = find_program("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    std::vector<Explored> explored;
    TempDir unplaced;
    fail_each_call_in_turn(
        {"a file system the layer does not place", SETUP_ON_UNPLACED_FILE_SYSTEM_PATH, unplaced.path()}, strace,
        &explored, "whole");
    TempDir scratch;
    if (scratch_flushes(strace) == "whole")
        fail_each_call_in_turn({"the scratch directory's file system", SETUP_PATH, scratch.path()}, strace, &explored,
                               "whole");
    else
        std::cout << "the scratch directory's file system is not flushed as a whole: only the variant runs\n";
    explore(explored);
}

// Where each file and directory is flushed: the scratch directory's own file
// system when it is such, else a journaled ext4 of the test's own with fast
// commits, whose journal does not keep the order (root only).
TEST(FailedCalls, EachCallOfAMoveFailingInTurnWhereEachFileIsFlushed) {
    const std::string strace = find_program("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    std::vector<Explored> explored;
    TempDir scratch;
    if (scratch_flushes(strace) == "per file") {
        fail_each_call_in_turn({"the scratch directory's file system", SETUP_PATH, scratch.path()}, strace, &explored,
                               "per file");
        explore(explored);
        return;
    }
    const Ext4Image image(scratch, "has_journal,fast_commit");
    if (!image.mounted())
        GTEST_SKIP() << "the scratch directory's file system is not flushed file by file, and no journaled ext4 "
                        "could be mounted: "
                     << image.why_not();
    fail_each_call_in_turn({"a journaled ext4 with fast commits", SETUP_PATH, image.point()}, strace, &explored,
                           "per file");
    explore(explored);
}

// Where the journal keeps the order (ext4 with its journal, no fast
// commits): each copy written out before its rename, and one syncfs of each
// target directory at the end, whose failure, as a failed write-out's,
// ends the run without success and moves nothing more. The crash explorer's
// model is that of a file system flushed file by file, not of a journal's
// order: what a power cut leaves here is the block check's
// (scripts/block-check.sh), so these runs are not explored.
TEST(FailedCalls, EachCallOfAMoveFailingInTurnWhereTheJournalKeepsTheOrder) {
    const std::string strace = find_program("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    TempDir scratch;
    const Ext4Image image(scratch, "has_journal");
    if (!image.mounted()) GTEST_SKIP() << "no journaled ext4 could be mounted: " << image.why_not();
    std::vector<Explored> unexplored;
    fail_each_call_in_turn({"a journaled ext4", SETUP_PATH, image.point()}, strace, &unexplored, "ordered journal");
}

}  // namespace
