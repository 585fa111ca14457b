/*
 * Draws skewed values by turning a uniform number into a rank, with low ranks most likely, then
 * placing that rank in the range. An init call must come first: it clears the state, seeds it and
 * precomputes the constants the draws reuse. Both distributions share the placement step, which
 * optionally scatters the rank and then rotates it.
 */
#include "lib/zipf.h"

#include <cmath>
#include <cstring>

namespace {

void shared_rand_init(zipf_state* zs, uint64_t nranges, double center, uint64_t seed) {
  memset(zs, 0, sizeof(*zs));
  zs->nranges = nranges;
  init_rand_seed(&zs->rand, seed, false);
  // Drawn even when center replaces it, so later draws do not depend on center.
  zs->rand_off = __rand(&zs->rand);
  if (center >= 0.0) zs->rand_off = static_cast<uint64_t>(static_cast<double>(nranges) * center);
}

// u in [0, 1]: the next 32-bit value over 2^32 - 1.
inline double next_uniform(zipf_state* zs) {
  return static_cast<double>(__rand(&zs->rand)) / static_cast<double>(FRAND32_MAX);
}

// The rank x, truncated. u = 1 gives n itself, and tiny ranges or
// parameters outside their domain give NaN: neither converts to an integer
// safely, so they become nranges, which the rotation takes back into range.
inline uint64_t to_rank(const zipf_state* zs, double x) {
  return x >= 0.0 && x < static_cast<double>(zs->nranges) ? static_cast<uint64_t>(x) : zs->nranges;
}

inline uint64_t scatter(const zipf_state* zs, uint64_t val) {
  if (!zs->disable_hash) val = dist_scatter(val, zs->nranges);
  return (val + zs->rand_off) % zs->nranges;
}

}  // namespace

void zipf_init(zipf_state* zs, uint64_t nranges, double theta, double center, uint64_t seed) {
  shared_rand_init(zs, nranges, center, seed);
  zs->theta = theta;
  zs->zeta2 = 1.0 + pow(0.5, theta);
  uint64_t n = nranges < ZIPF_MAX_GEN ? nranges : ZIPF_MAX_GEN;
  double sum = 0.0;
  for (uint64_t i = 1; i <= n; i++) sum += pow(1.0 / static_cast<double>(i), theta);
  zs->zetan = sum;
}

uint64_t zipf_next(zipf_state* zs) {
  if (!zs->nranges) return 0;
  const double theta = zs->theta;
  const double n = static_cast<double>(zs->nranges);
  const double u = next_uniform(zs);
  const double z = u * zs->zetan;
  uint64_t val;
  // z is uniform over 0..zetan, so rank 0 gets a share of 1 / zetan and rank 1 a share of
  // 0.5^theta / zetan.
  if (z < 1.0) {
    val = 0;
  } else if (z < zs->zeta2) {
    val = 1;
  } else {
    const double alpha = 1.0 / (1.0 - theta);
    const double eta = (1.0 - pow(2.0 / n, 1.0 - theta)) / (1.0 - zs->zeta2 / zs->zetan);
    val = to_rank(zs, n * pow(eta * u - eta + 1.0, alpha));
  }
  return scatter(zs, val);
}

void pareto_init(zipf_state* zs, uint64_t nranges, double h, double center, uint64_t seed) {
  shared_rand_init(zs, nranges, center, seed);
  // Makes u^pareto_pow fall below h exactly when u is below 1 - h: for h = 0.2 the power is about
  // 7.2, and 0.8^7.2 is about 0.2.
  zs->pareto_pow = log(h) / log(1.0 - h);
}

uint64_t pareto_next(zipf_state* zs) {
  if (!zs->nranges) return 0;
  const double u = next_uniform(zs);
  return scatter(zs, to_rank(zs, static_cast<double>(zs->nranges - 1) * pow(u, zs->pareto_pow)));
}

void zipf_disable_hash(zipf_state* zs) { zs->disable_hash = true; }
