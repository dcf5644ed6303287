// Temporary directories, small files and runs of the installer for tests.
#ifndef KORIMBA_TESTS_TEST_SUPPORT_H
#define KORIMBA_TESTS_TEST_SUPPORT_H

#include <sys/types.h>

#include <string>
#include <vector>

// What the installer prints without a display: the confirmation, and the
// start of the box that names the files it left behind.
constexpr char kConfirmation[] = "setup: Korimba successfully installed!\n";
constexpr char kNotMovedIntro[] =
    "setup: Korimba was not completely installed. These files could not be moved and are still in the start "
    "directory: ";
// What ends that box when a read-only file stayed.
constexpr char kReadOnlyHint[] = " Clear the read-only attribute and run the installer again.";

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
   public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

   private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// The names in a directory, sorted; "." and ".." left out.
std::vector<std::string> list_dir(const std::string& path);

// The result of one run of a program.
struct ProgramRun {
    int exit_code = -1;  // -1 when it had to be killed
    std::string output;  // its standard output
};

// Runs program with argv in directory, with no display, so that message
// boxes arrive on standard output, or with the X display given; kills it
// after timeout_seconds.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& argv, const std::string& directory,
                       int timeout_seconds = 30, const std::string& display = "");

// Starts program with argv in directory, with no display, its standard
// output going to output_file; returns its process (or -1), for the caller
// to wait for or to kill.
pid_t start_program(const std::string& program, const std::vector<std::string>& argv, const std::string& directory,
                    const std::string& output_file);

// The lines of text without their line ends: a trace, one call a line.
std::vector<std::string> lines_of(const std::string& text);

#endif
