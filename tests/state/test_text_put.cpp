// The state-file formatter against printf, whose bytes the files had before and which
// their readers expect: every conversion it replaces, over ordinary values, edges and a
// large random sample of doubles at every precision the files use.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "state/text_put.h"

namespace {

std::string printfFixed(double v, int precision) {
    char buf[512];
    snprintf(buf, sizeof buf, "%.*f", precision, v);
    return buf;
}

std::string putFixed(double v, int precision) {
    char buf[512];
    char* p = text_putFixed(buf, buf + sizeof buf, v, precision);
    return std::string(buf, p);
}

std::vector<double> edgeDoubles() {
    std::vector<double> v = {0.0, -0.0, 0.5, -0.5, 1.5, 2.5, -2.5, 0.05, 0.15, 0.25, 0.35, 0.45, 0.125, 0.375,
                             0.0625, 0.0005, 0.00049999999999999, 0.9999995, 9.95, 99.95, 999.9999999, -0.04,
                             -0.00000001, 1e-300, -1e-300, DBL_MIN, DBL_TRUE_MIN, 1e15, 1e16 + 1, 1e22, 1e23,
                             123456789012345678.0, 4.35, 1.005, 2.675, 180.0, -180.0, 359.95, 52.5000005,
                             13.4000004999, 1797600000.05, 1797600000.15, DBL_MAX, -DBL_MAX, 1e300,
                             static_cast<double>(INT64_MAX), std::nextafter(0.5, 1.0), std::nextafter(0.5, 0.0)};
    for (int e = -20; e <= 40; ++e) v.push_back(std::pow(10.0, e) * 1.2345678901234567);
    return v;
}

}  // namespace

TEST(TextPut, FixedMatchesPrintfOnEdgesAndOnARandomSample) {
    const int precisions[] = {0, 1, 2, 3, 6};
    for (double v : edgeDoubles())
        for (int prec : precisions) ASSERT_EQ(putFixed(v, prec), printfFixed(v, prec)) << "%." << prec << "f of " << v;
    // Random bit patterns cover every magnitude; values like the files' (degrees, knots,
    // seconds) at their own scale cover the digits that matter there.
    std::mt19937_64 rng(28);
    std::uniform_real_distribution<double> degrees(-360.0, 360.0), seconds(0, 2e9);
    for (int i = 0; i < 40000; ++i) {
        uint64_t bits = rng();
        double any;
        memcpy(&any, &bits, sizeof any);
        if (!std::isfinite(any)) continue;
        const double values[] = {any, degrees(rng), seconds(rng) / 1000.0, std::round(degrees(rng) * 1e4) / 1e4 + 5e-7};
        for (double v : values)
            for (int prec : precisions) ASSERT_EQ(putFixed(v, prec), printfFixed(v, prec)) << "%." << prec << "f of " << v;
    }
    // Next to the rounding ties of each precision, a few units in the last place apart,
    // where a formatter that rounds its own scaled product goes wrong.
    for (int i = 0; i < 20000; ++i) {
        const int prec = precisions[i % 5];
        const double tie = (static_cast<double>(rng() % 4000000) - 2000000 + 0.5) / std::pow(10.0, prec);
        double v = tie;
        for (int k = 0; k < 3; ++k) v = std::nextafter(v, 0.0);
        for (int k = 0; k < 7; ++k, v = std::nextafter(v, tie > 0 ? 1e300 : -1e300))
            ASSERT_EQ(putFixed(v, prec), printfFixed(v, prec)) << "%." << prec << "f of " << v;
    }
}

// Cut at every length: the bytes that fit are the text's first bytes, nothing is written
// past the end, and the length returned is the whole text's.
TEST(TextPut, EveryCutOfANumberKeepsToTheBuffer) {
    for (double v : {0.0, -0.04, 7.0, 123.45, -52.123456, 1797600000.05, 1e300}) {
        for (int prec : {0, 1, 6}) {
            const std::string want = printfFixed(v, prec);
            for (size_t room = 0; room <= want.size(); ++room) {
                char buf[512];
                memset(buf, '#', sizeof buf);
                char* p = text_putFixed(buf, buf + room, v, prec);
                ASSERT_EQ(static_cast<size_t>(p - buf), want.size()) << want << " in " << room;
                EXPECT_EQ(std::string(buf, room), want.substr(0, room));
                EXPECT_EQ(buf[room], '#') << want << " in " << room;
            }
        }
    }
    for (unsigned long long v : {0ULL, 7ULL, 12345678ULL, 18446744073709551615ULL}) {
        const std::string want = std::to_string(v);
        for (size_t room = 0; room <= want.size(); ++room) {
            char buf[64];
            memset(buf, '#', sizeof buf);
            char* p = text_putInt(buf, buf + room, v);
            ASSERT_EQ(static_cast<size_t>(p - buf), want.size());
            EXPECT_EQ(std::string(buf, room), want.substr(0, room));
            EXPECT_EQ(buf[room], '#');
        }
    }
}

TEST(TextPut, NonFiniteValuesAreSpelledAsPrintfDoesAndLeftOutAsMembers) {
    for (double v : {NAN, -NAN, INFINITY, -INFINITY}) {
        EXPECT_EQ(putFixed(v, 1), printfFixed(v, 1));
        char buf[64];
        char* p = text_putMember(buf, buf + sizeof buf, ",\"gs\":", v, 1);
        EXPECT_EQ(p, buf) << v;
    }
    char buf[64];
    char* p = text_putMember(buf, buf + sizeof buf, ",\"gs\":", -0.04, 1);
    EXPECT_EQ(std::string(buf, p), ",\"gs\":-0.0");
}

TEST(TextPut, IntegersAndHexMatchPrintf) {
    char want[64], got[64];
    for (long long v : {0LL, 1LL, -1LL, 42LL, -99999LL, static_cast<long long>(INT_MIN), static_cast<long long>(INT_MAX),
                        LLONG_MIN, LLONG_MAX}) {
        snprintf(want, sizeof want, "%lld", v);
        EXPECT_EQ(std::string(got, text_putInt(got, got + sizeof got, v)), want);
        if (v >= INT_MIN && v <= INT_MAX) {
            snprintf(want, sizeof want, "%d", static_cast<int>(v));
            EXPECT_EQ(std::string(got, text_putInt(got, got + sizeof got, static_cast<int>(v))), want);
        }
    }
    for (unsigned v : {0u, 1u, 0x1au, 0x7777u, 0xabcdefu, 0x1000000u, UINT_MAX}) {
        snprintf(want, sizeof want, "%u", v);
        EXPECT_EQ(std::string(got, text_putInt(got, got + sizeof got, v)), want);
        for (int width : {2, 4, 6}) {
            snprintf(want, sizeof want, "%0*x", width, v);
            EXPECT_EQ(std::string(got, text_putHex(got, got + sizeof got, v, width)), want);
            snprintf(want, sizeof want, "%0*X", width, v);
            EXPECT_EQ(std::string(got, text_putHex(got, got + sizeof got, v, width, true)), want);
        }
    }
    unsigned long long big = ULLONG_MAX;
    snprintf(want, sizeof want, "%llu", big);
    EXPECT_EQ(std::string(got, text_putInt(got, got + sizeof got, big)), want);
}

// Same contract as text_append: nothing written past the end, the full length returned.
TEST(TextPut, ChainsAndReportsTheLengthItNeededWhenCut) {
    char buf[32];
    memset(buf, '#', sizeof buf);
    char* end = buf + 4;
    char* p = text_putMember(buf, end, ",\"track\":", 123.45, 1);
    EXPECT_EQ(p - buf, static_cast<long>(strlen(",\"track\":123.5")));  // 123.45 is just below the tie
    EXPECT_EQ(std::string(buf, 4), ",\"tr");
    EXPECT_EQ(buf[4], '#');
    p = text_putFixed(p, end, 1.5, 0);  // past the end: only counted
    EXPECT_EQ(p - buf, 15);
    EXPECT_EQ(buf[4], '#');
}
