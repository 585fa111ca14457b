// Arithmetic in option values: a small decimal calculator that gives the
// results, and prints them the way, the classic "bc" calculator does with its
// default scale of 0, so that "size=$mb_memory/2" means what users of that
// calculator expect. No external program is started.
//
// Numbers are decimals of any length ("12", "1.50", ".5"); operators are
// + - * / % ^ with parentheses and unary minus, with bc's precedence (unary
// minus binds tighter than ^, ^ is right-associative). Scales follow bc:
// + and - keep the larger input scale, * keeps min(sa + sb, max(sa, sb)) digits,
// / gives an integer (truncated toward zero), % gives a - (a / b) * b, and ^
// takes the integer part of its exponent. Results are truncated, never rounded,
// and printed like bc: no leading zero before the point (".5"), "0" for zero.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>

// Evaluates expr and stores the printed result in *out. Returns 0; -EINVAL when
// expr is not an expression; -EDOM on division or modulo by zero (also a
// negative power of zero); -ERANGE when a result would need more digits than
// the calculator keeps (far more than any 64-bit option value).
int calc_evaluate(const char* expr, std::string* out);
