// The layer's wildcard: the patterns the core searches with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/layer.h"
#include "tests/support/test_support.h"

namespace {

// Each row gives a pattern, a name and whether wildcard_match accepts it. Only ASCII letters fold
// case, '?' takes exactly one character and '*' takes any run including none. So "*.h" takes ".h"
// but not the empty name.
TEST(WildcardMatch, Table) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"*.h", "a.h", true},          {"*.h", "A.H", true},          {"*.h", ".h", true},
        {"*.h", "a.hpp", false},       {"*.h", "a.h.bak", false},     {"*.h", "a.b.h", true},
        {"*.lib", "k.LiB", true},      {"*.lib", "x.library", false}, {"?.h", "ab.h", false},
        {"?.h", "a.h", true},          {"a*b*c", "aXbYbZc", true},    {"a*b*c", "aXbYbZ", false},
        {"*", "anything", true},       {"**.h", "a.h", true},         {"*.h", "", false},
        {"\xC4*.h", "\xE4x.h", false},  // only ASCII letters fold
        {"*.h", "\xFF\xFE.h", true},
    };
    // The streamed pattern and name identify which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(c.matches, posix_layer::wildcard_match(c.pattern, c.name)) << c.pattern << " vs " << c.name;
}

TEST(WildcardMatch, StarsDoNotExplode) {
    const std::string name(4000, 'a');
    // The final 'b' never matches, so a matcher that retried every placement of each star would
    // take very long before answering false.
    EXPECT_FALSE(posix_layer::wildcard_match("*a*a*a*a*a*a*a*a*a*a*a*a*b", name.c_str()));
}

}  // namespace
