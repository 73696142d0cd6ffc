// The command line of gpusampler-watch as a user types it: each number read
// exactly, whatever zeros lead it, and the limits held on the digits given.
#include <gtest/gtest.h>
#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include "options.h"

namespace {

// Puts one option and its value through ParseOptions as a three-word command line, program name
// first, and hands back its verdict with `options` and `error` filled by that call.
bool Parse(const std::string &option, const std::string &value,
           Options *options, std::string *error) {
  // Own copies, because argv takes pointers to writable characters. The vector must not grow once
  // those pointers are taken, or they would dangle.
  std::vector<std::string> words = {"gpusampler-watch", option, value};
  std::vector<char *> argv;
  // For an empty value this points at the terminating zero, so "" still arrives as a word of its
  // own and argc stays 3.
  for (std::string &word : words) argv.push_back(&word[0]);
  return ParseOptions(static_cast<int>(argv.size()), argv.data(), options,
                      error);
}

// Each case's test is named by the case's `name`.
struct CaseName {
  // A template, so that one namer serves all three case tables. GoogleTest wants the names unique
  // within a suite and free of spaces and punctuation, hence "TwentyZerosInFront" rather than the
  // text itself.
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case> &info) const {
    return info.param.name;
  }
};

struct IntervalCase {
  const char *name;
  const char *text;
  double seconds;
};

void PrintTo(const IntervalCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class IntervalAccepted : public testing::TestWithParam<IntervalCase> {};

TEST_P(IntervalAccepted, ReadsTheSeconds) {
  Options options;
  std::string error;
  // ASSERT, not EXPECT: after a refusal there is no parsed value worth comparing.
  ASSERT_TRUE(Parse("--interval", GetParam().text, &options, &error)) << error;
  EXPECT_DOUBLE_EQ(options.intervalSeconds, GetParam().seconds);
}

// Both limits, 0.001 and 86400, are themselves accepted. JustAboveShortest exceeds 0.001 by far
// less than the spacing of doubles there, so 0.001 is the value expected back.
INSTANTIATE_TEST_SUITE_P(
    Texts, IntervalAccepted,
    testing::Values(
        IntervalCase{"One", "1", 1}, IntervalCase{"SixZerosInFront", "0000001", 1},
        IntervalCase{"TwentyZerosInFront", "000000000000000000001.5", 1.5},
        IntervalCase{"Shortest", "0.001", 0.001},
        IntervalCase{"ShortestWithZerosAround", "0000.0010000000000000000000", 0.001},
        IntervalCase{"Longest", "86400", 86400},
        IntervalCase{"LongestWithZeros", "0086400.000000000000000000000", 86400},
        IntervalCase{"NoWhole", ".5", 0.5}, IntervalCase{"NoFraction", "2.", 2},
        IntervalCase{"JustAboveShortest", "0.00100000000000000000001", 0.001}),
    CaseName());

struct CountCase {
  const char *name;
  const char *text;
  uint64_t count;
};

void PrintTo(const CountCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class CountAccepted : public testing::TestWithParam<CountCase> {};

TEST_P(CountAccepted, ReadsTheNumber) {
  Options options;
  std::string error;
  ASSERT_TRUE(Parse("--count", GetParam().text, &options, &error)) << error;
  EXPECT_EQ(options.count, GetParam().count);
}

// Highest is 2^64 - 1, the last value a uint64_t holds; the table of refusals takes the next
// number up.
INSTANTIATE_TEST_SUITE_P(
    Texts, CountAccepted,
    testing::Values(
        CountCase{"One", "1", 1},
        CountCase{"ThirtyZerosInFront", "0000000000000000000000000000001", 1},
        CountCase{"Highest", "18446744073709551615", UINT64_MAX},
        CountCase{"HighestWithZerosInFront", "0018446744073709551615", UINT64_MAX}),
    CaseName());

TEST(DevicesAccepted, ZerosInFrontOfEachOrdinal) {
  Options options;
  std::string error;
  ASSERT_TRUE(Parse("--devices", "000000000000000000000002147483647,00,01",
                    &options, &error))
      << error;
  // The order typed is kept, not sorted: INT32_MAX comes first, then "00" as 0 and "01" as 1.
  EXPECT_EQ(options.devices, (std::vector<int32_t>{INT32_MAX, 0, 1}));
}

// `option` serves twice: it is passed to the parser, then looked for in the error message.
struct RefusedCase {
  const char *name;
  const char *option;
  const char *text;
};

void PrintTo(const RefusedCase &c, std::ostream *os) {
  *os << c.option << " \"" << c.text << '"';
}

class Refused : public testing::TestWithParam<RefusedCase> {};

// A refusal must name the option, contain "give" and hold no line break, not even a trailing one.
TEST_P(Refused, OneLineNamingTheOption) {
  Options options;
  std::string error;
  EXPECT_FALSE(Parse(GetParam().option, GetParam().text, &options, &error));
  EXPECT_NE(error.find(GetParam().option), std::string::npos) << error;
  EXPECT_NE(error.find("give"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// The near misses rule out checks made after conversion. As doubles, 0.00099999999999999999999 and
// 86400.0000000000000000001 round to the limits themselves and would pass. In 64 bits,
// 18446744073709551616 wraps to 0, but 100000000000000000000 wraps to 7766279631452241920, which
// looks like a valid count. The exponent, hex, sign and space cases are forms strtod would take.
// "1,0001" repeats ordinal 1, so duplicates are judged by value, not by spelling.
INSTANTIATE_TEST_SUITE_P(
    Texts, Refused,
    testing::Values(
        RefusedCase{"IntervalJustBelowShortest", "--interval", "0.00099999999999999999999"},
        RefusedCase{"IntervalBelowShortest", "--interval", "0.0009"},
        RefusedCase{"IntervalJustAboveLongest", "--interval", "86400.0000000000000000001"},
        RefusedCase{"IntervalAboveLongest", "--interval", "86401"},
        RefusedCase{"IntervalFarAboveLongestWithZeros", "--interval", "000100000000000000000000"},
        RefusedCase{"IntervalZero", "--interval", "0"},
        RefusedCase{"IntervalZeros", "--interval", "0000.0000"},
        RefusedCase{"IntervalPointOnly", "--interval", "."},
        RefusedCase{"IntervalTwoPoints", "--interval", "1.2.3"},
        RefusedCase{"IntervalExponent", "--interval", "1e3"},
        RefusedCase{"IntervalHex", "--interval", "0x10"},
        RefusedCase{"IntervalSign", "--interval", "+1"},
        RefusedCase{"IntervalSpace", "--interval", " 1"},
        RefusedCase{"IntervalEmpty", "--interval", ""},
        RefusedCase{"CountZero", "--count", "0"},
        RefusedCase{"CountZeros", "--count", "0000000000000000000000"},
        RefusedCase{"CountAboveHighest", "--count", "18446744073709551616"},
        RefusedCase{"CountAboveHighestWithZeros", "--count", "0000018446744073709551616"},
        RefusedCase{"CountTwentyOneDigits", "--count", "100000000000000000000"},
        RefusedCase{"CountSign", "--count", "-1"},
        RefusedCase{"DevicesAboveInt32", "--devices", "2147483648"},
        RefusedCase{"DevicesAboveInt32WithZeros", "--devices", "0002147483648"},
        RefusedCase{"DevicesSameOrdinalWithZeros", "--devices", "1,0001"}),
    CaseName());

}  // namespace
