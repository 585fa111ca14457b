/*
 * Collects text in a heap buffer that grows on demand and formats printf-style text into it.
 * Formatted text is built in full first and then appended in one call, or sent to the info log
 * when no buffer is given. A buffer must be initialised before its first append, because growth
 * reallocs whatever pointer it holds; freeing puts it back in that empty state.
 */
#include "base/buf_output.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"

void buf_output_init(buf_output* out) {
  out->buf = nullptr;
  out->buflen = 0;
  out->max_buflen = 0;
}

size_t buf_output_add(buf_output* out, const char* text, size_t len) {
  const size_t room = out->max_buflen - out->buflen;
  if (room < len) {
    const size_t old_max = out->max_buflen;
    // Grows by the shortfall, but by at least 1024: with 3 of 1024 bytes used, adding 3000 finds
    // room for 1021, so need is 1979 and the capacity becomes 3003.
    const size_t need = len - room > 1024 ? len - room : 1024;
    char* grown = static_cast<char*>(realloc(out->buf, old_max + need));
    // A failed realloc leaves the old block valid, so the earlier text is kept.
    if (!grown) return 0;
    out->buf = grown;
    out->max_buflen = old_max + need;
    // The tail beyond what is used or about to be written starts zeroed.
    const size_t used = out->buflen + len > old_max ? out->buflen + len : old_max;
    memset(out->buf + used, 0, out->max_buflen - used);
  }
  if (len) memcpy(out->buf + out->buflen, text, len);
  out->buflen += len;
  return len;
}

void buf_output_free(buf_output* out) {
  free(out->buf);
  buf_output_init(out);
}

size_t __log_buf(buf_output* out, const char* fmt, ...) {
  char small[1024];
  va_list args;
  va_start(args, fmt);
  // vsnprintf uses up its list, so the first try runs on a copy and args stays unread for the
  // second pass over long text.
  va_list copy;
  va_copy(copy, args);
  int len = vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (len < 0) {
    va_end(args);
    return 0;
  }
  std::string big;
  const char* text = small;
  if (static_cast<size_t>(len) >= sizeof(small)) {
    big.resize(static_cast<size_t>(len) + 1);
    vsnprintf(big.data(), big.size(), fmt, args);
    text = big.data();
  }
  va_end(args);
  if (!out) return log_info("%s", text);
  return buf_output_add(out, text, static_cast<size_t>(len));
}
