// The built-in magnetic model against the published test values, and the parser's errors.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "select/wmm.h"
#include "test_support.h"

namespace {

// Checks the magnetic model from three sides: declinations from geomag against a table of
// reference points, the built-in coefficient lines against the data file, and parseModel on good
// and bad input. The two comparisons with data files skip themselves when the file is absent; the
// other tests need only the built-in lines or literal text. Parsing the built-in lines and calling
// evaluate gives a second route to a declination, which is compared with what geomag returns.
struct TestPoint {
    double year, alt, lat, lon, decl;
};

// A file that cannot be opened gives an empty list, and a line without five leading numbers is
// dropped silently, so the caller has to check the count. Columns after the fifth are ignored.
std::vector<TestPoint> readTestPoints(const std::string& path) {
    std::vector<TestPoint> points;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        TestPoint p{};
        if (s >> p.year >> p.alt >> p.lat >> p.lon >> p.decl) points.push_back(p);
    }
    return points;
}

TEST(Wmm, PublishedTestValuesWithinAHundredthOfADegree) {
    if (!testsupport::dataAvailable("wmm/WMM2020_test_values.txt"))
        GTEST_SKIP() << "shared WMM test values not present";
    const auto points = readTestPoints(testsupport::dataPath("wmm/WMM2020_test_values.txt"));
    // Without this count an empty list would let the loop below pass with nothing compared.
    ASSERT_EQ(points.size(), 12u);
    for (const auto& p : points) {
        // The file puts the year first, while geomag takes it last.
        const wmm::Result r = wmm::geomag(p.alt, p.lat, p.lon, p.year);
        EXPECT_NEAR(r.declination, p.decl, 0.01)
            << "year " << p.year << " alt " << p.alt << " lat " << p.lat << " lon " << p.lon;
    }
}

TEST(Wmm, EmbeddedTextIsThePublishedFile) {
    if (!testsupport::dataAvailable("wmm/WMM2020.COF")) GTEST_SKIP() << "shared WMM file not present";
    const auto lines = testsupport::readLines(testsupport::dataPath("wmm/WMM2020.COF"));
    // Must stop the test on a mismatch, because the loop indexes the built-in array by the file's
    // line count.
    ASSERT_EQ(lines.size(), wmm::kWmm2020LineCount);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], wmm::kWmm2020Lines[i]) << "line " << i;
}

TEST(Wmm, CachedEvaluationMatchesFreshOne) {
    const wmm::Result a = wmm::geomag(10, 48.0, 11.0, 2024.3);
    const wmm::Result b = wmm::geomag(10, 48.0, 11.0, 2024.3);
    EXPECT_EQ(a.declination, b.declination);
    std::vector<std::string> lines(wmm::kWmm2020Lines, wmm::kWmm2020Lines + wmm::kWmm2020LineCount);
    wmm::Model m;
    std::string err;
    ASSERT_TRUE(wmm::parseModel(lines, wmm::kMaxDegree, m, err));
    EXPECT_DOUBLE_EQ(wmm::evaluate(m, 10, 48.0, 11.0, 2024.3).declination, a.declination);
    // Another input is recomputed, not served from the cache.
    EXPECT_NE(wmm::geomag(10, 48.0, 12.0, 2024.3).declination, a.declination);
}

TEST(Wmm, YearsAfterTheModelLifeAreExtrapolated) {
    const double d2025 = wmm::geomag(0, 50, 10, 2025.0).declination;
    const double d2030 = wmm::geomag(0, 50, 10, 2030.0).declination;
    EXPECT_TRUE(std::isfinite(d2030));
    // Equal values would mean the year is held at 2025 instead of carried on.
    EXPECT_NE(d2025, d2030);
    EXPECT_LT(std::fabs(d2030 - d2025), 5.0);
}

TEST(Wmm, ParserHeaderAndRecordErrors) {
    struct Case {
        std::vector<std::string> lines;
        bool ok;
        const char* error;
    };
    // Order 2 or -1 at degree 1 is corrupt, yet 13 14 is accepted: the degree limit has to be
    // tested before the order. That last case also has no 9999 line, so the terminator is not
    // required there.
    const std::vector<Case> cases = {
        {{"    2020.0            WMM-2020        12/10/2019", "  1  0  -29404.5  0.0  6.7  0.0", "9999"}, true, ""},
        {{"2020.0"}, false, "Invalid header in model file WMM.COF"},
        {{}, false, "Invalid header in model file WMM.COF"},
        {{"2020.0 WMM-2020 x", "  1  2  1.0  0.0  0.0  0.0", "9999"}, false, "Corrupt record in model file WMM.COF"},
        {{"2020.0 WMM-2020 x", "  1 -1  1.0  0.0  0.0  0.0", "9999"}, false, "Corrupt record in model file WMM.COF"},
        // Records beyond the maximum degree end the table without complaint.
        {{"2020.0 WMM-2020 x", " 13 14  1.0  0.0  0.0  0.0"}, true, ""},
    };
    for (const auto& c : cases) {
        wmm::Model m;
        std::string err;
        EXPECT_EQ(wmm::parseModel(c.lines, wmm::kMaxDegree, m, err), c.ok) << (c.lines.empty() ? "" : c.lines[0]);
        if (!c.ok) {
            EXPECT_EQ(err, c.error);
        }
    }
}

TEST(Wmm, ParsedCoefficientsAndEpoch) {
    std::vector<std::string> lines(wmm::kWmm2020Lines, wmm::kWmm2020Lines + wmm::kWmm2020LineCount);
    wmm::Model m;
    std::string err;
    ASSERT_TRUE(wmm::parseModel(lines, wmm::kMaxDegree, m, err));
    EXPECT_EQ(m.epoch, 2020.0);
    EXPECT_EQ(m.name, "WMM-2020");
    EXPECT_DOUBLE_EQ(m.g[1][0], -29404.5);
    EXPECT_DOUBLE_EQ(m.dh[1][1], -25.1);
    // Degree and order 12 sit at the far end of the table, so this also shows that parsing did not
    // stop early.
    EXPECT_DOUBLE_EQ(m.h[12][12], 0.5);
}

}  // namespace
