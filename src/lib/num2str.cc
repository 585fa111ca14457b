/*
 * Turns a number into a short text with a prefix and a unit, such as 12.3k. num2str divides by
 * 1000 or 1024 until the integer part has at most maxlen digits or the prefixes run out, then
 * fills the room left with decimals from the last remainder. The text comes from malloc and is the
 * caller's to free; a null pointer means an unknown unit or a failed allocation.
 */
#include "lib/num2str.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kDecPrefix[] = {"", "k", "M", "G", "T", "P", "E"};
const char* const kBinPrefix[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
const char* const kUnitSuffix[] = {"", "/s", "B", "bit", "B/s", "bit/s"};
constexpr unsigned int kNrPrefix = sizeof(kDecPrefix) / sizeof(kDecPrefix[0]);
constexpr unsigned int kNrUnits = sizeof(kUnitSuffix) / sizeof(kUnitSuffix[0]);

// Longest result: 20 digits, ".", up to 20 fraction digits, prefix, suffix.
constexpr size_t kMaxText = 64;

unsigned int decimal_len(uint64_t v) {
  unsigned int len = 1;
  while (v >= 10) {
    v /= 10;
    len++;
  }
  return len;
}

char* dup_text(const char* text) {
  size_t len = strlen(text) + 1;
  char* s = static_cast<char*>(malloc(len));
  if (s) memcpy(s, text, len);
  return s;
}

}  // namespace

char* num2str(uint64_t num, unsigned int maxlen, unsigned int base, bool pow2, n2s_unit units) {
  if (static_cast<unsigned int>(units) >= kNrUnits) return nullptr;
  const unsigned int thousand = pow2 ? 1024 : 1000;
  const char* const* prefix = pow2 ? kBinPrefix : kDecPrefix;

  unsigned int post_index = 0;
  // base is the size of one input unit: 1024 with pow2 starts at Ki, while 0 or 1 starts with no
  // prefix.
  while (base > 1) {
    base /= thousand;
    post_index++;
  }

  if (units == N2S_BIT || units == N2S_BITPERSEC) num *= 8;

  // Divide until the integer part fits the budget; remember the last
  // remainder for the fraction.
  bool have_modulo = false;
  unsigned int modulo = 0;
  bool carry = false;
  while (post_index < kNrPrefix) {
    if (decimal_len(num) <= maxlen) break;
    modulo = static_cast<unsigned int>(num % thousand);
    num /= thousand;
    carry = modulo >= thousand / 2;
    have_modulo = true;
    post_index++;
  }
  if (post_index >= kNrPrefix) post_index = 0;

  char text[kMaxText];
  const unsigned int digits = decimal_len(num);
  // A point and one decimal need two places. With maxlen 3, 12960 becomes 12 with remainder 960
  // and is rounded to 13k.
  if (!have_modulo || maxlen <= digits + 1) {
    if (have_modulo && carry) num++;
    snprintf(text, sizeof(text), "%llu%s%s", static_cast<unsigned long long>(num),
             prefix[post_index], kUnitSuffix[units]);
    return dup_text(text);
  }

  // Room for maxlen - digits - 1 decimals after the point.
  const int decimals = static_cast<int>(maxlen - digits - 1);
  char frac[kMaxText];
  // With maxlen 4, 12345 has room for one decimal: 0.345 prints as 0.3, giving 12.3k, while 12960
  // yields 1.0 and so 13.0k.
  snprintf(frac, sizeof(frac), "%.*f", decimals, static_cast<double>(modulo) / thousand);
  // The fraction rounded up to a whole one ("1.0") moves into the integer.
  if (frac[0] == '1') num++;
  snprintf(text, sizeof(text), "%llu.%s%s%s", static_cast<unsigned long long>(num), frac + 2,
           prefix[post_index], kUnitSuffix[units]);
  return dup_text(text);
}
