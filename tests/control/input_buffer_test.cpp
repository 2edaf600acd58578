#include <gtest/gtest.h>

#include <vector>

#include "control/input_buffer_handler.h"

using namespace orvo;

namespace {

std::vector<std::string> feed(InputBufferHandler& h, const std::string& chunk) {
    std::vector<std::string> lines;
    h.append(chunk);
    h.processCompleteLines([&](const std::string& l) { lines.push_back(l); });
    return lines;
}

}  // namespace

TEST(InputBuffer, SplitsTrimsAndKeepsTheTail) {
    InputBufferHandler h;
    EXPECT_EQ(feed(h, "{\"a\":1}\n{\"b\":"), (std::vector<std::string>{"{\"a\":1}"}));
    EXPECT_EQ(feed(h, "2}"), std::vector<std::string>{});
    EXPECT_EQ(feed(h, "\r\n  \r\n\n\t x \t\n"), (std::vector<std::string>{"{\"b\":2}", "x"}));
    EXPECT_EQ(feed(h, ""), std::vector<std::string>{});
}

TEST(InputBuffer, TrimsUnicodeWhiteSpaceButNotInnerText) {
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"\xC2\xA0{\"cmd\":\"a b\"}\xE3\x80\x80", "{\"cmd\":\"a b\"}"},  // NBSP, ideographic space
        {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},                             // line and paragraph separators
        {"\xC2\x85\x0B\x0C", ""},
        {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // zero-width space is not white space
        {"caf\xC3\xA9 ", "caf\xC3\xA9"},
    };
    for (const Case& c : cases) EXPECT_EQ(trimUnicodeWhitespace(c.in), c.out);
}

TEST(InputBuffer, UTF8Validation) {
    struct Case { std::string bytes; bool valid; };
    const Case cases[] = {
        {"plain", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5", true},
        {"\xC3", false},              // truncated
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xFF", false},
        {"\x80", false},
        {std::string("a\0b", 3), true},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidUTF8(c.bytes), c.valid);
}

// Lines are cut over bytes and checked one by one: an invalid line goes alone, and a character
// split between two reads waits for the rest of its line.
TEST(InputBuffer, InvalidLinesAreDroppedAloneAndSplitCharactersWait) {
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"{\"a\":1}\n\xff\xfe\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
        {{"{\"cmd\":\"caf\xC3", "\xA9\"}\n"}, {"{\"cmd\":\"caf\xC3\xA9\"}"}},
        {{"x\xE2\x82", "\xAC", "y\n\xC3\n"}, {"x\xE2\x82\xACy"}},
        {{"\xC3\x28 bad\nok\n"}, {"ok"}},
        {{"\xF0\x9F", "\x8E\xA5\r\n"}, {"\xF0\x9F\x8E\xA5"}},
    };
    for (const Case& c : cases) {
        InputBufferHandler h;
        std::vector<std::string> got;
        for (const std::string& r : c.reads) {
            auto lines = feed(h, r);
            got.insert(got.end(), lines.begin(), lines.end());
        }
        EXPECT_EQ(got, c.lines);
    }
}

// A line past the bound is skipped up to its line feed however it arrives, and the lines around
// it come through; one just at the bound is kept.
TEST(InputBuffer, OverlongLinesAreDroppedUpToTheirLineFeed) {
    constexpr size_t kMax = InputBufferHandler::kMaxLineBytes;
    const std::string atBound = "{\"cmd\":\"" + std::string(kMax - 10, 'a') + "\"}";
    ASSERT_EQ(atBound.size(), kMax);
    const std::string over = atBound + "b";
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"first\n" + over + "\nnext\n"}, {"first", "next"}},
        {{"first\n" + atBound + "\nnext\n"}, {"first", atBound, "next"}},
        // In pieces: the line passes the bound in a later read, its line feed comes later still.
        {{"fir", "st\n" + over.substr(0, 1000), over.substr(1000), "tail", "\nne", "xt\n"},
         {"first", "next"}},
        // The line feed alone in its own read, and two long lines back to back.
        {{over, over, "\n", over + "\n" + over + "\nlast\n"}, {"last"}},
    };
    for (const Case& c : cases) {
        InputBufferHandler h;
        std::vector<std::string> got;
        for (const std::string& r : c.reads) {
            auto lines = feed(h, r);
            got.insert(got.end(), lines.begin(), lines.end());
        }
        ASSERT_EQ(got.size(), c.lines.size());
        EXPECT_TRUE(got == c.lines);  // not printed: a megabyte each
    }
}
