/*
 * Evaluates an arithmetic expression in decimal, in bc's manner with whole quotients, and returns
 * the result as text. The parser walks the string once and computes as it goes: each grammar
 * method writes its value to out and returns 0 or a negative errno, which stops the callers above
 * it. The mag functions work on bare digits, the num functions add sign and scale. Products,
 * quotients and powers are cut to a limited scale, so the order of operations can show in the
 * result.
 */
#include "lib/calc.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// Digits kept for any intermediate result. Option values fit in 20 digits, so
// this only stops expressions such as 9^9^9 from eating the machine.
constexpr size_t kMaxDigits = 1024;
// Parentheses and unary minus nest at most this deep.
constexpr int kMaxDepth = 256;

// A magnitude: decimal digits, least significant first, no high zeros; empty
// is zero.
using mag = std::vector<uint8_t>;

// value = (neg ? -1 : 1) * digits / 10^scale
struct num {
  bool neg = false;
  mag digits;
  int scale = 0;
};

void trim(mag* m) {
  while (!m->empty() && m->back() == 0) m->pop_back();
}

// Without high zeros the longer number is the larger; an untrimmed operand would compare wrong.
int mag_cmp(const mag& a, const mag& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

mag mag_add(const mag& a, const mag& b) {
  mag r;
  r.reserve(std::max(a.size(), b.size()) + 1);
  int carry = 0;
  for (size_t i = 0; i < a.size() || i < b.size() || carry; i++) {
    int d = carry + (i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0);
    r.push_back(static_cast<uint8_t>(d % 10));
    carry = d / 10;
  }
  trim(&r);
  return r;
}

// a - b with a >= b.
mag mag_sub(const mag& a, const mag& b) {
  mag r(a.size());
  int borrow = 0;
  for (size_t i = 0; i < a.size(); i++) {
    int d = a[i] - borrow - (i < b.size() ? b[i] : 0);
    borrow = d < 0;
    r[i] = static_cast<uint8_t>(d < 0 ? d + 10 : d);
  }
  trim(&r);
  return r;
}

mag mag_mul(const mag& a, const mag& b) {
  if (a.empty() || b.empty()) return mag();
  std::vector<unsigned int> acc(a.size() + b.size(), 0);
  for (size_t i = 0; i < a.size(); i++) {
    unsigned int carry = 0;
    for (size_t j = 0; j < b.size(); j++) {
      // At most 9 + 81 + 9 = 99, so the carry stays a single digit.
      unsigned int d = acc[i + j] + a[i] * b[j] + carry;
      acc[i + j] = d % 10;
      carry = d / 10;
    }
    for (size_t k = i + b.size(); carry; k++) {
      unsigned int d = acc[k] + carry;
      acc[k] = d % 10;
      carry = d / 10;
    }
  }
  mag r(acc.begin(), acc.end());
  trim(&r);
  return r;
}

// Multiplies by 10^k.
mag mag_shift_up(mag m, size_t k) {
  if (!m.empty()) m.insert(m.begin(), k, 0);
  return m;
}

// Divides by 10^k, dropping the digits shifted out.
mag mag_shift_down(mag m, size_t k) {
  if (k >= m.size()) return mag();
  m.erase(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(k));
  return m;
}

// floor(a / b), b non-zero: schoolbook long division, one digit at a time.
mag mag_div(const mag& a, const mag& b) {
  mag q(a.size(), 0);
  mag rem;
  for (size_t i = a.size(); i-- > 0;) {
    rem.insert(rem.begin(), a[i]);
    // A 0 put into an empty rem would be a high zero and upset mag_cmp.
    trim(&rem);
    uint8_t d = 0;
    // rem was below b before the new digit came in, so this runs at most nine times. For 17 / 5,
    // rem 1 gives 0, then rem 17 gives 3 and leaves 2. A zero b would never end the loop; num_div
    // rejects it first.
    while (mag_cmp(rem, b) >= 0) {
      rem = mag_sub(rem, b);
      d++;
    }
    q[i] = d;
  }
  trim(&q);
  return q;
}

bool is_zero(const num& n) { return n.digits.empty(); }

void normalize(num* n) {
  trim(&n->digits);
  if (n->digits.empty()) n->neg = false;
}

// Changes the scale, truncating when it shrinks.
num rescale(num n, int scale) {
  // Digits are dropped towards zero: 1.29 at scale 1 becomes 1.2, and -0.5 at scale 0 becomes 0
  // without a sign.
  if (scale > n.scale)
    n.digits = mag_shift_up(std::move(n.digits), static_cast<size_t>(scale - n.scale));
  else if (scale < n.scale)
    n.digits = mag_shift_down(std::move(n.digits), static_cast<size_t>(n.scale - scale));
  n.scale = scale;
  normalize(&n);
  return n;
}

num num_add(const num& a, const num& b) {
  // At a common scale the digits line up. With unlike signs the smaller magnitude is taken from
  // the larger, whose sign wins: 1.5 + -2 compares 15 with 20 tenths and gives -0.5.
  int s = std::max(a.scale, b.scale);
  num x = rescale(a, s), y = rescale(b, s);
  num r;
  r.scale = s;
  if (x.neg == y.neg) {
    r.digits = mag_add(x.digits, y.digits);
    r.neg = x.neg;
  } else if (mag_cmp(x.digits, y.digits) >= 0) {
    r.digits = mag_sub(x.digits, y.digits);
    r.neg = x.neg;
  } else {
    r.digits = mag_sub(y.digits, x.digits);
    r.neg = y.neg;
  }
  normalize(&r);
  return r;
}

num num_negate(num a) {
  a.neg = !a.neg;
  normalize(&a);
  return a;
}

// The exact product, with scale sa + sb. Operands are taken by value so that
// the result may replace one of them.
int num_mul_exact(num a, num b, num* r) {
  if (a.digits.size() + b.digits.size() > kMaxDigits) return -ERANGE;
  if (static_cast<size_t>(a.scale) + static_cast<size_t>(b.scale) > kMaxDigits) return -ERANGE;
  r->digits = mag_mul(a.digits, b.digits);
  r->scale = a.scale + b.scale;
  r->neg = a.neg != b.neg;
  normalize(r);
  return 0;
}

// Keeps no more decimals than the longer operand has: 1.25 * 0.5 is exactly 0.625 and comes out as
// 0.62.
int num_mul(num a, num b, num* r) {
  int ret = num_mul_exact(a, b, r);
  if (ret) return ret;
  *r = rescale(std::move(*r), std::min(a.scale + b.scale, std::max(a.scale, b.scale)));
  return 0;
}

// a / b truncated to `scale` digits after the point.
int num_div(num a, num b, int scale, num* r) {
  if (is_zero(b)) return -EDOM;
  // Moving both scales into the digits leaves an integer division: 7.5 / 2 at scale 0 is 75 / 20,
  // giving 3.
  mag n = mag_shift_up(a.digits, static_cast<size_t>(b.scale + scale));
  mag d = mag_shift_up(b.digits, static_cast<size_t>(a.scale));
  if (n.size() > kMaxDigits || d.size() > kMaxDigits) return -ERANGE;
  r->digits = mag_div(n, d);
  r->scale = scale;
  r->neg = a.neg != b.neg;
  normalize(r);
  return 0;
}

// The quotient is cut towards zero, so the remainder takes the sign of a: 7.5 % 2 is 7.5 - 6 =
// 1.5, and -7 % 2 is -7 + 6 = -1.
int num_mod(num a, num b, num* r) {
  num q, t;
  int ret = num_div(a, b, 0, &q);
  if (!ret) ret = num_mul_exact(q, b, &t);
  if (ret) return ret;
  *r = num_add(a, num_negate(t));
  *r = rescale(std::move(*r), std::max(b.scale, a.scale));
  return 0;
}

int num_pow(num a, num b, num* r) {
  // Only the integer part of the exponent counts.
  mag e_digits = mag_shift_down(b.digits, static_cast<size_t>(b.scale));
  if (e_digits.size() > 18) return -ERANGE;
  long long e = 0;
  for (size_t i = e_digits.size(); i-- > 0;) e = e * 10 + e_digits[i];
  // Anything to the power 0 is 1, 0 included, and so is 2^0.9, whose exponent is cut to 0.
  if (e == 0) {
    *r = num{false, mag{1}, 0};
    return 0;
  }
  bool negative_exp = b.neg;
  // A positive power keeps the base's decimals, so 1.5^2 = 2.25 becomes 2.2; a negative one is a
  // whole quotient, so 2^-1 is 0.
  int rscale = negative_exp ? 0 : a.scale;
  if (is_zero(a)) {
    if (negative_exp) return -EDOM;
    *r = num{};
    return 0;
  }

  // Exact power by repeated squaring; the result is truncated only at the end.
  num result{false, mag{1}, 0};
  num base = a;
  for (long long left = e;;) {
    if (left & 1) {
      int ret = num_mul_exact(result, base, &result);
      if (ret) return ret;
    }
    left >>= 1;
    // Stops before a last squaring that nothing would use and that could pass the digit limit.
    if (!left) break;
    int ret = num_mul_exact(base, base, &base);
    if (ret) return ret;
  }
  if (negative_exp) return num_div(num{false, mag{1}, 0}, result, rscale, r);
  *r = rescale(std::move(result), rscale);
  return 0;
}

// Recursive descent over bc's grammar for these operators:
//   expr  := term (('+' | '-') term)*
//   term  := power (('*' | '/' | '%') power)*
//   power := unary ('^' power)?
//   unary := '-' unary | primary
//   primary := number | '(' expr ')'
struct parser {
  const char* p;
  // A pair of parentheses costs two levels, one in expr and one in power; a unary minus and the
  // right side of ^ cost one each.
  int depth = 0;

  void skip_blanks() {
    while (*p == ' ' || *p == '\t') p++;
  }

  // bc reads "--" and "++" as increment operators, which need a variable.
  bool doubled(char c) const { return p[0] == c && p[1] == c; }

  // Takes 5. and .5 but not a point alone. Digits are read high to low and stored reversed: 1.50
  // becomes 0, 5, 1 with scale 2.
  int number(num* out) {
    int scale = 0, ndigits = 0;
    std::vector<uint8_t> msd_first;
    while (*p >= '0' && *p <= '9') {
      msd_first.push_back(static_cast<uint8_t>(*p++ - '0'));
      ndigits++;
    }
    if (*p == '.') {
      p++;
      while (*p >= '0' && *p <= '9') {
        msd_first.push_back(static_cast<uint8_t>(*p++ - '0'));
        ndigits++;
        scale++;
      }
    }
    if (!ndigits) return -EINVAL;
    if (msd_first.size() > kMaxDigits) return -ERANGE;
    out->digits.assign(msd_first.rbegin(), msd_first.rend());
    out->scale = scale;
    out->neg = false;
    normalize(out);
    return 0;
  }

  int primary(num* out) {
    skip_blanks();
    if (*p == '(') {
      p++;
      int ret = expr(out);
      if (ret) return ret;
      skip_blanks();
      if (*p != ')') return -EINVAL;
      p++;
      return 0;
    }
    return number(out);
  }

  int unary(num* out) {
    skip_blanks();
    if (*p == '-') {
      if (doubled('-')) return -EINVAL;
      p++;
      if (++depth > kMaxDepth) return -EINVAL;
      int ret = unary(out);
      depth--;
      if (ret) return ret;
      *out = num_negate(std::move(*out));
      return 0;
    }
    return primary(out);
  }

  // The right side recurses, so 2^3^2 is 2^9 = 512. A minus binds tighter than ^, so -2^2 is
  // (-2)^2 = 4.
  int power(num* out) {
    if (++depth > kMaxDepth) return -EINVAL;
    int ret = unary(out);
    if (!ret) {
      skip_blanks();
      if (*p == '^') {
        p++;
        num exp;
        ret = power(&exp);
        if (!ret) ret = num_pow(*out, exp, out);
      }
    }
    depth--;
    return ret;
  }

  // Works left to right and cuts each quotient to an integer at once: 7/2*2 is 3*2 = 6.
  int term(num* out) {
    int ret = power(out);
    while (!ret) {
      skip_blanks();
      char op = *p;
      if (op != '*' && op != '/' && op != '%') break;
      p++;
      num rhs;
      ret = power(&rhs);
      if (ret) break;
      if (op == '*')
        ret = num_mul(*out, rhs, out);
      else if (op == '/')
        ret = num_div(*out, rhs, 0, out);
      else
        ret = num_mod(*out, rhs, out);
    }
    return ret;
  }

  int expr(num* out) {
    if (++depth > kMaxDepth) return -EINVAL;
    int ret = term(out);
    while (!ret) {
      skip_blanks();
      char op = *p;
      if (op != '+' && op != '-') break;
      // 1--2 is refused here, while 1 - -2 passes, its second minus being read by unary.
      if (doubled(op)) {
        ret = -EINVAL;
        break;
      }
      p++;
      num rhs;
      ret = term(&rhs);
      if (ret) break;
      *out = num_add(*out, op == '+' ? rhs : num_negate(std::move(rhs)));
    }
    depth--;
    return ret;
  }
};

// The lowest digits, as many as the scale, are decimals. No zero goes before the point, but
// decimals missing at the high end are filled in: digit 5 with scale 2 prints as .05.
std::string print(const num& n) {
  if (is_zero(n)) return "0";
  std::string s;
  if (n.neg) s += '-';
  size_t frac = static_cast<size_t>(n.scale);
  for (size_t i = n.digits.size(); i-- > frac;) s += static_cast<char>('0' + n.digits[i]);
  if (frac) {
    s += '.';
    for (size_t i = frac; i-- > 0;)
      s += static_cast<char>('0' + (i < n.digits.size() ? n.digits[i] : 0));
  }
  return s;
}

}  // namespace

int calc_evaluate(const char* expr, std::string* out) {
  if (!expr) return -EINVAL;
  parser ps{expr};
  num result;
  int ret = ps.expr(&result);
  if (ret) return ret;
  ps.skip_blanks();
  // Text left after a full expression, such as a stray closing parenthesis, is an error; out is
  // written only on success.
  if (*ps.p != '\0') return -EINVAL;
  *out = print(result);
  return 0;
}
