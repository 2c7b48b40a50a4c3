// Cutting received bytes into Beast frames, Beast commands and lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "net/beast_frame.h"
#include "net/net_io.h"
#include "util/net_util.h"
#include "net_messages.h"

namespace {

struct Cut {
    size_t consumed;
    std::vector<std::string> frames;  // from the type byte, as long as the wire frame
};

Cut cut(NetReadMode mode, std::string bytes, const std::string& sep = "\n") {
    Cut r;
    std::string buf = bytes;
    buf.push_back('\0');  // room for the NUL of line mode
    bool closeReq = false;
    char* base = buf.data();
    size_t len = bytes.size();
    std::vector<std::pair<size_t, size_t>> spans;
    r.consumed = net_cutFrames(mode, sep, base, len, [&](char* f) {
        r.frames.emplace_back(f);  // replaced below for binary frames
        spans.emplace_back(static_cast<size_t>(f - base), 0);
        return 0;
    }, &closeReq);
    if (mode != READ_LINES) {
        // Record each frame by its offset up to the next frame (or the consumed end).
        r.frames.clear();
        for (size_t i = 0; i < spans.size(); ++i) {
            size_t start = spans[i].first;
            size_t stop = i + 1 < spans.size() ? spans[i + 1].first - 1 : r.consumed;
            r.frames.push_back(bytes.substr(start, stop - start));
        }
    }
    return r;
}

std::string esc(char type, const std::string& payload) { return nettest::beastEscaped(type, payload); }

std::string zeros(size_t n) { return std::string(n, '\x01'); }

}  // namespace

TEST(NetFraming, BeastFramesOfEveryLengthAreCutWhole) {
    std::string a = esc('1', zeros(9)), b = esc('2', zeros(14)), c = esc('3', zeros(21)), d = esc('4', zeros(21)),
                e = esc('5', zeros(21));
    Cut r = cut(READ_BEAST, a + b + c + d + e);
    ASSERT_EQ(r.frames.size(), 5u);
    EXPECT_EQ(r.consumed, a.size() + b.size() + c.size() + d.size() + e.size());
    EXPECT_EQ(r.frames[0][0], '1');
    EXPECT_EQ(r.frames[2].size(), 22u);  // type byte plus 21 payload bytes
}

TEST(NetFraming, EscapedBytesMakeTheFrameLongerOnTheWire) {
    std::string payload = zeros(21);
    payload[2] = 0x1a;   // in the timestamp
    payload[10] = 0x1a;  // in the message
    std::string f = esc('3', payload);
    ASSERT_EQ(f.size(), 25u);
    Cut r = cut(READ_BEAST, f);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.consumed, 25u);
}

// Frames without an escape are cut by their plain length, the rest byte by byte: an
// escaped byte in any place of any frame type, between plain frames and cut off at
// every point, must give the same frames and the same consumed length.
TEST(NetFraming, AnEscapeInEveryPlaceOfEveryFrameType) {
    const std::pair<char, size_t> types[] = {{'1', 9}, {'2', 14}, {'3', 21}};
    for (auto [type, n] : types) {
        const std::string plain = esc(type, zeros(n));
        for (size_t place = 0; place < n; ++place) {
            std::string payload = zeros(n);
            payload[place] = 0x1a;
            const std::string f = esc(type, payload);
            ASSERT_EQ(f.size(), plain.size() + 1);
            const std::string stream = plain + f + plain;
            Cut r = cut(READ_BEAST, stream);
            ASSERT_EQ(r.frames.size(), 3u) << type << " escape at " << place;
            EXPECT_EQ(r.consumed, stream.size());
            EXPECT_EQ(r.frames[1], f.substr(1)) << type << " escape at " << place;
            for (size_t split = plain.size() + 1; split < plain.size() + f.size(); ++split) {
                Cut part = cut(READ_BEAST, stream.substr(0, split));
                ASSERT_EQ(part.frames.size(), 1u) << type << " escape at " << place << ", split " << split;
                EXPECT_EQ(part.consumed, plain.size()) << type << " escape at " << place << ", split " << split;
            }
        }
    }
}

// The word-wise escape test against a byte loop: every length a frame can have and
// more, an escape in every place or none, among bytes next to 0x1A in value (where a
// borrow between bytes would show) and bytes with the top bit set.
TEST(NetFraming, EscapeSearchMatchesAByteLoop) {
    const uint8_t fillers[] = {0x00, 0x19, 0x1b, 0x9a, 0x1a ^ 0x80, 0xff, 0x01};
    for (size_t n = 8; n <= 48; ++n) {
        for (uint8_t fill : fillers) {
            for (size_t place = 0; place <= n; ++place) {  // place == n: no escape
                std::string bytes(n, static_cast<char>(fill));
                if (place < n) bytes[place] = 0x1a;
                // and the byte before or after the span an escape: never counted
                std::string framed = "\x1a" + bytes + "\x1a";
                const bool want = bytes.find('\x1a') != std::string::npos;
                EXPECT_EQ(beast_anyEscape(framed.data() + 1, n), want)
                    << "n " << n << " fill " << int(fill) << " place " << place;
            }
        }
    }
}

// While the cut hands out a frame it found without escapes, that frame is marked so
// the handler need not look again; a frame with an escape, a command and the time
// outside the cut are never marked.
TEST(NetFraming, PlainFramesAreMarkedForTheirHandler) {
    std::string escaped = zeros(21);
    escaped[15] = 0x1a;
    const std::string stream = esc('3', zeros(21)) + esc('3', escaped) + esc('2', zeros(14)) + esc('1', zeros(9));
    std::string buf = stream + '\0';
    std::vector<bool> marked;
    bool closeReq = false;
    net_cutFrames(READ_BEAST, "", buf.data(), stream.size(), [&](char* f) {
        marked.push_back(net_plainBeastFrame() == f);
        EXPECT_TRUE(net_plainBeastFrame() == nullptr || net_plainBeastFrame() == f);
        return 0;
    }, &closeReq);
    EXPECT_EQ(marked, (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(net_plainBeastFrame(), nullptr);
    std::string cmd = std::string("\x1a") + "1V";
    net_cutFrames(READ_BEAST_COMMAND, "", cmd.data(), cmd.size(), [&](char*) {
        EXPECT_EQ(net_plainBeastFrame(), nullptr);
        return 0;
    }, &closeReq);
}

TEST(NetFraming, PartialFrameStaysBufferedFromItsEscape) {
    std::string f = esc('3', zeros(21));
    std::string garbage = "xyz";
    for (size_t split : {size_t(1), size_t(2), size_t(10), f.size() - 1}) {
        Cut r = cut(READ_BEAST, garbage + f.substr(0, split));
        EXPECT_TRUE(r.frames.empty()) << split;
        EXPECT_EQ(r.consumed, garbage.size()) << "garbage before the frame is dropped, split " << split;
    }
    // An escape pair cut in the middle keeps the frame waiting too.
    std::string p = zeros(21);
    p[20] = 0x1a;
    std::string g = esc('3', p);
    Cut r = cut(READ_BEAST, g.substr(0, g.size() - 1));
    EXPECT_TRUE(r.frames.empty());
    EXPECT_EQ(r.consumed, 0u);
}

TEST(NetFraming, GarbageAndUnknownTypesAreSkipped) {
    std::string good = esc('2', zeros(14));
    std::string junk = std::string("\x1a" "9abc", 5) + std::string("\x1a\x1a", 2);
    Cut r = cut(READ_BEAST, junk + good + "tail");
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0][0], '2');
    // The tail holds no escape: it is not consumed but waits for more bytes.
    EXPECT_EQ(r.consumed, junk.size() + good.size());

    Cut none = cut(READ_BEAST, "no frames here");
    EXPECT_TRUE(none.frames.empty());
    EXPECT_EQ(none.consumed, 0u);
}

TEST(NetFraming, CommandModeTakesOnlyTypeOneCommands) {
    std::string in = std::string("\x1a" "1V", 3) + esc('3', zeros(21)) + std::string("\x1a" "1v", 3);
    Cut r = cut(READ_BEAST_COMMAND, in);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0].substr(0, 2), "1V");
    EXPECT_EQ(r.frames[1].substr(0, 2), "1v");
}

TEST(NetFraming, LinesAreCutAtTheSeparatorAndTheTailWaits) {
    Cut r = cut(READ_LINES, "*8D4840D6202CC371C32CE0576098;\n\n@0123;\npartial");
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[0], "*8D4840D6202CC371C32CE0576098;");
    EXPECT_EQ(r.frames[1], "");
    EXPECT_EQ(r.frames[2], "@0123;");
    EXPECT_EQ(r.consumed, std::string("*8D4840D6202CC371C32CE0576098;\n\n@0123;\n").size());
}

TEST(NetFraming, StrayNulByteDoesNotHideLaterLines) {
    Cut r = cut(READ_LINES, std::string("bad\0line\n*ABCD;\n", 16));
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0], "bad");  // the handler sees it cut at the NUL: malformed, dropped
    EXPECT_EQ(r.frames[1], "*ABCD;");
    EXPECT_EQ(r.consumed, 16u);
}

TEST(NetFraming, HandlerAskingToCloseStopsTheCut) {
    std::string two = esc('2', zeros(14)) + esc('2', zeros(14));
    std::string buf = two;
    bool closeReq = false;
    int calls = 0;
    net_cutFrames(READ_BEAST, "", buf.data(), buf.size(), [&](char*) { return ++calls; }, &closeReq);
    EXPECT_TRUE(closeReq);
    EXPECT_EQ(calls, 1);
}

TEST(NetText, TextAppendChainsAndReportsTheFullLength) {
    char buf[8];
    char* end = buf + sizeof buf;
    char* p = text_append(buf, end, "%s", "abc");
    EXPECT_EQ(p - buf, 3);
    p = text_append(p, end, "%d", 123456);
    EXPECT_EQ(p - buf, 9);  // did not fit: beyond end
    EXPECT_STREQ(buf, "abc1234");
    char* q = text_append(p, end, "more");  // past the end: writes nothing, still counts
    EXPECT_EQ(q - p, 4);
}

TEST(NetText, RateLimitedWarningPrintsOncePerMinuteWithTheSuppressedCount) {
    warn_resetForTests();
    log_setConsoleStyle(LogConsoleStyle::Terminal);  // the captured stream is a pipe
    testing::internal::CaptureStderr();
    warn_rateLimitedAt(1000000, "first %d", 1);
    warn_rateLimitedAt(1000000 + 59999, "second");
    warn_rateLimitedAt(1000000 + 30000, "third");
    warn_rateLimitedAt(1000000 + 60000, "fourth");
    warn_rateLimitedAt(1000000 + 60001, "fifth");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "first 1\nfourth (2 more error messages suppressed)\n");

    // In the journal the same lines carry the warning priority.
    warn_resetForTests();
    log_setConsoleStyle(LogConsoleStyle::Journal);
    testing::internal::CaptureStderr();
    warn_rateLimitedAt(1000000, "first %d", 1);
    err = testing::internal::GetCapturedStderr();
    log_setConsoleStyle(LogConsoleStyle::Auto);
    EXPECT_EQ(err, "<4>first 1\n");
}
