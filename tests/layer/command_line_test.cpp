// The command line the layer hands to the core, joined the Windows way.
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

// Each case pairs an argv with the joined line that GetCommandLineA must return and the tail that
// set_command_line returns. In argv[0] slashes become backslashes, and arguments with a space or
// tab, or empty ones, are quoted. The tail is the line after the program name, and it is empty
// when there are no arguments.
TEST(CommandLine, JoinsArgvTheWindowsWay) {
    struct Case {
        std::vector<const char*> argv;
        const char* line;
        const char* tail;
    } cases[] = {
        {{"/opt/k/setup"}, "\\opt\\k\\setup", ""},
        {{"./setup", "a", "b c", ""}, ".\\setup a \"b c\" \"\"", "a \"b c\" \"\""},
        {{"/my kit/setup", "/s"}, "\"\\my kit\\setup\" /s", "/s"},
        {{"setup", "x\ty"}, "setup \"x\ty\"", "\"x\ty\""},
    };
    // Each call replaces the command line set by the one before.
    for (auto& c : cases) {
        char* tail = posix_layer::set_command_line(static_cast<int>(c.argv.size()), const_cast<char**>(c.argv.data()));
        EXPECT_STREQ(c.line, GetCommandLineA());
        EXPECT_STREQ(c.tail, tail);
    }
}

}  // namespace
