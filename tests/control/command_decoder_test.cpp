/*
 * Pins down how one line of JSON text becomes a command: which lines are refused, what reason is
 * reported, and how keys are typed. Refusal is an empty optional, with an optional out-parameter
 * for the reason. The tests go from malformed input through null and unknown keys to a full
 * command, then to the limits of integers and nesting.
 */
#include <gtest/gtest.h>

#include "control/command.h"

using namespace orvo;

TEST(CommandDecoder, RejectsLinesThatAreNotCommands) {
    // A single key of the wrong type discards the whole line, and nothing is coerced: 1 is not a
    // boolean, "1" is not an integer, and true is not one either. 9223372036854775808 is one more
    // than INT64_MAX, so it is refused rather than wrapped or clamped.
    const char* dropped[] = {
        "", "not json", "[]", "\"cmd\"", "42", "{}", R"({"cmd":5})", R"({"cmd":null})", R"({"display":1})",
        R"({"cmd":"start","includeMic":1})", R"({"cmd":"start","includeMic":"true"})",
        R"({"cmd":"start","display":"1"})", R"({"cmd":"start","display":1.5})", R"({"cmd":"start","display":true})",
        R"({"cmd":"start","display":9223372036854775808})", R"({"cmd":"start","display":1e300})",
        R"({"cmd":"start","outfile":7})", R"({"cmd":"toggle-mic","enabled":0})", R"({"cmd":"start","audioOnly":[]})",
        R"({"cmd":"switch-mic","micDeviceId":{}})", R"({"cmd":"x"} trailing)", R"({"cmd":"x",})",
    };
    for (const char* line : dropped) EXPECT_FALSE(decodeCommand(line).has_value()) << line;
}

TEST(CommandDecoder, ADroppedLineSaysWhyWithoutItsContents) {
    struct Case {
        const char* line;
        const char* reason;
    } cases[] = {
        {"", "not JSON (syntax error at byte 1)"},
        {"{\"cmd\":\"secret\"", "not JSON (syntax error at byte 16)"},
        {"42", "not a JSON object"},
        {R"({"cmd":null})", "no string \"cmd\""},
        {R"({"cmd":"start","display":1.5})", "\"display\" is not a 64-bit integer"},
        {R"({"cmd":"start","display":9223372036854775808})", "\"display\" is not a 64-bit integer"},
        {R"({"cmd":"start","includeMic":1})", "\"includeMic\" is not a boolean"},
        {R"({"cmd":"switch-mic","micDeviceId":{}})", "\"micDeviceId\" is not a string"},
        // The first wrong key in the order the decoder reads them.
        {R"({"cmd":"start","audioOnly":0,"window":"w"})", "\"window\" is not a 64-bit integer"},
    };
    for (const Case& c : cases) {
        std::string reason = "unset";
        EXPECT_FALSE(decodeCommand(c.line, &reason).has_value()) << c.line;
        EXPECT_EQ(reason, c.reason) << c.line;
    }
    // A successful decode leaves the caller's reason string untouched, so only the return value
    // tells success from failure.
    std::string reason = "unset";
    EXPECT_TRUE(decodeCommand(R"({"cmd":"stop"})", &reason).has_value());
    EXPECT_EQ(reason, "unset");
}

TEST(CommandDecoder, NullCountsAsAbsentAndUnknownKeysAreIgnored) {
    auto c = decodeCommand(R"({"cmd":"start","display":null,"outfile":null,"extra":{"a":[1,2]},"includeMic":false})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->cmd, "start");
    EXPECT_FALSE(c->display);
    EXPECT_FALSE(c->outfile);
    // Comparing the optional itself also proves that the key was seen: an absent value would not
    // equal false.
    EXPECT_EQ(c->includeMic, false);
}

TEST(CommandDecoder, ReadsEveryKeyWithItsType) {
    // The values are picked to catch narrowing and lost text: 4294967295 does not fit a signed
    // 32-bit integer, -3 must keep its sign, and the escaped slashes in outfile must come back as
    // plain ones.
    auto c = decodeCommand(
        R"({"cmd":"start","display":4294967295,"window":-3,"outfile":"\/tmp\/a.mp4","includeMic":true,)"
        R"("includeSystemAudio":false,"includeCamera":true,"cameraPosition":"topLeft","cameraSize":"large",)"
        R"("cameraRounded":false,"enabled":false,"width":640,"streamUrl":"http://h","streamMode":"hls",)"
        R"("segmentDuration":4,"highlightWindow":9,"highlightDisplay":8,"highlightColor":"#fff",)"
        R"("micDeviceId":"m","cameraDeviceId":"c","audioOnly":true})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->display, 4294967295);
    EXPECT_EQ(c->window, -3);
    EXPECT_EQ(c->outfile, "/tmp/a.mp4");
    EXPECT_EQ(c->includeMic, true);
    EXPECT_EQ(c->includeSystemAudio, false);
    EXPECT_EQ(c->includeCamera, true);
    EXPECT_EQ(c->cameraPosition, "topLeft");
    EXPECT_EQ(c->cameraSize, "large");
    EXPECT_EQ(c->cameraRounded, false);
    EXPECT_EQ(c->enabled, false);
    EXPECT_EQ(c->width, 640);
    EXPECT_EQ(c->streamUrl, "http://h");
    EXPECT_EQ(c->streamMode, "hls");
    EXPECT_EQ(c->segmentDuration, 4);
    EXPECT_EQ(c->highlightWindow, 9);
    EXPECT_EQ(c->highlightDisplay, 8);
    EXPECT_EQ(c->highlightColor, "#fff");
    EXPECT_EQ(c->micDeviceId, "m");
    EXPECT_EQ(c->cameraDeviceId, "c");
    EXPECT_EQ(c->audioOnly, true);
}

TEST(CommandDecoder, IntegersAcceptIntegralNumbersWithin64Bits) {
    struct Case { const char* line; std::optional<int64_t> display; };
    // What counts is the value, not the spelling: 2.0 and 1e3 are integers, while 1.5 is refused
    // above. INT64_MAX has no exact double; the nearest is 9223372036854775808, which is out of
    // range, so a decoder that passed every number through double would fail the first row.
    const Case cases[] = {
        {R"({"cmd":"s","display":9223372036854775807})", INT64_MAX},
        {R"({"cmd":"s","display":-9223372036854775808})", INT64_MIN},
        {R"({"cmd":"s","display":2.0})", 2},
        {R"({"cmd":"s","display":1e3})", 1000},
        {R"({"cmd":"s","display":-0})", 0},
    };
    for (const Case& c : cases) {
        auto cmd = decodeCommand(c.line);
        ASSERT_TRUE(cmd) << c.line;
        EXPECT_EQ(cmd->display, c.display) << c.line;
    }
}

TEST(CommandDecoder, SurvivesDeepNesting) {
    // The nesting sits under an unknown key, so the value must be skipped without using a stack
    // frame for each of its 100000 levels. The unclosed run of brackets below must likewise end in
    // a refusal and not a crash.
    std::string deep = R"({"cmd":"list-displays","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto c = decodeCommand(deep);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->cmd, "list-displays");
    EXPECT_FALSE(decodeCommand(std::string(100000, '[')).has_value());
}
