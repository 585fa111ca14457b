// The pattern language of buffer_pattern and verify_pattern, and the helpers
// that repeat a pattern over a buffer, paste formats ("%o") into it and
// compare a buffer against it.
//
// All functions are pure (parse_and_fill_pattern reads a file for a quoted
// file name); they lock and allocate nothing and may be called from any thread.
#pragma once

#include <cstdint>

// Fills a format's bytes in a pattern copy: dst holds len bytes (at most the
// descriptor's len, less when the copy was cut). Returns 0 or a non-zero error.
typedef int (*pattern_paste_fn)(char* dst, unsigned int len, void* priv);

// One format a pattern may contain. fmt is the whole text of the item,
// percent sign included ("%o"); it reserves len bytes of the output.
struct pattern_fmt_desc {
  const char* fmt;
  unsigned int len;
  pattern_paste_fn paste;
};

// A format found in a parsed pattern: where its bytes start in the output.
struct pattern_fmt {
  uint32_t off;
  const pattern_fmt_desc* desc;
};

// Parses the pattern text in[0..in_len) into out (capacity out_len). Items
// follow each other without separators: 'file name' (the file's contents),
// "text", 0x and hex digits (bytes in the order written), a decimal number
// (32-bit, little-endian, fewest bytes) and a format of fmt_desc. fmt_desc
// is a table of formats ended by a row with a null fmt, or null for none; fmt
// receives the formats found, *fmt_sz entering as fmt's capacity and leaving
// as the number found (fmt and fmt_sz may be null when fmt_desc is). Returns
// the number of bytes produced (at least 1) or -EINVAL.
int parse_and_fill_pattern(const char* in, unsigned int in_len, char* out, unsigned int out_len,
                           const pattern_fmt_desc* fmt_desc, pattern_fmt* fmt,
                           unsigned int* fmt_sz);

// Repeats pattern over out[0..out_len), cut at the end. 0, or -EINVAL for an
// empty pattern or output.
int cpy_pattern(const char* pattern, unsigned int pattern_len, char* out, unsigned int out_len);

// Copies pattern into out with each of its fmt_sz formats pasted (paste(out +
// off, ..., priv)), then repeats the pasted prefix over the rest of out. 0,
// -EINVAL (empty arguments, no formats), or the first non-zero paste result.
int paste_format(const char* pattern, unsigned int pattern_len, const pattern_fmt* fmt,
                 unsigned int fmt_sz, char* out, unsigned int out_len, void* priv);

// Pastes the formats into pattern itself; same results as paste_format.
int paste_format_inplace(char* pattern, unsigned int pattern_len, const pattern_fmt* fmt,
                         unsigned int fmt_sz, void* priv);

// 0 when buf[0..len) is pattern repeated, starting at byte off of the
// pattern, else -EILSEQ; -EINVAL for an empty pattern or off >= pattern_size.
int cmp_pattern(const char* pattern, unsigned int pattern_size, unsigned int off, const char* buf,
                unsigned int len);
