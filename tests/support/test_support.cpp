// Temporary directories, small files and runs of the installer for tests.
#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Creates a private temporary directory per test and removes it with all its contents, reads and
// writes whole files, and runs the program under test in a child process. TempDir's destructor
// walks its tree twice with nftw: first it gives owner rights back to the directories it reaches,
// then it deletes depth-first, clearing immutable or append-only flags where a plain remove fails.
// run_program and start_program share one child path that enters the directory, drops DISPLAY and
// WAYLAND_DISPLAY and execs. run_program collects the child's standard output through a pipe while
// polling for its exit; start_program sends it to a file and returns at once.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/korimba-test-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX of pattern in place, so pattern holds the created name
    // afterwards; an unset TMPDIR falls back to /tmp.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Give back write and search rights first, so that tests may leave
    // read-only directories behind.
    nftw(
        path_.c_str(),
        [](const char* path, const struct stat* st, int type, FTW*) {
            // The walk is pre-order, so a parent gets u+rwx before nftw tries to read it for its
            // children; FTW_PHYS keeps symbolic links from leading the walk out of the tree, and
            // returning 0 continues it.
            if (type == FTW_D || type == FTW_DNR) chmod(path, st->st_mode | S_IRWXU);
            return 0;
        },
        16, FTW_PHYS);
    // Every entry is tried, whatever fails before it: a test may leave an
    // immutable or append-only file, whose flags go first.
    nftw(
        path_.c_str(),
        [](const char* path, const struct stat* st, int, FTW*) {
            // FTW_DEPTH visits children before their directory, so a directory is already empty
            // when its own remove runs; only regular files and directories are opened for the flag
            // retry, and O_NOFOLLOW with O_NONBLOCK keep that open from following a link or
            // waiting.
            if (remove(path) != 0 && (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))) {
                const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
                int flags = 0;
                if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                    // Only the two flags that block removal are cleared and the rest are written
                    // back unchanged; if setting them fails, the second remove fails too and the
                    // walk still goes on.
                    flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
                    ioctl(fd, FS_IOC_SETFLAGS, &flags);
                }
                if (fd >= 0) close(fd);
                remove(path);
            }
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

// Creates or truncates path; the single check after writing throws both when the open failed and
// when the write did.
void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Reads the file as raw bytes; a file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A directory that cannot be opened yields an empty list.
std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    // Sorting by byte value, so "B" comes before "a", gives tests a fixed order whatever order
    // readdir returns.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// In a child process: enters directory, leaves the display out of the
// environment, so that message boxes arrive on standard output (or puts
// the X display given there), and becomes program with argv.
[[noreturn]] void exec_without_display(const std::string& program, const std::vector<std::string>& argv,
                                       const std::string& directory, const std::string& display = "") {
    // Exit status 126 for a failed chdir and 127 for a failed exec let the parent tell these two
    // failures apart.
    if (chdir(directory.c_str()) != 0) _exit(126);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // Set after both unsets, so the given display is the only one the program can see.
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> args;
    // The pointers borrow argv's buffers, which stay valid because execv or _exit follows before
    // anything changes argv.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    _exit(127);
}

}  // namespace

// The output file is opened in the child before exec_without_display changes directory, so a
// relative output_file is taken from the caller's directory, not from directory; a failed fork
// returns -1.
pid_t start_program(const std::string& program, const std::vector<std::string>& argv, const std::string& directory,
                    const std::string& output_file) {
    const pid_t pid = fork();
    if (pid == 0) {
        // O_CLOEXEC closes this descriptor at exec, while its dup2 copy on standard output stays
        // open, since dup2 does not carry that flag over.
        const int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(126);
        exec_without_display(program, argv, directory);
    }
    return pid;
}

// A trailing newline adds no empty last line: "a\n\nb\n" gives "a", "", "b" because the loop stops
// once start reaches the size, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// Output goes through a pipe whose read end is non-blocking and is drained on every polling round,
// so a child writing more than the pipe holds is not left waiting for a reader.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& argv, const std::string& directory,
                       int timeout_seconds, const std::string& display) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        exec_without_display(program, argv, directory, display);
    }
    // The parent drops its write end so that the read end can report end of file once the child's
    // copies are closed.
    close(pipe_fds[1]);
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);

    ProgramRun run;
    int status = 0;
    bool finished = false;
    // waited_ms adds up only the 10 ms sleeps: with timeout_seconds 30 the kill comes in the first
    // round where waited_ms exceeds 30000, just after 3000 rounds.
    for (int waited_ms = 0; !finished; waited_ms += 10) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, n);
        if (waitpid(pid, &status, WNOHANG) == pid) {
            finished = true;
        } else if (waited_ms > timeout_seconds * 1000) {
            // SIGKILL cannot be caught; the blocking waitpid reaps the child, and the run returns
            // with the output read so far and exit_code still at its -1 default.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(pipe_fds[0]);
            return run;
        } else {
            usleep(10000);
        }
    }
    // Output written just before the exit can still sit in the pipe after waitpid reports it; this
    // last drain collects it.
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, n);
    close(pipe_fds[0]);
    // A death by signal is reported as 128 plus the signal, so SIGTERM (15) gives 143; a normal
    // exit gives its own status.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}
