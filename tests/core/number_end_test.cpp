// Where the caption's leading number ends, written out in the program,
// checked against the C library's own strtol on the texts where the two
// could part: blanks of every kind, signs, a number past a long's range,
// and bytes above 0x7F. Built on Linux against glibc, and for Windows
// against msvcrt, run under Wine.
#include <gtest/gtest.h>

#include <cstdlib>

#include "messages/show_message.h"

namespace {

TEST(NumberEnd, EndsWhereTheCLibrarysStrtolEnds) {
    const char* const texts[] = {
        "",
        "12setup.exe",
        "  \t\n\v\f\r42x",
        "+7a",
        "-7a",
        "+-7",
        "-+7",
        "+",
        "-",
        " +",
        "123456789012345678901234567890\\x",
        "-99999999999999999999999 y",
        "\xa0" "12",
        "\x85" "12",
        "1\xb2",
        "\xff",
        "\"C:\\kits\\k\\setup.exe\" ",
        "0x1A",
        "007",
        "\v\f-0",
    };
    for (const char* text : texts) {
        char* end = nullptr;
        std::strtol(text, &end, 10);
        EXPECT_EQ(end - text, leading_number_end(text) - text) << "text [" << text << "]";
    }
}

}  // namespace
