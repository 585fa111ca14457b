/*
 * Builds small trees through the public functions and compares the printed text as a whole, which
 * fixes layout, number format and escaping together. Refused adds are checked by their return code
 * and by the pair count staying at zero. The tests free only root objects, as these own what was
 * added to them.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <string>

namespace {

// Passes the length explicitly because the buffer has no terminator. If nothing was printed, buf
// is still null and the result is an empty string.
std::string print(const json_object* obj) {
  buf_output out;
  buf_output_init(&out);
  json_print_object(obj, &out);
  std::string s(out.buf ? out.buf : "", out.buflen);
  buf_output_free(&out);
  return s;
}

TEST(Json, NestedLayoutKeepsInsertionOrderAndIndentation) {
  json_object* root = json_create_object();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(json_object_add_value_string(root, "zeta", "v"), 0);
  EXPECT_EQ(json_object_add_value_int(root, "alpha", -7), 0);
  json_object* child = json_create_object();
  json_object_add_value_float(child, "f", 0.1);
  EXPECT_EQ(json_object_add_value_object(root, "child", child), 0);
  json_array* arr = json_create_array();
  json_array_add_value_int(arr, 1);
  json_object* elem = json_create_object();
  json_object_add_value_int(elem, "k", 2);
  json_array_add_value_object(arr, elem);
  EXPECT_EQ(json_object_add_value_array(root, "list", arr), 0);
  // Climbs from the child to its value, then to the pair that names it, then to the object holding
  // that pair.
  EXPECT_EQ(child->parent->parent_pair->parent, root);
  EXPECT_EQ(elem->parent->parent_type, JSON_PARENT_TYPE_ARRAY);

  EXPECT_EQ(print(root),
            "{\n"
            "  \"zeta\" : \"v\",\n"
            "  \"alpha\" : -7,\n"
            "  \"child\" : {\n"
            "    \"f\" : 0.100000\n"
            "  },\n"
            "  \"list\" : [\n"
            "    1,\n"
            "    {\n"
            "      \"k\" : 2\n"
            "    }\n"
            "  ]\n"
            "}");
  json_free_object(root);
}

TEST(Json, EmptyContainersHaveAnEmptyLine) {
  json_object* root = json_create_object();
  // The newline after the opening brace and the one before the closing brace are both written even
  // without members, which leaves the blank line.
  EXPECT_EQ(print(root), "{\n\n}");
  json_object_add_value_object(root, "o", json_create_object());
  json_object_add_value_array(root, "a", json_create_array());
  EXPECT_EQ(print(root), "{\n  \"o\" : {\n\n  },\n  \"a\" : [\n\n  ]\n}");
  json_free_object(root);
}

struct number_case {
  double f;
  const char* text;
};

// Covers the six decimals, zero in place of non-finite values, and a large double that prints as
// 28 characters.
TEST(Json, NumberForms) {
  const number_case cases[] = {
      {100, "100.000000"}, {0.1, "0.100000"},      {-2.5, "-2.500000"},
      {NAN, "0.000000"},   {INFINITY, "0.000000"}, {1e20, "100000000000000000000.000000"},
  };
  for (const number_case& c : cases) {
    json_object* o = json_create_object();
    json_object_add_value_float(o, "x", c.f);
    EXPECT_EQ(print(o), std::string("{\n  \"x\" : ") + c.text + "\n}") << c.text;
    json_free_object(o);
  }
  json_object* o = json_create_object();
  json_object_add_value_int(o, "i", 100);
  // The smallest long long is written as a subtraction because 9223372036854775808 by itself does
  // not fit the type.
  json_object_add_value_int(o, "big", -9223372036854775807LL - 1);
  EXPECT_EQ(print(o), "{\n  \"i\" : 100,\n  \"big\" : -9223372036854775808\n}");
  json_free_object(o);
}

// in is the raw text; out is what must appear between the printed quotes.
struct escape_case {
  const char* in;
  const char* out;
};

TEST(Json, EscapesQuotesBackslashesAndControlCharacters) {
  // The last cases show that 0x7f and bytes above it pass through, and that empty text stays
  // empty.
  const escape_case cases[] = {
      {"a\"b", "a\\\"b"},
      {"c:\\d", "c:\\\\d"},
      {"l1\nl2", "l1\\nl2"},
      {"\t\r\b\f", "\\t\\r\\b\\f"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {"\xc3\xa9\x7f", "\xc3\xa9\x7f"},
      {"", ""},
  };
  for (const escape_case& c : cases) {
    json_object* o = json_create_object();
    EXPECT_EQ(json_object_add_value_string(o, "s", c.in), 0);
    EXPECT_EQ(print(o), std::string("{\n  \"s\" : \"") + c.out + "\"\n}") << c.in;
    json_free_object(o);
  }
  json_object* o = json_create_object();
  // Names are escaped by the same function as string values.
  json_object_add_value_int(o, "we\"ird", 1);
  EXPECT_EQ(print(o), "{\n  \"we\\\"ird\" : 1\n}");
  json_free_object(o);
}

TEST(Json, FailedAddsReportEnomemAndFreeTheValue) {
  json_object* o = json_create_object();
  // A null parent or value (a create that failed) is refused; the value
  // passed in is released (the sanitizer build checks for leaks).
  EXPECT_EQ(json_object_add_value_type(nullptr, "x", json_create_value_int(1)), ENOMEM);
  EXPECT_EQ(json_object_add_value_type(o, "x", nullptr), ENOMEM);
  // The new object is wrapped in a value before the null parent is noticed, so releasing that
  // value must release the object too.
  EXPECT_EQ(json_object_add_value_object(nullptr, "x", json_create_object()), ENOMEM);
  EXPECT_EQ(json_array_add_value_type(nullptr, json_create_value_string("s")), ENOMEM);
  // The refused add with a null value must leave o without a half-made pair.
  EXPECT_EQ(o->pair_cnt, 0);
  json_free_object(o);
}

}  // namespace
