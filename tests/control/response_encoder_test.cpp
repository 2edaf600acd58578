/*
 * Fixes the exact bytes that a response record encodes to. Tests fill in some fields, encode, and
 * compare the whole text, so key order, spacing and number format are all part of the contract.
 * Encoding returns an optional: value() throws and fails the test if a response is unexpectedly
 * dropped, and the non-finite cases expect it to be empty.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "control/response.h"

using namespace orvo;

TEST(ResponseEncoder, TypeOnlyHasNoOtherKeysAndNoNulls) {
    Response r;
    r.type = "status";
    EXPECT_EQ(encodeResponse(r).value(), R"({"type":"status"})");
}

TEST(ResponseEncoder, KeysFollowTheRecordOrderWhateverTheFillOrder) {
    Response r;
    r.highlightState = "x";  // declared last
    r.enabled = true;
    r.error = "e";
    r.file = "f";
    r.state = "s";
    r.type = "t";
    r.cameraDeviceId = "c";
    EXPECT_EQ(encodeResponse(r).value(),
              R"({"type":"t","state":"s","file":"f","error":"e","enabled":true,"cameraDeviceId":"c","highlightState":"x"})");
}

TEST(ResponseEncoder, StringEscaping) {
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"/Users/a/movie.mp4", R"("\/Users\/a\/movie.mp4")"},
        {"quote\" back\\", R"("quote\" back\\")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"Main Display (1512\u00D7982)", "\"Main Display (1512\u00D7982)\""},
        {"\xF0\x9F\x8E\xA5 caf\xC3\xA9", "\"\xF0\x9F\x8E\xA5 caf\xC3\xA9\""},
        {"\x7f", "\"\x7f\""},
    };
    for (const Case& c : cases) {
        // Declared inside the loop because the function appends to the string it is given, quotes
        // included.
        std::string out;
        appendJSONString(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(ResponseEncoder, NonFiniteNumberDropsTheWholeResponse) {
    // JSON has no spelling for NaN or infinity. One bad field suppresses the response even though
    // the other three levels are valid.
    for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        Response r;
        r.type = "level";
        r.rms = -20.f;
        r.peak = -10.f;
        r.micRms = bad;
        r.micPeak = -60.f;
        EXPECT_FALSE(encodeResponse(r).has_value());
    }
    Response s;
    s.type = "level";
    // The same rule reaches into nested records: only the latency, the last member, is not finite
    // here.
    s.streamStatus = StreamStatus{"hls", true, 5, std::nullopt, std::nan("")};
    EXPECT_FALSE(encodeResponse(s).has_value());
}

TEST(ResponseEncoder, FloatsReadBackAsTheSameFloat) {
    const float values[] = {-60.f, 0.f, -0.f, 0.1f, -3.0103f, 1e-5f, 123456.78f, -100.f,
                            std::numeric_limits<float>::min(), std::numeric_limits<float>::max(), 20.f * std::log10(0.5f)};
    for (float v : values) {
        Response r;
        r.type = "level";
        r.rms = v;
        std::string json = encodeResponse(r).value();
        // The search starts at 10 to pass the colon after "type" at index 7 and find the one after
        // "rms" at 21. What follows is the number and the closing brace, which pop_back removes.
        std::string num = json.substr(json.find(":", 10) + 1);
        num.pop_back();
        EXPECT_EQ(std::strtof(num.c_str(), nullptr), v) << json;
        EXPECT_EQ(num.find_first_of(" \n"), std::string::npos);
    }
    Response whole;
    whole.type = "level";
    whole.rms = -60.f;
    // A whole number is written without a fraction, as -60 and not -60.0.
    EXPECT_EQ(encodeResponse(whole).value(), R"({"type":"level","rms":-60})");
}

TEST(ResponseEncoder, ElementRecordsAndStreamStatus) {
    Response r;
    r.type = "level";
    r.rms = -1.5f;
    r.peak = -0.5f;
    r.micRms = -60.f;
    r.micPeak = -60.f;
    r.streamStatus = StreamStatus{"websocket", false, 1234567890123, 7, 0.25};
    EXPECT_EQ(encodeResponse(r).value(),
              R"({"type":"level","rms":-1.5,"peak":-0.5,"micRms":-60,"micPeak":-60,"streamStatus":{"mode":"websocket","connected":false,"bytesStreamed":1234567890123,"segmentsUploaded":7,"latency":0.25}})");
    Response d;
    d.type = "displays";
    // The second id is the largest unsigned 32-bit value and must not come out as -1.
    d.displays = {{1, 1920, 1080, "Main"}, {4294967295, 2, 3, "E"}};
    EXPECT_EQ(encodeResponse(d).value(),
              R"({"type":"displays","displays":[{"id":1,"width":1920,"height":1080,"name":"Main"},{"id":4294967295,"width":2,"height":3,"name":"E"}]})");
    Response a;
    a.type = "audioDevices";
    // A list that was set but is empty is written as [], whereas a list never set leaves no key at
    // all, as in the type-only test.
    a.audioDevices = std::vector<AudioDeviceInfo>{};
    EXPECT_EQ(encodeResponse(a).value(), R"({"type":"audioDevices","audioDevices":[]})");
}
