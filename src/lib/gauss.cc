#include "lib/gauss.h"

#include <cmath>
#include <cstring>

#include "lib/zipf.h"

void gauss_init(gauss_state* gs, unsigned int nranges, double dev, double center, uint64_t seed) {
  memset(gs, 0, sizeof(*gs));
  init_rand_seed(&gs->r, seed, false);
  gs->nranges = nranges;
  if (dev != 0.0) {
    double sd = ceil(static_cast<double>(nranges) * dev / 100.0);
    gs->stddev =
        sd < static_cast<double>(nranges / 2) ? static_cast<unsigned int>(sd) : nranges / 2;
  }
  if (center >= 0.0) {
    // Truncated toward zero. A center below the middle rotates backwards:
    // that is kept modulo the range, not modulo 2^32, which would move the
    // peak somewhere else whenever the range is not a power of two.
    int64_t off = static_cast<int64_t>(static_cast<double>(nranges) * (center - 0.5));
    if (off < 0) off += nranges;
    gs->rand_off = static_cast<unsigned int>(off);
  }
}

uint64_t gauss_next(gauss_state* gs) {
  if (!gs->nranges) return 0;
  uint64_t sum = 0;
  for (int i = 0; i < 12; i++) sum += __rand32(&gs->r.state32) % (gs->nranges + 1);
  sum = (sum + 11) / 12;

  if (gs->stddev) {
    uint64_t r = __rand32(&gs->r.state32);
    int64_t dev = static_cast<int64_t>((gs->stddev * r) >> 32) - gs->stddev / 2;
    // The rounded-up mean is nranges itself whenever the draws average
    // above nranges - 1 (often, for a few values). Halving cannot take it
    // lower once the deviation is 0: stop there and let the rotation below
    // bring it into range.
    while (dev && sum + static_cast<uint64_t>(dev) >= gs->nranges) dev /= 2;
    sum += static_cast<uint64_t>(dev);
  }

  if (!gs->disable_hash) sum = dist_scatter(sum, gs->nranges);
  return (sum + gs->rand_off) % gs->nranges;
}

void gauss_disable_hash(gauss_state* gs) { gs->disable_hash = true; }
