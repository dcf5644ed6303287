// Windows' wildcard: a file name matched against a pattern of `*` and `?`,
// ignoring case, for the search.
#include "platform/posix/layer.h"

namespace posix_layer {

namespace {

// Only ASCII letters fold; any other byte, one of a UTF-8 character among
// them, is compared as it is.
unsigned char fold(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

}  // namespace

bool wildcard_match(const char* pattern, const char* name) {
    // Greedy matching that returns to the last star on a mismatch: linear in
    // practice and never recursive, whatever the pattern.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != '\0') {
        if (*pattern == '*') {
            star = ++pattern;
            resume = name;
        } else if (*pattern != '\0' && (*pattern == '?' || fold(*pattern) == fold(*name))) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

}  // namespace posix_layer
