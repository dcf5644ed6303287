// Kits in the notation of tests/README.md, shared with the Wine scripts:
// "a.h" (a file holding its own name), "INCLUDE/a.h=old" (a file holding
// "old"), "x.h/" (a directory).
#ifndef KORIMBA_TESTS_SUPPORT_KIT_H
#define KORIMBA_TESTS_SUPPORT_KIT_H

#include <string>
#include <vector>

// Lays out the entries in dir, making the directories on their paths.
void lay_out(const std::string& dir, const std::vector<std::string>& entries);

// Every entry under dir in the same notation, one a line, sorted by path;
// what the notation cannot say follows in parentheses: " (read-only)",
// " (link to TARGET)", " (fifo)", " (socket)", " (other)".
std::string listing(const std::string& dir);

#endif
