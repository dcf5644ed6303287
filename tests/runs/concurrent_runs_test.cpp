// Whole runs while other processes work in the same kit: a program still
// writing one of the files, and a second run of the installer. Nothing any
// of them wrote is lost, and a run names exactly the files it left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/runs/install.h"
#include "tests/support/system_tools.h"
#include "tests/support/test_support.h"

namespace {

using Files = std::vector<std::string>;

const int kLines = 3000;

void pause_a_millisecond() {
    const timespec millisecond{0, 1000000};
    nanosleep(&millisecond, nullptr);
}

// Appends the lines 1 to kLines to path, one a millisecond: either opening
// the file for each line, as `echo $i >> path` does, or through one
// descriptor held open throughout. Returns the writer's process.
pid_t start_writer(const std::string& path, bool reopen_each_line) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    int fd = -1;
    for (int i = 1; i <= kLines; ++i) {
        if (fd < 0) fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        const std::string line = std::to_string(i) + "\n";
        if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
        if (reopen_each_line) {
            close(fd);
            fd = -1;
        }
        pause_a_millisecond();
    }
    _exit(0);
}

// "" when text holds the lines 1 to kLines in order, else what it holds.
std::string lines_missing_from(const std::string& text) {
    std::string all;
    for (int i = 1; i <= kLines; ++i) all += std::to_string(i) + "\n";
    if (text == all) return "";
    return std::to_string(std::count(text.begin(), text.end(), '\n')) + " lines of " + std::to_string(kLines);
}

TEST(ConcurrentRuns, NotALineIsLostFromAFileBeingWritten) {
    const struct {
        const char* what;
        bool reopen_each_line;
    } writers[] = {{"a writer that opens the file for each line", true}, {"a writer that holds the file open", false}};
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.what);
        TempDir kit;
        for (int i = 0; i < 100; ++i) write_file(kit / ("h" + std::to_string(i) + ".h"), "header");
        write_file(kit / "k.lib", "");
        const pid_t pid = start_writer(kit / "k.lib", writer.reopen_each_line);
        while (read_file(kit / "k.lib").size() < 100) pause_a_millisecond();

        const ProgramRun run = install(kit.path());
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        EXPECT_EQ(0, ended) << "the writer was still at work when the run ended";
        if (ended == 0) {
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        // Either the file stayed, whole and named, or it moved and the writer
        // began it anew: then what it wrote is split across the two, in order.
        const std::string lib = read_file(kit / "LIB/k.lib");
        const std::string start = read_file(kit / "k.lib");
        if (run.exit_code == 1) {
            EXPECT_EQ(std::string(kNotMovedIntro) + "k.lib.\n", run.output);
            EXPECT_EQ("", lines_missing_from(start));
        } else {
            EXPECT_TRUE(writer.reopen_each_line) << "a file held open for writing is never moved";
            EXPECT_EQ(0, run.exit_code);
            EXPECT_EQ(kConfirmation, run.output);
            EXPECT_EQ("", lines_missing_from(lib + start));
        }
        EXPECT_EQ(100u, list_dir(kit / "INCLUDE").size());
    }
}

// Runs the installer in dir with its standard output going to output;
// returns its process.
pid_t start_installer(const std::string& dir, const std::string& output) {
    return start_program(SETUP_PATH, {"/opt/korimba/setup"}, dir, output);
}

// Each run finds sources that the other has just moved; it must neither
// lose them nor name them as left behind.
TEST(ConcurrentRuns, TwoRunsAtOnceLoseNothingAndListNothing) {
    TempDir kit, scratch;
    Files headers, libraries;
    for (int i = 0; i < 2000; ++i) headers.push_back("header" + std::to_string(i) + ".h");
    for (int i = 0; i < 20; ++i) libraries.push_back("lib" + std::to_string(i) + ".lib");
    for (const Files* names : {&headers, &libraries})
        for (const std::string& name : *names) write_file(kit / name, "content of " + name + std::string(4000, '.'));

    const pid_t first = start_installer(kit.path(), scratch / "first");
    const pid_t second = start_installer(kit.path(), scratch / "second");
    for (const pid_t pid : {first, second}) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(kConfirmation, read_file(scratch / "first"));
    EXPECT_EQ(kConfirmation, read_file(scratch / "second"));

    EXPECT_EQ((Files{"INCLUDE", "LIB"}), list_dir(kit.path()));
    const struct {
        const char* target;
        const Files* names;
    } targets[] = {{"INCLUDE", &headers}, {"LIB", &libraries}};
    for (const auto& [target, names] : targets) {
        Files sorted = *names;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, list_dir(kit / target)) << "nothing lost, no temporary left";
        for (const std::string& name : *names)
            EXPECT_EQ("content of " + name + std::string(4000, '.'), read_file(kit / target + "/" + name)) << name;
    }
}

// The command that starts a program as the first process of a PID namespace
// of its own, as in a container: two of them at once have the same process
// ID. Empty when namespaces cannot be made here; as root they always can,
// else through a user namespace where the system allows one.
std::vector<std::string> own_pid_namespace() {
    const std::string unshare = find_program("unshare");
    if (unshare.empty()) return {};
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{unshare, "--pid", "--fork", "--mount-proc"},
          std::vector<std::string>{unshare, "--user", "--map-root-user", "--pid", "--fork", "--mount-proc"}}) {
        TempDir probe;
        std::vector<std::string> argv = command;
        for (const char* a : {"sh", "-c", "echo $$"}) argv.push_back(a);
        if (run_program(unshare, argv, probe.path()).output == "1\n") return command;
    }
    return {};
}

// Two runs in one kit, each the first process of its own PID namespace, so
// that both have process ID 1: neither may take the other's copy for its
// own, and both end in success once everything is installed. A seeded kit of
// headers of differing sizes, several rounds, with and without unnamed
// files (the layer's own temporaries then).
TEST(ConcurrentRuns, TwoRunsWithOneProcessIdLoseNothingAndListNothing) {
    const std::vector<std::string> namespaced = own_pid_namespace();
    if (namespaced.empty()) {
        // CI runs as root, where this must work: there it is a failure.
        if (std::getenv("KORIMBA_REQUIRE_NAMESPACES") != nullptr) FAIL() << "no PID namespace could be made";
        GTEST_SKIP() << "no PID namespace can be made here";
    }
    const char* seed_text = std::getenv("KORIMBA_SAME_PID_SEED");
    const unsigned long seed = seed_text != nullptr ? std::strtoul(seed_text, nullptr, 10) : std::random_device()();
    std::cout << "seed " << seed << " (replay with KORIMBA_SAME_PID_SEED=" << seed << ")" << std::endl;
    std::mt19937 random(seed);

    for (const char* setup : {SETUP_PATH, SETUP_WITHOUT_UNNAMED_FILES_PATH}) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(std::string(setup) + ", round " + std::to_string(round));
            TempDir kit, scratch;
            Files headers;
            for (int i = 0; i < 300; ++i) {
                headers.push_back("header" + std::to_string(i) + ".h");
                std::string content(random() % 20000, '\0');
                for (char& c : content) c = static_cast<char>('a' + random() % 26);
                write_file(kit / headers.back(), headers.back() + "\n" + content);
            }
            pid_t runs[2];
            for (int r = 0; r < 2; ++r) {
                std::vector<std::string> argv = namespaced;
                const std::string id_file = scratch / ("id" + std::to_string(r));
                for (const std::string& a : {std::string("sh"), std::string("-c"),
                                             "echo $$ > '" + id_file + "' && exec \"$0\"", std::string(setup)})
                    argv.push_back(a);
                runs[r] = start_program(namespaced[0], argv, kit.path(), scratch / ("out" + std::to_string(r)));
                ASSERT_GT(runs[r], 0);
            }
            std::string outputs[2];
            for (int r = 0; r < 2; ++r) {
                int status = 0;
                ASSERT_EQ(runs[r], waitpid(runs[r], &status, 0));
                outputs[r] = read_file(scratch / ("out" + std::to_string(r)));
                std::cout << "round " << round << ", run " << r << ": process ID "
                          << read_file(scratch / ("id" + std::to_string(r))).substr(0, 10) << std::flush;
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << outputs[r];
                const std::string success = "Korimba successfully installed!\n";
                EXPECT_TRUE(outputs[r].size() >= success.size() &&
                            outputs[r].compare(outputs[r].size() - success.size(), success.size(), success) == 0)
                    << outputs[r];
            }
            Files lost;
            for (const std::string& name : headers) {
                const std::string expected = name + "\n";
                const std::string installed = read_file(kit / "INCLUDE" + "/" + name);
                const std::string source = read_file(kit / name);
                if (installed.compare(0, expected.size(), expected) != 0 &&
                    source.compare(0, expected.size(), expected) != 0)
                    lost.push_back(name);
                // A listed file must be there to be seen.
                for (const std::string& output : outputs) {
                    if (output.find(" " + name + ",") != std::string::npos ||
                        output.find(" " + name + ".") != std::string::npos) {
                        EXPECT_FALSE(source.empty()) << name << " is listed but not in the start directory";
                    }
                }
            }
            std::cout << "round " << round << ": " << lost.size() << " of " << headers.size() << " lost" << std::endl;
            EXPECT_EQ(Files{}, lost) << "lost, or holding another file's bytes under their names";
            Files sorted = headers;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, list_dir(kit / "INCLUDE")) << "every header installed, no temporary left";
        }
    }
}

// Another program (a virus scanner, the indexer) holds the new name for a
// moment, and the rename over it fails with a sharing violation (EBUSY,
// injected by strace): the move is tried again after a short pause and
// completes. Held for good, the file is listed after a bounded number of
// tries, and the run ends.
TEST(ConcurrentRuns, ANameHeldForAMomentIsWaitedForAndOneHeldForGoodIsListed) {
    const std::string strace = find_program("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    const struct {
        const char* what;
        const char* when;
        int exit_code;
        std::string output;
        std::size_t renames;  // rename calls made
    } cases[] = {
        {"held for three tries", "1..3", 0, kConfirmation, 4},
        {"held for good", "1+", 1, std::string(kNotMovedIntro) + "a.h.\n", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir kit, out;
        write_file(kit / "a.h", "int a;\n");
        const ProgramRun run =
            run_program(strace,
                        {"strace", "-f", "-qq", "-o", out / "trace", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                         "trace=renameat,renameat2", "-e",
                         std::string("inject=renameat,renameat2:error=EBUSY:when=") + c.when, SETUP_PATH},
                        kit.path());
        EXPECT_EQ(c.exit_code, run.exit_code);
        EXPECT_EQ(c.output, run.output);
        std::size_t renames = 0;
        for (const std::string& line : lines_of(read_file(out / "trace")))
            if (line.find("rename") != std::string::npos && line.find("a.h") != std::string::npos) ++renames;
        EXPECT_EQ(c.renames, renames);
        EXPECT_EQ("int a;\n", c.exit_code == 0 ? read_file(kit / "INCLUDE/a.h") : read_file(kit / "a.h"));
        EXPECT_EQ(c.exit_code == 0 ? Files{"a.h"} : Files{}, list_dir(kit / "INCLUDE")) << "no temporary left";
    }
}

}  // namespace
