// Processor identification for the time keeping and the random seeding.
#include <cstring>

#include "os/gettime.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

// Derives two global flags from CPUID: whether the time stamp counter is invariant and whether
// RDRAND is available. kiv_arch_init collects the raw registers into a kiv_cpu_ident, and
// kiv_arch_decide judges that record without querying the processor. Both flags stay false until
// init has run, and on other architectures.
bool tsc_reliable = false;
bool arch_random = false;

namespace {

constexpr unsigned int kLeaf1EdxTsc = 1U << 4;
constexpr unsigned int kLeaf1EcxRdrand = 1U << 30;
constexpr unsigned int kExt7EdxInvariantTsc = 1U << 8;

}  // namespace

void kiv_arch_decide(const kiv_cpu_ident* id, bool* tsc, bool* random) {
  *tsc = false;
  *random = false;
  if (!strcmp(id->vendor, "GenuineIntel")) {
    if (id->leaf1_edx & kLeaf1EdxTsc) {
      *tsc = id->ext7_edx & kExt7EdxInvariantTsc;
      *random = id->leaf1_ecx & kLeaf1EcxRdrand;
    }
  } else if (!strcmp(id->vendor, "AuthenticAMD") || !strcmp(id->vendor, "HygonGenuine")) {
    // This branch leaves *random false even if the processor reports RDRAND.
    if (id->max_ext_leaf > 0x80000006U) *tsc = id->ext7_edx & kExt7EdxInvariantTsc;
  }
}

void kiv_arch_init(void) {
  tsc_reliable = false;
  arch_random = false;
#if defined(__x86_64__)
  // Zeroed so that a leaf that cannot be read counts as lacking its features.
  kiv_cpu_ident id = {};
  unsigned int eax, ebx, ecx, edx;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return;
  // Leaf 0 holds the vendor text in EBX, EDX, ECX order: "Genu", "ineI", "ntel".
  memcpy(id.vendor, &ebx, 4);
  memcpy(id.vendor + 4, &edx, 4);
  memcpy(id.vendor + 8, &ecx, 4);
  id.vendor[12] = '\0';
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    id.leaf1_ecx = ecx;
    id.leaf1_edx = edx;
  }
  id.max_ext_leaf = __get_cpuid_max(0x80000000U, nullptr);
  // Reading a leaf above the highest one reported returns unrelated data.
  if (id.max_ext_leaf >= 0x80000007U && __get_cpuid(0x80000007U, &eax, &ebx, &ecx, &edx))
    id.ext7_edx = edx;
  kiv_arch_decide(&id, &tsc_reliable, &arch_random);
#endif
}
