/*
 * Turns pattern text into bytes and applies the result to buffers. parse_and_fill_pattern picks a
 * parser by the first character of each item; the parser moves the shared cursor past its item and
 * reports how many bytes it produced. A format only reserves zeroed bytes and records their
 * offset, and the paste functions fill them in later through the descriptor's callback. The
 * recorded entries point into the caller's format table, so that table must outlive them.
 * Repeating works by doubling a finished prefix, so pasting has to come first.
 */
#include "lib/pattern.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool is_dec(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_x(char c) { return c == 'x' || c == 'X'; }

// The end of a digit run [p, end) that the item keeps: a run directly
// followed by an x gives its last digit, a 0, to the next "0x" item.
const char* item_end(const char* p, const char* run_end, const char* in_end) {
  // In "0xAB0xCD" the first run is "AB0"; giving back its 0 leaves "AB" and puts the cursor on
  // "0xCD". The result can be an empty run, which the callers refuse.
  if (run_end < in_end && run_end > p && is_x(*run_end) && run_end[-1] == '0') return run_end - 1;
  return run_end;
}

// Each parser consumes one item at *in and writes its bytes at out; it
// returns the number of bytes written, 0 on failure.

unsigned int parse_file(const char** in, const char* end, char* out, unsigned int out_len) {
  const char* name = *in + 1;
  // The search is bounded by end because the text comes with a length and need not be
  // null-terminated.
  const char* close = static_cast<const char*>(memchr(name, '\'', end - name));
  if (!close || !out_len) return 0;
  std::string path(name, close);
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return 0;
  // A file longer than the space left is cut here, unlike quoted text, which is refused. An empty
  // file gives 0 and so counts as a failure.
  size_t n = fread(out, 1, out_len, f);
  // The error flag has to be read before fclose, which ends the stream's life. It tells a failed
  // read from a plain end of file.
  bool failed = ferror(f);
  fclose(f);
  if (failed) return 0;
  *in = close + 1;
  return static_cast<unsigned int>(n);
}

// There are no escapes: the item ends at the next double quote, so the text cannot contain one.
// Empty quotes yield 0 bytes and are therefore refused.
unsigned int parse_string(const char** in, const char* end, char* out, unsigned int out_len) {
  const char* text = *in + 1;
  const char* close = static_cast<const char*>(memchr(text, '"', end - text));
  if (!close) return 0;
  size_t n = static_cast<size_t>(close - text);
  if (n > out_len) return 0;
  memcpy(out, text, n);
  *in = close + 1;
  return static_cast<unsigned int>(n);
}

unsigned int parse_hex(const char** in, const char* end, char* out, unsigned int out_len) {
  const char* digits = *in + 2;
  const char* p = digits;
  while (p < end && hex_value(*p) >= 0) p++;
  p = item_end(digits, p, end);
  size_t ndigits = static_cast<size_t>(p - digits);
  // Rounds up so that an odd digit still gets a byte: "0xABC" has 3 digits and gives 2 bytes, 0x0a
  // and 0xbc.
  size_t nbytes = (ndigits + 1) / 2;
  if (!ndigits || nbytes > out_len) return 0;
  const char* d = digits;
  for (size_t i = 0; i < nbytes; i++) {
    int v = 0;
    // With an odd count the first byte has a single digit.
    if (i || !(ndigits & 1)) v = hex_value(*d++) << 4;
    v |= hex_value(*d++);
    out[i] = static_cast<char>(v);
  }
  *in = p;
  return static_cast<unsigned int>(nbytes);
}

unsigned int parse_number(const char** in, const char* end, char* out, unsigned int out_len) {
  const char* p = *in;
  while (p < end && is_dec(*p)) p++;
  p = item_end(*in, p, end);
  if (p == *in) return 0;
  uint64_t v = 0;
  // Checking after each digit keeps v within 32 bits before the next multiplication, so the 64-bit
  // arithmetic cannot overflow however long the run is.
  for (const char* d = *in; d < p; d++) {
    v = v * 10 + static_cast<uint64_t>(*d - '0');
    // The value is stored as a 32-bit number; a larger one is refused rather than cut.
    if (v > UINT32_MAX) return 0;
  }
  unsigned int n = 0;
  // The body runs once even for 0, which gives a single zero byte. 258 is 0x102 and comes out as
  // 0x02, 0x01.
  do {
    if (n == out_len) return 0;
    out[n++] = static_cast<char>(v & 0xff);
    v >>= 8;
  } while (v);
  *in = p;
  return n;
}

unsigned int parse_format(const char** in, const char* end, char* out, unsigned int out_len,
                          unsigned int out_off, const pattern_fmt_desc* fmt_desc, pattern_fmt* fmt,
                          unsigned int fmt_cap, unsigned int* fmt_nr) {
  if (!fmt_desc || !fmt || *fmt_nr >= fmt_cap) return 0;
  size_t left = static_cast<size_t>(end - *in);
  // The first matching row wins, so a format whose text begins another format's text must stand
  // after the longer one.
  for (const pattern_fmt_desc* d = fmt_desc; d->fmt; d++) {
    size_t flen = strlen(d->fmt);
    // The length test comes first and keeps memcmp inside the remaining text.
    if (flen > left || memcmp(*in, d->fmt, flen)) continue;
    if (!d->len || d->len > out_len) return 0;
    memset(out, 0, d->len);
    // The offset counts from the start of the whole output, not from dst, because pasting starts
    // from the whole pattern.
    fmt[*fmt_nr].off = out_off;
    fmt[*fmt_nr].desc = d;
    (*fmt_nr)++;
    *in += flen;
    return d->len;
  }
  return 0;
}

// Doubles the filled prefix [0, filled) of out until out_len bytes are set.
void repeat_prefix(char* out, unsigned int filled, unsigned int out_len) {
  // Copying at most filled bytes keeps source and destination apart, as memcpy requires. With 3 of
  // 11 bytes set, the copies are 3 and then 5 bytes. filled must be at least 1, or the loop would
  // not advance.
  while (filled < out_len) {
    unsigned int n = filled < out_len - filled ? filled : out_len - filled;
    memcpy(out + filled, out, n);
    filled += n;
  }
}

int paste_formats(char* dst, unsigned int dst_len, const pattern_fmt* fmt, unsigned int fmt_sz,
                  void* priv) {
  for (unsigned int i = 0; i < fmt_sz; i++) {
    const pattern_fmt* f = &fmt[i];
    // When the copy was cut, formats starting past its end are skipped, and one that straddles the
    // end gets only the remaining room.
    if (f->off >= dst_len) continue;
    unsigned int room = dst_len - f->off;
    int ret = f->desc->paste(dst + f->off, f->desc->len < room ? f->desc->len : room, priv);
    if (ret) return ret;
  }
  return 0;
}

}  // namespace

int parse_and_fill_pattern(const char* in, unsigned int in_len, char* out, unsigned int out_len,
                           const pattern_fmt_desc* fmt_desc, pattern_fmt* fmt,
                           unsigned int* fmt_sz) {
  // fmt_sz carries the capacity in and the count out, so the capacity is saved before the reset. A
  // failed parse leaves the count at 0.
  unsigned int fmt_cap = fmt_sz ? *fmt_sz : 0;
  unsigned int fmt_nr = 0;
  if (fmt_sz) *fmt_sz = 0;
  if (!in || !in_len || !out || !out_len) return -EINVAL;

  const char* p = in;
  const char* end = in + in_len;
  unsigned int total = 0;
  while (p < end) {
    char* dst = out + total;
    unsigned int room = out_len - total;
    unsigned int n;
    if (*p == '\'')
      n = parse_file(&p, end, dst, room);
    else if (*p == '"')
      n = parse_string(&p, end, dst, room);
    else if (*p == '0' && end - p > 1 && is_x(p[1]))
      n = parse_hex(&p, end, dst, room);
    else if (is_dec(*p))
      n = parse_number(&p, end, dst, room);
    else if (*p == '%')
      n = parse_format(&p, end, dst, room, total, fmt_desc, fmt, fmt_cap, &fmt_nr);
    else
      n = 0;
    // Zero is the parsers' only failure signal, so an item that produces nothing refuses the whole
    // text.
    if (!n) return -EINVAL;
    total += n;
  }
  if (fmt_sz) *fmt_sz = fmt_nr;
  return static_cast<int>(total);
}

int cpy_pattern(const char* pattern, unsigned int pattern_len, char* out, unsigned int out_len) {
  if (!pattern || !pattern_len || !out || !out_len) return -EINVAL;
  unsigned int n = pattern_len < out_len ? pattern_len : out_len;
  memcpy(out, pattern, n);
  repeat_prefix(out, n, out_len);
  return 0;
}

int paste_format(const char* pattern, unsigned int pattern_len, const pattern_fmt* fmt,
                 unsigned int fmt_sz, char* out, unsigned int out_len, void* priv) {
  if (!pattern || !pattern_len || !out || !out_len) return -EINVAL;
  unsigned int n = pattern_len < out_len ? pattern_len : out_len;
  memcpy(out, pattern, n);
  if (!fmt || !fmt_sz) return -EINVAL;
  // Pasting happens once, on the first copy; the repetitions then carry the pasted bytes along.
  int ret = paste_formats(out, n, fmt, fmt_sz, priv);
  if (ret) return ret;
  repeat_prefix(out, n, out_len);
  return 0;
}

int paste_format_inplace(char* pattern, unsigned int pattern_len, const pattern_fmt* fmt,
                         unsigned int fmt_sz, void* priv) {
  if (!pattern || !pattern_len || !fmt || !fmt_sz) return -EINVAL;
  return paste_formats(pattern, pattern_len, fmt, fmt_sz, priv);
}

int cmp_pattern(const char* pattern, unsigned int pattern_size, unsigned int off, const char* buf,
                unsigned int len) {
  if (!pattern || !pattern_size || off >= pattern_size || (len && !buf)) return -EINVAL;
  // Past the first period the buffer must repeat itself.
  if (len > pattern_size && memcmp(buf, buf + pattern_size, len - pattern_size)) return -EILSEQ;
  // head is the part of buf up to the pattern's end. For pattern "0123", off 2 and buf "230123",
  // head is 2 and compares "23"; the wrapped part then compares "01". The self-comparison above
  // covers what lies beyond one period.
  unsigned int head = pattern_size - off < len ? pattern_size - off : len;
  if (memcmp(buf, pattern + off, head)) return -EILSEQ;
  unsigned int rest = len - head;
  if (off && rest) {
    unsigned int n = rest < off ? rest : off;
    if (memcmp(buf + head, pattern, n)) return -EILSEQ;
  }
  return 0;
}
