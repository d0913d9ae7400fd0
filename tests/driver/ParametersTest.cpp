/*
 * Tests the parsing of the daemon's parameter text, the pool size rule built on PoolSize, and
 * loading parameters from a file. ParseParameters sets the values it accepts and reports each
 * rejected or overridden line with its 1-based line number and some text. LoadParameters falls
 * back to default values: quietly when the file is missing, and with a line-0 warning when the
 * path cannot be read.
 */
#include "driver/core/Parameters.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One parse input with the three values expected afterwards, and the line numbers of its warnings
// in the order they are reported.
struct ParseCase {
  const char* name;
  std::string text;
  std::uint32_t mtuDecrement, startupMode, poolSize;
  std::vector<int> warnedLines;
};

class ParseParametersTest : public ::testing::TestWithParam<ParseCase> {};

// The list of warned lines is compared exactly, so both the count and the order of warnings are
// checked, and every warning must carry text.
TEST_P(ParseParametersTest, AppliesValidLinesAndReportsTheOthers) {
  const ParseCase& c = GetParam();
  const driver::ParsedParameters parsed = driver::ParseParameters(c.text);
  EXPECT_EQ(parsed.Values.MTUDecrement, c.mtuDecrement);
  EXPECT_EQ(parsed.Values.StartupMode, c.startupMode);
  EXPECT_EQ(parsed.Values.PoolSize, c.poolSize);
  std::vector<int> lines;
  for (const auto& warning : parsed.Warnings) {
    lines.push_back(warning.Line);
    EXPECT_FALSE(warning.Text.empty());
  }
  EXPECT_EQ(lines, c.warnedLines);
}

// Together the cases give these rules. Names ignore case. Blanks, tabs and CR are trimmed. A line
// starting with # is a comment. Values are unsigned decimal or 0x/0X hex that fit in 32 bits, with
// no sign, quotes, fraction, empty value or trailing text. Unknown names, lines without '=' and an
// empty name are warned. A repeat keeps the last valid value and warns the earlier line. An
// invalid repeat keeps the earlier value. A leading UTF-8 BOM is skipped.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParseParametersTest,
    ::testing::Values(
        ParseCase{"Empty", "", 0, 0, 0, {}},
        ParseCase{"AllThree", "MTUDecrement=28\nStartupMode=3\nPoolSize=5\n", 28, 3, 5, {}},
        ParseCase{"BlanksCommentsAndCrLf", "  # tuning\r\n\r\n\tPoolSize = 3 \r\n   \n#StartupMode=1\n", 0, 0, 3, {}},
        ParseCase{"NamesIgnoreCase", "mtudecrement=10\nSTARTUPMODE=2", 10, 2, 0, {}},
        ParseCase{"Hexadecimal", "StartupMode=0x10\nPoolSize=0XA", 0, 16, 10, {}},
        ParseCase{"LargestDword", "MTUDecrement=4294967295\nPoolSize=0xFFFFFFFF", 4294967295u, 0, 4294967295u, {}},
        ParseCase{"StringValueIgnored", "MTUDecrement=\"28\"", 0, 0, 0, {1}},
        ParseCase{"TextValueIgnored", "StartupMode=redirect\nPoolSize=2", 0, 0, 2, {1}},
        ParseCase{"EmptyValueIgnored", "PoolSize=", 0, 0, 0, {1}},
        ParseCase{"NegativeIgnored", "MTUDecrement=-4", 0, 0, 0, {1}},
        ParseCase{"PlusSignIgnored", "MTUDecrement=+4", 0, 0, 0, {1}},
        ParseCase{"FractionIgnored", "PoolSize=1.5", 0, 0, 0, {1}},
        ParseCase{"Over32BitsIgnored", "PoolSize=4294967296\nStartupMode=0x100000000", 0, 0, 0, {1, 2}},
        ParseCase{"BareHexPrefixIgnored", "PoolSize=0x", 0, 0, 0, {1}},
        ParseCase{"TrailingCommentIsNotANumber", "PoolSize=2 # two", 0, 0, 0, {1}},
        ParseCase{"UnknownName", "\nQueueLimit=5\nPoolSize=1", 0, 0, 1, {2}},
        ParseCase{"NoEquals", "PoolSize 4", 0, 0, 0, {1}},
        ParseCase{"EmptyName", "=4", 0, 0, 0, {1}},
        ParseCase{"RepeatLastWinsEarlierReported", "PoolSize=2\nMTUDecrement=1\nPoolSize=4", 1, 0, 4, {1}},
        ParseCase{"RepeatTwice", "PoolSize=2\nPoolSize=3\nPoolSize=4", 0, 0, 4, {1, 2}},
        ParseCase{"InvalidRepeatKeepsEarlier", "PoolSize=2\nPoolSize=x", 0, 0, 2, {2}},
        ParseCase{"ByteOrderMark", "\xEF\xBB\xBFStartupMode=1", 0, 1, 0, {}},
        ParseCase{"NoFinalNewline", "StartupMode=8", 0, 8, 0, {}}),
    [](const ::testing::TestParamInfo<ParseCase>& param) { return std::string(param.param.name); });

TEST(ParseParameters, WarningNamesTheLineAndTheValue) {
  const auto parsed = driver::ParseParameters("PoolSize=lots");
  ASSERT_EQ(parsed.Warnings.size(), 1u);
  EXPECT_NE(parsed.Warnings[0].Text.find("\"lots\""), std::string::npos) << parsed.Warnings[0].Text;
  EXPECT_NE(parsed.Warnings[0].Text.find("PoolSize"), std::string::npos) << parsed.Warnings[0].Text;
}

// The buffer count is 2048 times PoolSize, with 0 treated as 1 and the multiplier capped at 10.
// For example 3 gives 6144, and 25 gives 10 × 2048 = 20480.
TEST(PoolBufferCount, MultiplierIsCappedAtTen) {
  const struct {
    std::uint32_t poolSize;
    std::size_t buffers;
  } cases[] = {{0, 2048}, {1, 2048}, {3, 6144}, {10, 20480}, {11, 20480}, {25, 20480}, {0xFFFFFFFF, 20480}};
  for (const auto& c : cases) EXPECT_EQ(driver::PoolBufferCount(c.poolSize), c.buffers) << c.poolSize;
}

// Each test gets a fresh temporary folder, which is deleted when the test ends.
class LoadParametersTest : public ::testing::Test {
 protected:
  LoadParametersTest() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a string
    // literal.
    char pattern[] = "/tmp/tsrdrv-parameters-test-XXXXXX";
    folder_ = ::mkdtemp(pattern);
  }
  // The single quotes keep a path containing spaces as one argument to rm.
  ~LoadParametersTest() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

  std::string folder_;
};

TEST_F(LoadParametersTest, MissingFileGivesDefaultsQuietly) {
  // Nothing has been written into the new folder, so this path does not exist.
  const auto parsed = driver::LoadParameters(folder_ + "/parameters");
  EXPECT_EQ(parsed.Values.PoolSize, 0u);
  EXPECT_EQ(parsed.Values.StartupMode, 0u);
  EXPECT_EQ(parsed.Values.WakeLatency, 0u);
  EXPECT_TRUE(parsed.Warnings.empty());
}

TEST_F(LoadParametersTest, ReadsTheFile) {
  const std::string path = folder_ + "/parameters";
  std::ofstream(path) << "# daemon tuning\nMTUDecrement=28\nStartupMode=3\nPoolSize=25\nwakelatency=0xFFFFFFFF\n"
                          "Colour=blue\n";
  const auto parsed = driver::LoadParameters(path);
  EXPECT_EQ(parsed.Values.MTUDecrement, 28u);
  EXPECT_EQ(parsed.Values.StartupMode, 3u);
  EXPECT_EQ(parsed.Values.PoolSize, 25u);
  EXPECT_EQ(parsed.Values.WakeLatency, 0xFFFFFFFFu);
  ASSERT_EQ(parsed.Warnings.size(), 1u);
  EXPECT_EQ(parsed.Warnings[0].Line, 6);
}

TEST_F(LoadParametersTest, UnreadableFileGivesDefaultsAndAWarning) {
  // A folder opens but cannot be read as a file.
  const auto parsed = driver::LoadParameters(folder_);
  EXPECT_EQ(parsed.Values.PoolSize, 0u);
  ASSERT_EQ(parsed.Warnings.size(), 1u);
  EXPECT_EQ(parsed.Warnings[0].Line, 0);
  EXPECT_NE(parsed.Warnings[0].Text.find(folder_), std::string::npos);
}

}  // namespace
