/*
 * Checks calc_evaluate against two tables, one of expressions with their printed results and one
 * of refused inputs with their error codes, and then against very deep nesting. Results are
 * compared as text, so a wrong scale fails even when the value is right: 2.50-0.5 must print 2.00,
 * not 2.
 */
#include "lib/calc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

struct calc_case {
  const char* expr;
  const char* want;
};

// Expected texts are what bc prints for the same input with its default scale.
const calc_case kResults[] = {
    // Integers and precedence.
    {"4096/2", "2048"},
    {"1+2*3", "7"},
    {"(1+2)*3", "9"},
    {"10-4-3", "3"},
    {"100/10/5", "2"},
    {" 2 ^ 2 ", "4"},
    {"2^3^2", "512"},
    {"-2^2", "4"},
    {"2*-3", "-6"},
    {"5- -3", "8"},
    {"- -3", "3"},
    {"16384/4096*1024", "4096"},
    // Division truncates toward zero at scale 0.
    {"10/4", "2"},
    {"-7/2", "-3"},
    {"1.0/3", "0"},
    {"-7.25/2.5", "-2"},
    {"1.5/0.5", "3"},
    {"-1/2", "0"},
    // Modulo is a - (a / b) * b, with the larger input scale.
    {"7%3", "1"},
    {"-7%2", "-1"},
    {"7.5%2", "1.5"},
    {"-7.5%2", "-1.5"},
    {"7.5%-2", "1.5"},
    {"5%3.25", "1.75"},
    {"12.345%1", ".345"},
    // Scales of + - and *.
    {"1.5+1.25", "2.75"},
    {"2.50-0.5", "2.00"},
    {"1-1.00", "0"},
    {"1.5*1.5", "2.2"},
    {"1.25*4", "5.00"},
    {"4.00*2.0", "8.00"},
    {"-1.5*2", "-3.0"},
    {"0.1*3", ".3"},
    {"123.456*0.01", "1.234"},
    {"0.001*0.001", "0"},
    // Powers: exact, then truncated to the base's scale.
    {"2^0", "1"},
    {"0^0", "1"},
    {"2^-1", "0"},
    {"0.5^-1", "2"},
    {"0.3^-2", "11"},
    {"2.5^2", "6.2"},
    {"1.1^10", "2.5"},
    {"1.01^50", "1.64"},
    {"-0.5^3", "-.1"},
    {"2^1.5", "2"},
    {"2^64", "18446744073709551616"},
    // Printing.
    {"0.5", ".5"},
    {"-0.5", "-.5"},
    {"1.50", "1.50"},
    {"0.00", "0"},
    {"1.", "1"},
    {".5", ".5"},
    {"100000000000000000000*100000000000000000000", "10000000000000000000000000000000000000000"},
    {"1000000000000000000000/7", "142857142857142857142"},
};

TEST(Calc, ResultsMatchTheCalculator) {
  for (const auto& c : kResults) {
    std::string out;
    // Stops the test at the first expression refused, since out would then hold no result to
    // compare.
    ASSERT_EQ(calc_evaluate(c.expr, &out), 0) << c.expr;
    EXPECT_EQ(out, c.want) << c.expr;
  }
}

struct calc_error {
  const char* expr;
  int err;
};

// 9^9^9 groups to the right as 9^(9^9), an exponent of 387420489, so it runs out of digits instead
// of giving 9^81. 1/(2-2) has a divisor that is zero only once the parentheses are evaluated.
const calc_error kErrors[] = {
    {"", -EINVAL},      {"   ", -EINVAL},   {"+5", -EINVAL},
    {"5--3", -EINVAL},  {"5++3", -EINVAL},  {"()", -EINVAL},
    {"(1+2", -EINVAL},  {"1+2)", -EINVAL},  {"4k*2", -EINVAL},
    {"0x10", -EINVAL},  {"1.2.3", -EINVAL}, {"2**3", -EINVAL},
    {"A+1", -EINVAL},   {".", -EINVAL},     {"1 2", -EINVAL},
    {"1/0", -EDOM},     {"7%0", -EDOM},     {"0^-1", -EDOM},
    {"1/(2-2)", -EDOM}, {"9^9^9", -ERANGE}, {"2^1000000000000000000000", -ERANGE},
};

TEST(Calc, RefusesWhatTheCalculatorRefuses) {
  for (const auto& c : kErrors) {
    // The marker text shows that a failed call leaves *out as it was.
    std::string out = "untouched";
    EXPECT_EQ(calc_evaluate(c.expr, &out), c.err) << c.expr;
    EXPECT_EQ(out, "untouched") << c.expr;
  }
  std::string out;
  EXPECT_EQ(calc_evaluate(nullptr, &out), -EINVAL);
}

TEST(Calc, DeepNestingIsRefusedNotACrash) {
  // The parentheses balance, so depth is the only ground for refusing this text.
  std::string deep(10000, '(');
  deep += "1";
  deep += std::string(10000, ')');
  std::string out;
  EXPECT_EQ(calc_evaluate(deep.c_str(), &out), -EINVAL);
  // Spaces at the odd positions keep the 5000 minus signs apart. Two adjacent ones are already
  // refused, as in 5--3, and the depth of unary minus would then go untested.
  std::string minus(10000, ' ');
  for (size_t i = 0; i < minus.size(); i += 2) minus[i] = '-';
  minus += "1";
  EXPECT_EQ(calc_evaluate(minus.c_str(), &out), -EINVAL);
}

}  // namespace
