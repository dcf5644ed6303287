// What the whole-run tests need from the system beyond files: programs on
// the PATH, special entries, and a user without privileges.
#ifndef KORIMBA_TESTS_SYSTEM_TOOLS_H
#define KORIMBA_TESTS_SYSTEM_TOOLS_H

#include <string>

// The full path of a program on the PATH, or "" when there is none.
std::string find_program(const std::string& name);

// Leaves a Unix socket entry at path (relative paths are fine).
bool make_socket(const std::string& path);

// An X display nobody answers on: a listening socket, in the abstract
// namespace where X clients look first (no file anywhere), that accepts
// connections and never reads them, as a stopped server does. Closing it
// resets the connections it holds.
class MuteDisplay {
   public:
    MuteDisplay();
    ~MuteDisplay();
    MuteDisplay(const MuteDisplay&) = delete;
    MuteDisplay& operator=(const MuteDisplay&) = delete;
    // ":N", or "" when no free display number was found.
    const std::string& name() const { return name_; }
    // Whether a client connected since it was made.
    bool was_called() const;

   private:
    int fd_ = -1;
    std::string name_;
};

// The user and group an unprivileged run uses ("nobody").
constexpr unsigned kNobody = 65534;

#endif
