// The text SDL's box is given: wrapped to lines of a readable width, with
// nothing of the message lost, changed or moved but for the line breaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/posix/layer.h"
#include "tests/support/test_support.h"

namespace {

// What a reader sees of wrapped text: its lines, and the text without the
// breaks that were not in it before (the cases hold no break of their own
// except where they say so).
std::string without_breaks(const std::string& wrapped, const std::string& original) {
    std::string joined;
    std::size_t at = 0;
    for (const char c : wrapped) {
        if (c == '\n' && (at >= original.size() || original[at] != '\n')) continue;
        joined += c;
        ++at;
    }
    return joined;
}

std::size_t characters(const std::string& line) {
    std::size_t n = 0;
    for (const char c : line)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

TEST(BoxText, WrapsWithinTheLineLengthAndKeepsEveryCharacter) {
    std::string list =
        "Korimba was not completely installed. These files could not be moved and are still in the "
        "start directory: ";
    for (int i = 1; i <= 60; ++i) list += "name" + std::to_string(i) + ":.h, ";
    list += "and 1940 more.";
    const std::string word(150, 'w');  // a name with no space to break at
    std::string cyrillic;              // two bytes a character
    for (int i = 0; i < 20; ++i) cyrillic += "ядро.h, ";
    const struct {
        const char* what;
        std::string text;
        std::size_t lines;         // how many lines it must take; 0: at least two
        bool breaks_after_spaces;  // every line but the last ends in a space
    } cases[] = {
        {"short text stays as it is", "Korimba successfully installed!", 1, true},
        {"a long list", list, 0, true},
        {"a word longer than a line is cut", "a " + word + " b", 4, false},
        {"a line break of the text stays", "first\nsecond", 2, false},
        {"characters, not bytes, are counted", cyrillic, 3, true},
        {"exactly one line's worth", std::string(posix_layer::kBoxLineLength, 'x'), 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char out[4096];
        ASSERT_TRUE(posix_layer::wrap_lines(c.text.c_str(), out, sizeof out));
        const std::vector<std::string> lines = lines_of(out);
        for (const std::string& line : lines) EXPECT_GE(posix_layer::kBoxLineLength, characters(line)) << line;
        EXPECT_EQ(c.lines == 0 ? std::max<std::size_t>(2, lines.size()) : c.lines, lines.size()) << out;
        EXPECT_EQ(c.text, without_breaks(out, c.text));
        for (std::size_t i = 0; c.breaks_after_spaces && i + 1 < lines.size(); ++i) {
            EXPECT_EQ(' ', lines[i].back()) << lines[i];
        }
    }
    char small[16];
    EXPECT_FALSE(posix_layer::wrap_lines(list.c_str(), small, sizeof small)) << "too long for the buffer";
}

}  // namespace
