/*
 * Turns option text such as "bs=4k" into fields of a record, driven by a table of kiv_option
 * entries that ends at a null name. parse_option and parse_cmd_option look up the entry;
 * handle_option then cuts the value into pieces and gives each to __handle_option, which picks a
 * handler by type. Handlers check the piece and write it at the entry's byte offsets or pass it to
 * a callback; 0 means success. options_init fills in limits the handlers use, so it belongs before
 * the first parse. fill_default_options sends the defaults down the same path.
 */
#include "options/parse.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/debug.h"
#include "base/globals.h"
#include "base/log.h"
#include "options/thread_options.h"

namespace {

// The null name ends the table for group_from_mask, and the order here is the order in which the
// groups of a mask come out.
const opt_group kiv_opt_categories[] = {
    {"General", KIV_OPT_C_GENERAL},    {"I/O", KIV_OPT_C_IO},
    {"File", KIV_OPT_C_FILE},          {"Statistics", KIV_OPT_C_STAT},
    {"Logging", KIV_OPT_C_LOG},        {"Profiles", KIV_OPT_C_PROFILE},
    {"I/O engines", KIV_OPT_C_ENGINE}, {nullptr, 0},
};

const opt_group kiv_opt_groups[] = {
    {"Rate", KIV_OPT_G_RATE},
    {"Zone", KIV_OPT_G_ZONE},
    {"Read/write mix", KIV_OPT_G_RWMIX},
    {"Verify", KIV_OPT_G_VERIFY},
    {"Trim", KIV_OPT_G_TRIM},
    {"I/O Logging", KIV_OPT_G_IOLOG},
    {"I/O Depth", KIV_OPT_G_IO_DEPTH},
    {"I/O Flow", KIV_OPT_G_IO_FLOW},
    {"Description", KIV_OPT_G_DESC},
    {"Filename", KIV_OPT_G_FILENAME},
    {"General I/O", KIV_OPT_G_IO_BASIC},
    {"Cgroups", KIV_OPT_G_CGROUP},
    {"Runtime", KIV_OPT_G_RUNTIME},
    {"Process", KIV_OPT_G_PROCESS},
    {"Job credentials / priority", KIV_OPT_G_CRED},
    {"Clock settings", KIV_OPT_G_CLOCK},
    {"I/O Type", KIV_OPT_G_IO_TYPE},
    {"I/O Thinktime", KIV_OPT_G_THINKTIME},
    {"Randomizations", KIV_OPT_G_RANDOM},
    {"I/O buffers", KIV_OPT_G_IO_BUF},
    {"Tiobench profile", KIV_OPT_G_TIOBENCH},
    {"Error handling", KIV_OPT_G_ERR},
    {"Ext4 defrag I/O engine", KIV_OPT_G_E4DEFRAG},
    {"Network I/O engine", KIV_OPT_G_NETIO},
    {"RDMA I/O engine", KIV_OPT_G_RDMA},
    {"librpma I/O engines", KIV_OPT_G_LIBRPMA},
    {"libaio I/O engine", KIV_OPT_G_LIBAIO},
    {"ACT Aerospike like benchmark profile", KIV_OPT_G_ACT},
    {"Latency profiling", KIV_OPT_G_LATPROF},
    {"RBD I/O engine", KIV_OPT_G_RBD},
    {"GlusterFS I/O engine", KIV_OPT_G_GFAPI},
    {"MTD I/O engine", KIV_OPT_G_MTD},
    {"libhdfs I/O engine", KIV_OPT_G_HDFS},
    {"NBD I/O engine", KIV_OPT_G_NBD},
    {"libcufile I/O engine", KIV_OPT_G_LIBCUFILE},
    {"DAOS File System (dfs) I/O engine", KIV_OPT_G_DFS},
    {"NFS I/O engine", KIV_OPT_G_NFS},
    {nullptr, 0},
};

// Takes one group out of the mask per call, so a caller can loop until null to list them all. A
// mask with nothing but invalid bits gives null, and so does one whose bits match no entry; those
// bits stay set.
const opt_group* group_from_mask(const opt_group* table, uint64_t* mask, uint64_t invalid) {
  if (!(*mask & ~invalid)) return nullptr;
  for (const opt_group* g = table; g->name; g++) {
    if (*mask & g->mask) {
      *mask &= ~g->mask;
      return g;
    }
  }
  return nullptr;
}

// Indexed by the type's value, like opt_type_help below. A new type needs an entry at the same
// position in both, because kNrOptTypes is taken from this array and guards the other one too.
const char* const opt_type_names[] = {
    "OPT_INVALID",     "OPT_STR",          "OPT_STR_ULL",    "OPT_STR_MULTI",
    "OPT_STR_VAL",     "OPT_STR_VAL_TIME", "OPT_STR_STORE",  "OPT_RANGE",
    "OPT_INT",         "OPT_ULL",          "OPT_BOOL",       "OPT_FLOAT_LIST",
    "OPT_STR_SET",     "OPT_STR_VAL_ZONE", "OPT_DEPRECATED", "OPT_SOFT_DEPRECATED",
    "OPT_UNSUPPORTED",
};
constexpr int kNrOptTypes = sizeof(opt_type_names) / sizeof(opt_type_names[0]);

const char* opt_type_name(int type) {
  return type >= 0 && type < kNrOptTypes ? opt_type_names[type] : "OPT_UNKNOWN?";
}

// Help line per type. Sizes (4) say they take unit suffixes and multi-word
// strings (3) do not; 13 adds the zone count.
const char* const opt_type_help[] = {
    "invalid",
    "string (opt=bla)",
    "string (opt=bla)",
    "string (opt=bla)",
    "string with possible k/m/g postfix (opt=4k)",
    "string with time postfix (opt=10s)",
    "string (opt=bla)",
    "one to three ranges (opt=1k-4k[,4k-8k[,1k-8k]])",
    "integer value (opt=100)",
    "integer value (opt=100)",
    "boolean value (opt=1)",
    "list of floating point values separated by ':' (opt=5.9:7.8)",
    "empty or boolean value ([0|1])",
    "string with possible k/m/g postfix, or a zone count with z postfix (opt=4k, opt=10z)",
    "deprecated",
    "deprecated",
    "unsupported",
};

// Passing null to "%s" is undefined, so texts that may be missing go through here before they are
// logged.
const char* nz(const char* s) { return s ? s : ""; }

bool is_deprecated_or_unsupported(int type) {
  return type == KIV_OPT_DEPRECATED || type == KIV_OPT_SOFT_DEPRECATED ||
         type == KIV_OPT_UNSUPPORTED;
}

// Which member of cb counts depends on the type. Ranges and float lists give false because their
// handlers call no callback; option_init then expects such an entry to have an offset.
bool has_callback(const kiv_option* o) {
  switch (o->type) {
    case KIV_OPT_STR:
    case KIV_OPT_STR_ULL:
    case KIV_OPT_STR_MULTI:
    case KIV_OPT_STR_STORE:
      return o->cb.str != nullptr;
    case KIV_OPT_STR_VAL:
    case KIV_OPT_STR_VAL_TIME:
    case KIV_OPT_INT:
    case KIV_OPT_ULL:
    case KIV_OPT_STR_VAL_ZONE:
      return o->cb.val != nullptr;
    case KIV_OPT_BOOL:
    case KIV_OPT_STR_SET:
      return o->cb.i != nullptr;
    default:
      return false;
  }
}

// Unused slots of posval have a null or empty ival. Once one slot is filled, handle_str and
// check_number_limits accept nothing but the listed values.
bool has_posval(const kiv_option* o) {
  for (const value_pair& vp : o->posval)
    if (vp.ival && *vp.ival) return true;
  return false;
}

// The record fields are written through memcpy: offsets come from a table and
// nothing guarantees their alignment to the compiler.
char* target(const kiv_option* o, void* data, unsigned int off) {
  // An entry with prof_opts has its offsets counted from there, whatever record the caller passed.
  return static_cast<char*>(o->prof_opts ? o->prof_opts : data) + off;
}

// Offset 0 means "no target". Handlers can thus store to off2 or off3 without asking whether the
// entry has one, but the first field of a record can't be a target.
void store32(const kiv_option* o, void* data, unsigned int off, uint32_t v) {
  if (off) memcpy(target(o, data, off), &v, sizeof(v));
}

void store64(const kiv_option* o, void* data, unsigned int off, uint64_t v) {
  if (off) memcpy(target(o, data, off), &v, sizeof(v));
}

// Unlike store32 and store64, the loads and store_str don't test off. Callers must rule out 0
// first, or they would touch the start of the record.
uint32_t load32(const kiv_option* o, void* data, unsigned int off) {
  uint32_t v;
  memcpy(&v, target(o, data, off), sizeof(v));
  return v;
}

char* load_str(const kiv_option* o, void* data, unsigned int off) {
  char* s;
  memcpy(&s, target(o, data, off), sizeof(s));
  return s;
}

void store_str(const kiv_option* o, void* data, unsigned int off, char* s) {
  memcpy(target(o, data, off), &s, sizeof(s));
}

// Where the piece that starts at rest ends, and whether a separator follows.
// Float lists are cut at ":"; other cut types at ","; when no "," is left,
// multi-word strings and ranges take the rest, the others cut at ":" and then
// at "-" (a "-" in front is the number's sign, not a separator).
size_t piece_len(int type, const char* rest, bool* more) {
  // For "4k,8k" the piece is "4k" with more set. For the number "-5-10" it is "-5", since the
  // search for "-" begins at the second character. The range "1k-4k" stays whole.
  const char* sep;
  if (type == KIV_OPT_FLOAT_LIST) {
    sep = strchr(rest, ':');
  } else {
    sep = strchr(rest, ',');
    if (!sep && type != KIV_OPT_STR_MULTI && type != KIV_OPT_RANGE) {
      sep = strchr(rest, ':');
      // Testing *rest keeps rest + 1 inside the string when nothing is left.
      if (!sep && *rest) sep = strchr(rest + 1, '-');
    }
  }
  *more = sep != nullptr;
  return sep ? static_cast<size_t>(sep - rest) : strlen(rest);
}

// Text of these types may hold "," and ":" of its own, so handle_option passes it on in a single
// call.
bool never_cut(int type) {
  return type == KIV_OPT_STR || type == KIV_OPT_STR_ULL || type == KIV_OPT_STR_STORE;
}

void show_option_values(const kiv_option* o) {
  bool first = true;
  for (const value_pair& vp : o->posval) {
    if (!vp.ival) continue;
    log_info("%20s: %-10s", first ? "valid values" : "", vp.ival);
    if (vp.help) log_info(" %s", vp.help);
    log_info("\n");
    first = false;
  }
  log_info("\n");
}

// The possible values in order of decreasing text length (stable).
std::vector<const value_pair*> sorted_posvals(const kiv_option* o) {
  // A possible value may itself contain ":". The piece "a:b" matches both "a" and "a:b"; trying
  // the longer one first picks "a:b".
  std::vector<const value_pair*> v;
  for (const value_pair& vp : o->posval)
    if (vp.ival && *vp.ival) v.push_back(&vp);
  std::stable_sort(v.begin(), v.end(), [](const value_pair* a, const value_pair* b) {
    return strlen(a->ival) > strlen(b->ival);
  });
  return v;
}

// A possible value matches a piece when the first max(len(value), len(word))
// characters agree; the word is the piece up to its first "," or ":".
bool posval_matches(const value_pair* vp, const char* piece) {
  // "read" matches the piece "read:4", where four characters are compared. It doesn't match
  // "readwrite", where the word has nine, so a value can't be taken for the start of a longer
  // word, nor an abbreviation for a full value.
  size_t word = strcspn(piece, ",:");
  return !strncmp(vp->ival, piece, std::max(strlen(vp->ival), word));
}

// The multiplier of a size suffix, or 0 with *perc set for "%".
unsigned long long get_mult_bytes(const char* suffix, const void* data, bool* perc) {
  *perc = false;
  // Nothing that looks like a suffix follows the number, so it counts as it stands.
  if (!isalpha(static_cast<unsigned char>(*suffix)) && *suffix != '%') return 1;
  std::string c(suffix, strcspn(suffix, ",-/:"));
  for (char& ch : c) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));

  unsigned long long kb_base = kiv_get_kb_base(data);
  // The two spellings use different bases: with a kb_base of 1024, "k" is 1024 and "kib" is 1000;
  // with 1000, "k" is 1000 and "kib" is 1024.
  unsigned long long other = kb_base == 1000 ? 1024 : 1000;
  static const char* const binary[] = {"kib", "mib", "gib", "tib", "pib"};
  static const char prefixes[] = "kmgtp";
  // The three-letter forms go first, because "kib" also starts with "k" and would match the loop
  // below.
  for (int i = 0; i < 5; i++) {
    if (!c.compare(0, 3, binary[i])) {
      unsigned long long m = 1;
      for (int k = 0; k <= i; k++) m *= other;
      return m;
    }
  }
  // One letter decides, so "k" and "kb" are equal. The base is multiplied in once per step: "m" is
  // i = 1, two rounds, 1024 * 1024 = 1048576.
  for (int i = 0; i < 5; i++) {
    if (c[0] == prefixes[i]) {
      unsigned long long m = 1;
      for (int k = 0; k <= i; k++) m *= kb_base;
      return m;
    }
  }
  if (c[0] == '%') {
    *perc = true;
    // Not a usable multiplier: parse_decimal tests *perc before it multiplies.
    return 0;
  }
  // Other letters, such as the "b" of "512b", leave the number unchanged.
  return 1;
}

// The multiplier leads to microseconds. "10" stays 10, or becomes 10000000 with is_seconds; a
// known suffix overrides is_seconds, so "10ms" is 10000 either way.
unsigned long long get_mult_time(const char* suffix, bool is_seconds) {
  if (!isalpha(static_cast<unsigned char>(*suffix))) return is_seconds ? 1000000ULL : 1;
  // The comparisons with "us", "s" and the like need the whole suffix to be equal, so trailing
  // blanks have to go first.
  std::string c(suffix);
  while (!c.empty() && isspace(static_cast<unsigned char>(c.back()))) c.pop_back();
  for (char& ch : c) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  // compare looks at four characters here, which lets "usecs" pass as "usec". The short forms must
  // match exactly, which keeps "ms" apart from "m", the minutes.
  if (c == "us" || !c.compare(0, 4, "usec")) return 1;
  if (c == "ms" || !c.compare(0, 4, "msec")) return 1000;
  if (c == "s") return 1000000ULL;
  if (c == "m") return 60ULL * 1000000;
  if (c == "h") return 3600ULL * 1000000;
  if (c == "d") return 86400ULL * 1000000;
  return 1;
}

// str_to_decimal, telling a percentage (perc) from a number.
int parse_decimal(const char* text, long long* value, bool kilo, const void* record,
                  bool is_seconds, bool* perc) {
  *perc = false;
  if (!text || !*text) return 1;
  // Base 10 would stop at the "x" of "0x10" and give 0, while base 16 reads it as 16. A leading
  // zero doesn't mean octal: "010" is 10.
  int base = strstr(text, "0x") || strstr(text, "0X") ? 16 : 10;
  char* end;
  errno = 0;
  long long v = strtoll(text, &end, base);
  // end stays at text when there are no digits. errno, cleared before the call, tells an overflow
  // from a real value at the limit.
  if (end == text || errno == ERANGE) return 1;

  // The suffix is whatever follows the number.
  long long r;
  if (kilo) {
    unsigned long long mult = get_mult_bytes(end, record, perc);
    // A share is stored as -1 - v: 0% becomes -1 and 20% becomes -21. Being negative, it can't be
    // mixed up with a plain size, which is 0 or more.
    if (*perc) {
      // A negative share has no encoding: it would read as a plain number.
      if (v < 0) return 1;
      *value = -1 - v;
      return 0;
    }
    // Refuses a product that doesn't fit 64 signed bits, for instance "9000000000g" with a kb_base
    // of 1024, instead of storing a wrapped size.
    if (__builtin_mul_overflow(v, static_cast<long long>(mult), &r)) return 1;
  } else {
    unsigned long long mult = get_mult_time(end, is_seconds);
    if (__builtin_mul_overflow(v, static_cast<long long>(mult), &r)) return 1;
  }
  *value = r;
  return 0;
}

// Only the callbacks of zone-size options know what a percentage is of;
// anywhere else its encoding would be taken for a number near 2^64.
int refuse_percentage(const kiv_option* o, bool perc) {
  if (!perc || o->type == KIV_OPT_STR_VAL_ZONE) return 0;
  log_err("%s: '%%' suffix isn't applicable\n", o->name);
  return 1;
}

// The number-type checks; 0 when v may be stored. perc: v encodes a
// percentage, which is negative as a signed number.
int check_number_limits(const kiv_option* o, long long ll, bool perc) {
  // Zero in minval or maxval means that the entry sets no such limit. The unsigned copy serves the
  // bit test and the upper limits, the signed one the lower limits.
  unsigned long long ull = static_cast<unsigned long long>(ll);
  // ull & (ull - 1) clears the lowest set bit, which leaves 0 for a power of two: 4096 passes, but
  // 6 & 5 is 4 and fails. Zero has no bit to clear and needs its own test.
  if (o->pow2 && (!ull || (ull & (ull - 1)))) {
    log_err("%s: must be a power-of-2\n", o->name);
    return 1;
  }
  if (o->type == KIV_OPT_INT) {
    // A 32-bit target: refuse what would not fit rather than store a
    // truncated value. Negative values are compared as signed: an entry with
    // a small maximum and no minimum of its own ranges from 0 (its help says
    // so), and a negative value would reach it as a huge unsigned one.
    unsigned long long max = o->maxval ? std::min(o->maxval, 4294967295ULL) : 4294967295ULL;
    if (ll < 0) {
      if (ll < INT_MIN) {
        log_err("%s: min value out of range: %lld (%d min)\n", o->name, ll, INT_MIN);
        return 1;
      }
      // With a maxval of 1000 and no minval, -1 is refused. With the full 32-bit maximum it passes
      // and is stored as 4294967295.
      if (max <= INT_MAX && !o->minval) {
        log_err("%s: min value out of range: %lld (%d min)\n", o->name, ll, 0);
        return 1;
      }
    } else if (ull > max) {
      log_err("%s: max value out of range: %llu (%llu max)\n", o->name, ull, max);
      return 1;
    }
  } else if (ll < 0 && !perc) {
    // 64-bit targets are unsigned; a negative number would also read as a
    // percentage.
    log_err("%s: min value out of range: %lld (%d min)\n", o->name, ll,
            o->minval > 0 ? o->minval : 0);
    return 1;
  } else if (o->maxval && ull > o->maxval) {
    log_err("%s: max value out of range: %llu (%llu max)\n", o->name, ull, o->maxval);
    return 1;
  }
  // A signed comparison, so a negative minimum works: with -1, the value -1 passes and -2 doesn't.
  if (o->minval && ll < o->minval) {
    log_err("%s: min value out of range: %lld (%d min)\n", o->name, ll, o->minval);
    return 1;
  }
  // Numbers must equal the oval of a listed value, on top of the limits above.
  if (has_posval(o)) {
    for (const value_pair& vp : o->posval)
      if (vp.ival && *vp.ival && vp.oval == ull) return 0;
    log_err("kiv: value %llu not allowed:\n", ull);
    show_option_values(o);
    return 1;
  }
  return 0;
}

// piece is null when the option came without a value; an entry with possible values then lists
// them and fails. Without possible values the text goes straight to the callback.
int handle_str(const kiv_option* o, const char* value, const std::string* piece, void* data) {
  if (has_posval(o)) {
    bool found = false;
    if (piece) {
      for (const value_pair* vp : sorted_posvals(o)) {
        if (!posval_matches(vp, piece->c_str())) continue;
        found = true;
        if (o->off1) {
          // The type fixes the width of the target: 64 bits for KIV_OPT_STR_ULL, 32 for the
          // others. A table entry with the wrong type would overwrite the neighbouring field or
          // fill half of its own.
          if (o->type == KIV_OPT_STR_ULL) {
            uint64_t v = vp->oval;
            // orval adds bits to what is stored, so several pieces can build a set: with 1 in the
            // field, an oval of 4 gives 5. Without orval, 4 replaces the 1.
            if (vp->orval) {
              uint64_t old;
              memcpy(&old, target(o, data, o->off1), sizeof(old));
              v |= old;
            }
            store64(o, data, o->off1, v);
          } else {
            uint32_t v = static_cast<uint32_t>(vp->oval);
            if (vp->orval) v |= load32(o, data, o->off1);
            store32(o, data, o->off1, v);
          }
        }
        break;
      }
    }
    if (!found) {
      show_option_values(o);
      return 1;
    }
  }
  // Called after the store, so the callback finds the new value in the record. It gets the text
  // from this piece to the end, not the piece alone, and its result decides success.
  if (o->cb.str) return o->cb.str(data, value);
  return 0;
}

// The piece's last character and the entry's type choose how it is read: "z" for a zone count,
// then time, otherwise a size. first, more and curr, the piece's index, choose the targets.
int handle_number(const kiv_option* o, const std::string& piece, void* data, bool first, bool more,
                  int curr) {
  long long ll = 0;
  bool zone = false, perc = false;
  if (!piece.empty() && piece.back() == 'z') {
    if (o->type != KIV_OPT_STR_VAL_ZONE) {
      log_err("%s: 'z' suffix isn't applicable\n", o->name);
      return 1;
    }
    // Digits are tested one by one because strtoull would also take a sign or leading blanks. At
    // most 18 of them keeps the count below 10^18, well inside 64 bits.
    size_t ndigits = piece.size() - 1;
    bool decimal =
        ndigits > 0 && ndigits <= 18 &&
        std::all_of(piece.begin(), piece.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
    if (!decimal) {
      log_err("%s: unexpected zone value '%s'\n", o->name, piece.c_str());
      return 1;
    }
    // "10z" becomes 10 | KIV_ZONE_FLAG, which lets a reader of the value tell zones from bytes.
    ll = static_cast<long long>(strtoull(piece.c_str(), nullptr, 10) | KIV_ZONE_FLAG);
    zone = true;
  } else if (o->type == KIV_OPT_STR_VAL_TIME || o->is_time) {
    int ret = check_str_time(piece.c_str(), &ll, o->is_seconds);
    dprint(FD_PARSE, "  ret=%d, out=%llu\n", ret, static_cast<unsigned long long>(ll));
    if (ret) return 1;
  } else if (parse_decimal(piece.c_str(), &ll, true, data, false, &perc) ||
             refuse_percentage(o, perc)) {
    return 1;
  }

  // A zone count is not a size: the size limits do not apply to it.
  if (!zone && check_number_limits(o, ll, perc)) return 1;

  unsigned long long ull = static_cast<unsigned long long>(ll);
  // The callback replaces the stores below: with one set, off1 to off3 aren't written here. It
  // gets a 64-bit number even for KIV_OPT_INT.
  if (o->cb.val) return o->cb.val(data, &ull);

  if (o->type == KIV_OPT_INT || o->type == KIV_OPT_ULL) {
    auto store = [&](unsigned int off) {
      if (o->type == KIV_OPT_INT)
        store32(o, data, off, static_cast<uint32_t>(ull));
      else
        store64(o, data, off, ull);
    };
    // The last piece given also fills the targets after it. "4k" sets all three; "4k,8k" puts 4096
    // in off1 and 8192 in off2 and off3; "4k,8k,16k" gives each its own. A fourth piece is checked
    // but stored nowhere.
    if (first) {
      store(o->off1);
      if (!more) {
        store(o->off2);
        store(o->off3);
      }
    } else if (curr == 1) {
      store(o->off2);
      if (!more) store(o->off3);
    } else if (curr == 2) {
      store(o->off3);
    }
    return 0;
  }
  // The remaining types have two targets, both 64 bits wide: the first piece goes to off1 and the
  // last to off2, so a single piece sets both.
  if (first) store64(o, data, o->off1, ull);
  if (!more) store64(o, data, o->off2, ull);
  return 0;
}

int handle_str_store(const kiv_option* o, const char* value, void* data) {
  // An empty value can't be used to clear the field.
  if (!*value) return 1;
  char* copy = nullptr;
  // maxlen counts the terminating null: with 16, a text of 15 characters passes and one of 16 is
  // refused. Zero sets no limit.
  if (o->off1) {
    // A refused value leaves the old one in place.
    if (o->maxlen && strlen(value) > o->maxlen - 1) {
      log_err("value exceeds max length of %d\n", static_cast<int>(o->maxlen));
      return 1;
    }
    // Copying before the free leaves the field untouched when memory runs out. The old pointer
    // must be null or come from malloc, as it is freed here; the record owns the new copy until
    // the next store or options_free.
    copy = strdup(value);
    if (!copy) return 1;
    free(load_str(o, data, o->off1));
    store_str(o, data, o->off1, copy);
  }
  // With a callback of its own, the entry's possible values aren't looked at.
  if (o->cb.str) return o->cb.str(data, value);
  if (!has_posval(o)) return 0;

  for (const value_pair* vp : sorted_posvals(o)) {
    if (!posval_matches(vp, value)) continue;
    // "name:argument": the stored copy keeps the name, the argument goes to
    // the possible value's callback.
    const char* rest = strchr(value, ':');
    if (rest) {
      rest++;
      // copy is already in the record, so cutting it shortens the stored text: "name:arg" is kept
      // as "name". It equals value, so it has a ":" wherever value has one.
      if (copy) *strchr(copy, ':') = '\0';
    }
    // rest is null when the value has no ":", and the callback must be ready for that.
    return vp->cb ? vp->cb(data, rest) : 0;
  }
  // Text that matches no possible value is still accepted if it was stored above; without off1 it
  // has had no effect and is refused.
  return copy ? 0 : 1;
}

int handle_range(const kiv_option* o, const std::string& piece, void* data, bool first, bool more,
                 int curr) {
  // "-" is tried before ":", so "1k-4k" and "1k:4k" both give 1024 and 4096. A single number
  // fails, and so does a leading "-", which leaves the first end empty.
  size_t sep = piece.find('-');
  if (sep == std::string::npos) sep = piece.find(':');
  if (sep == std::string::npos) return 1;
  std::string p1 = piece.substr(0, sep), p2 = piece.substr(sep + 1);
  long long v1, v2;
  bool perc1, perc2;
  if (parse_decimal(p1.c_str(), &v1, true, data, false, &perc1) ||
      parse_decimal(p2.c_str(), &v2, true, data, false, &perc2) ||
      refuse_percentage(o, perc1 || perc2))
    return 1;
  unsigned long long lo = static_cast<unsigned long long>(v1);
  unsigned long long hi = static_cast<unsigned long long>(v2);
  // The ends may come in either order: "4k-1k" is stored as 1024 and 4096.
  if (lo > hi) std::swap(lo, hi);
  // The entry's limits hold for both ends.
  if (check_number_limits(o, static_cast<long long>(lo), false) ||
      check_number_limits(o, static_cast<long long>(hi), false))
    return 1;

  auto store = [&](unsigned int off_lo, unsigned int off_hi) {
    store64(o, data, off_lo, lo);
    store64(o, data, off_hi, hi);
  };
  // Same spreading as in handle_number, by pairs: "1k-4k,8k-16k" puts the first range in off1 and
  // off2 and the second in both remaining pairs.
  if (first) {
    store(o->off1, o->off2);
    if (!more) {
      store(o->off3, o->off4);
      store(o->off5, o->off6);
    }
  } else if (curr == 1) {
    store(o->off3, o->off4);
    if (!more) store(o->off5, o->off6);
  } else if (curr == 2) {
    store(o->off5, o->off6);
  }
  return 0;
}

int handle_bool(const kiv_option* o, const std::string* piece, void* data, bool first, bool more) {
  int il;
  if (!piece) {
    il = 1;  // KIV_OPT_STR_SET without a value
  } else {
    if (piece->empty()) return 1;
    int base =
        piece->find("0x") != std::string::npos || piece->find("0X") != std::string::npos ? 16 : 10;
    char* end;
    errno = 0;
    unsigned long long v = strtoull(piece->c_str(), &end, base);
    // strtoull wraps a negative number, so "-1" arrives as 2^64 - 1. The test lets through 0 to
    // UINT_MAX and the wrapped forms of -1 down to INT_MIN, and refuses what lies between, which
    // would lose bits in an int.
    if (end == piece->c_str() || errno == ERANGE || (v > UINT_MAX && v < ~0ULL - INT_MAX)) return 1;
    il = static_cast<int>(v);
  }
  // Seen as unsigned, -1 is 4294967295, so the maximum of 1 that option_init gives KIV_OPT_BOOL
  // refuses negative values too.
  if (o->maxval && static_cast<unsigned int>(il) > o->maxval) {
    log_err("max value out of range: %d (%llu max)\n", il, o->maxval);
    return 1;
  }
  if (o->minval && il < o->minval) {
    log_err("min value out of range: %d (%d min)\n", il, o->minval);
    return 1;
  }
  // The limits were checked on the number as typed; only then is it turned round, any nonzero
  // value to 0 and 0 to 1. This includes the 1 that stands for a missing value.
  if (o->neg) il = !il;
  if (o->cb.i) return o->cb.i(data, &il);
  if (first) store32(o, data, o->off1, static_cast<uint32_t>(il));
  if (!more) store32(o, data, o->off2, static_cast<uint32_t>(il));
  return 0;
}

int handle_float_list(const kiv_option* o, const std::string& piece, void* data, bool first,
                      int curr) {
  // The first piece clears all maxlen slots and the digit count, so a shorter list leaves nothing
  // behind from a longer earlier one, such as the default.
  if (first) {
    for (unsigned int i = 0; i < o->maxlen; i++) {
      double zero = 0.0;
      memcpy(target(o, data, o->off1) + i * sizeof(double), &zero, sizeof(zero));
    }
    store32(o, data, o->off2, 0);
  }
  // curr is the index written below; this test keeps that write within the maxlen doubles of the
  // field.
  if (curr >= static_cast<int>(o->maxlen)) {
    log_err("the list exceeding max length %d\n", static_cast<int>(o->maxlen));
    return 1;
  }
  double d;
  if (str_to_float(piece.c_str(), &d)) {
    log_err("not a floating point value: %s\n", piece.c_str());
    return 1;
  }
  // One nonzero limit switches both on. An entry with just maxfp also refuses values below 0, and
  // one with just minfp needs a large maxfp as well, such as DBL_MAX.
  if (o->minfp || o->maxfp) {
    if (d > o->maxfp) {
      log_err("value out of range: %f (range max: %f)\n", d, o->maxfp);
      return 1;
    }
    if (d < o->minfp) {
      log_err("value out of range: %f (range min: %f)\n", d, o->minfp);
      return 1;
    }
  }
  memcpy(target(o, data, o->off1) + static_cast<size_t>(curr) * sizeof(double), &d, sizeof(d));
  // off2 keeps the largest number of decimals among the pieces: "5.9:7.85" leaves 2 there.
  if (o->off2) {
    size_t dot = piece.find('.');
    unsigned int prec = 0;
    if (dot != std::string::npos)
      while (dot + 1 + prec < piece.size() &&
             isdigit(static_cast<unsigned char>(piece[dot + 1 + prec])))
        prec++;
    if (prec > load32(o, data, o->off2)) store32(o, data, o->off2, prec);
  }
  dprint(FD_PARSE, "  out=%f\n", d);
  return 0;
}

// Matches as find_option does, but gives no preference to a profile and logs nothing about
// unsupported entries.
const kiv_option* find_quiet(const kiv_option* table, const char* name) {
  for (const kiv_option* o = table; o->name; o++)
    if (!strcmp(o->name, name) || (o->alias && !strcmp(o->alias, name))) return o;
  return nullptr;
}

void print_one(const kiv_option* o, int level) {
  std::string name(2 * static_cast<size_t>(level), ' ');
  name += o->name;
  log_info("%-24s: %s\n", name.c_str(), nz(o->help));
}

// An option, then its children (entries after it naming it as parent), then
// the children of the last child printed, and so on.
void print_option_tree(const kiv_option* o) {
  print_one(o, 0);
  const kiv_option* parent = o;
  for (int level = 1;; level++) {
    const kiv_option* last = nullptr;
    // Children are looked for after their parent, so a table must list them in that order. Each
    // round starts further along, which ends the outer loop even if two entries name each other as
    // parent.
    for (const kiv_option* c = parent + 1; c->name; c++) {
      if (c->parent && !strcmp(c->parent, parent->name)) {
        print_one(c, level);
        last = c;
      }
    }
    if (!last) break;
    parent = last;
  }
}

// Without a profile the job's own options are listed; with one, just the options that belong to
// it.
bool listed_for_profile(const kiv_option* o) {
  if (exec_profile.empty()) return o->prof_name == nullptr;
  return o->prof_name && exec_profile == o->prof_name;
}

}  // namespace

const char* opt_type_help_text(int type) {
  return type >= 0 && type < kNrOptTypes ? opt_type_help[type] : opt_type_help[0];
}

// Takes a category mask, whereas opt_group_cat_from_mask takes a group mask. Both remove the bits
// of the group they return from the caller's mask.
const opt_group* opt_group_from_mask(uint64_t* mask) {
  return group_from_mask(kiv_opt_categories, mask, KIV_OPT_C_INVALID);
}

const opt_group* opt_group_cat_from_mask(uint64_t* mask) {
  return group_from_mask(kiv_opt_groups, mask, KIV_OPT_G_INVALID);
}

// The base is read anew for each size, so a changed kb_base affects the sizes parsed after it and
// not those already stored.
unsigned int kiv_get_kb_base(const void* record) {
  if (!record) return 1024;
  // The record may be of another kind, such as an engine's. Its magic is compared before kb_base
  // is trusted, and without a match the base is 1024. It must at least be large enough for the
  // magic to be read.
  uint32_t magic;
  memcpy(&magic, static_cast<const char*>(record) + offsetof(thread_options, magic), sizeof(magic));
  if (magic != KIV_THREAD_OPTIONS_MAGIC) return 1024;
  unsigned int kb_base;
  memcpy(&kb_base, static_cast<const char*>(record) + offsetof(thread_options, kb_base),
         sizeof(kb_base));
  return kb_base ? kb_base : 1024;
}

// The percentage flag is dropped: with kilo set, "20%" succeeds and yields -21, which the caller
// has to recognise by itself.
int str_to_decimal(const char* text, long long* value, bool kilo, const void* record,
                   bool is_seconds) {
  bool perc;
  return parse_decimal(text, value, kilo, record, is_seconds, &perc);
}

int check_str_bytes(const char* text, long long* value, const void* record) {
  return str_to_decimal(text, value, true, record, false);
}

int check_str_time(const char* text, long long* value, bool is_seconds) {
  return str_to_decimal(text, value, false, nullptr, is_seconds);
}

int str_to_float(const char* text, double* value) {
  if (!text) return 1;
  char* end;
  double d = strtod(text, &end);
  // Fails only when no number could be read at all; text after it is ignored, and *value is left
  // alone on failure.
  if (end == text) return 1;
  *value = d;
  return 0;
}

// Moves the caller's pointer and leaves the text as it is. Whoever must free the buffer needs to
// keep its original address.
void strip_blank_front(char** text) {
  char* p = *text;
  if (!p) return;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  *text = p;
}

// Shortens the text in place. The cut comes first so that blanks before a comment go as well:
// "bs=4k  # note" ends as "bs=4k". Quotes aren't considered: a "#" or ";" inside a value cuts it
// too.
void strip_blank_end(char* text) {
  if (!text) return;
  char* s = strchr(text, ';');
  if (s) *s = '\0';
  s = strchr(text, '#');
  if (s) *s = '\0';
  size_t len = strlen(text);
  while (len && (isspace(static_cast<unsigned char>(text[len - 1])) ||
                 iscntrl(static_cast<unsigned char>(text[len - 1]))))
    len--;
  text[len] = '\0';
}

// Counts the insertions, deletions and replacements that turn s1 into s2, so "sise" and "size" are
// 1 apart. Two rows are enough: prev[j] is the distance from the characters of s1 handled so far
// to the first j of s2.
int string_distance(const char* s1, const char* s2) {
  size_t n = strlen(s2);
  std::vector<int> prev(n + 1), cur(n + 1);
  for (size_t j = 0; j <= n; j++) prev[j] = static_cast<int>(j);
  for (size_t i = 1; s1[i - 1]; i++) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= n; j++) {
      int subst = prev[j - 1] + (s1[i - 1] != s2[j - 1]);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
    }
    // The finished row is in prev after the swap, which also makes the result right for an empty
    // s1: the length of s2.
    std::swap(prev, cur);
  }
  return prev[n];
}

// Allows half the option's length, rounded up: 2 for four characters, 3 for five.
bool string_distance_ok(const char* opt, int distance) {
  return distance <= (static_cast<int>(strlen(opt)) + 1) / 2;
}

int __handle_option(const kiv_option* o, const char* value, void* record, bool first, bool more,
                    int curr) {
  dprint(FD_PARSE, "__handle_option=%s, type=%s, ptr=%s\n", o->name, opt_type_name(o->type),
         value ? value : "(null)");
  // These two types alone have a meaning without a value: their handlers get a null piece. The
  // others would read through the null pointer.
  if (!value && o->type != KIV_OPT_STR && o->type != KIV_OPT_STR_SET) {
    log_err("Option %s requires an argument\n", o->name);
    return 1;
  }

  // The piece this call stores; the value from it on goes to some callbacks.
  std::string piece;
  if (value) {
    // The cut follows the rule handle_option uses to step forward, so both agree on where the
    // piece ends. more was already passed in, hence the unused result.
    bool dummy;
    piece = never_cut(o->type) ? std::string(value)
                               : std::string(value, piece_len(o->type, value, &dummy));
  }

  int ret;
  switch (o->type) {
    case KIV_OPT_STR:
    case KIV_OPT_STR_ULL:
    case KIV_OPT_STR_MULTI:
      ret = handle_str(o, value, value ? &piece : nullptr, record);
      break;
    case KIV_OPT_STR_VAL:
    case KIV_OPT_STR_VAL_TIME:
    case KIV_OPT_INT:
    case KIV_OPT_ULL:
    case KIV_OPT_STR_VAL_ZONE:
      ret = handle_number(o, piece, record, first, more, curr);
      break;
    case KIV_OPT_STR_STORE:
      ret = handle_str_store(o, value, record);
      break;
    case KIV_OPT_RANGE:
      ret = handle_range(o, piece, record, first, more, curr);
      break;
    case KIV_OPT_BOOL:
    case KIV_OPT_STR_SET:
      ret = handle_bool(o, value ? &piece : nullptr, record, first, more);
      break;
    case KIV_OPT_FLOAT_LIST:
      ret = handle_float_list(o, piece, record, first, curr);
      break;
    default:
      log_err("Bad option type %u\n", static_cast<unsigned int>(o->type));
      return 1;
  }

  // verify runs after each stored piece, so it must cope with a record whose later pieces haven't
  // arrived. When it refuses, the new value stays in the record and only the result reports the
  // failure.
  if (!ret && o->verify && o->verify(o, record)) {
    log_err("Correct format for offending option\n");
    log_err("%20s: %s\n", o->name, nz(o->help));
    show_option_help(o, true);
    return 1;
  }
  return ret;
}

int handle_option(const kiv_option* o, const char* value, void* record) {
  if (o->type == KIV_OPT_DEPRECATED) {
    log_info("Option %s is deprecated\n", o->name);
    return 1;
  }
  // The soft form is reported and then ignored with success, so old job files go on working, while
  // KIV_OPT_DEPRECATED above fails.
  if (o->type == KIV_OPT_SOFT_DEPRECATED) {
    log_info("Option %s is deprecated\n", o->name);
    return 0;
  }
  // An uncut value is the first and the last piece at once, so a KIV_OPT_STR_SET without a value
  // sets both of its targets.
  if (!value || never_cut(o->type)) return __handle_option(o, value, record, true, false, 0);

  std::string copy(value);
  // Without this, "8k," would announce another piece: 8192 would go to off1 alone and the other
  // targets would keep their old values.
  if (!copy.empty() && copy.back() == ',') copy.pop_back();

  size_t pos = 0;
  bool stored = false;
  for (int curr = 0;; curr++) {
    const char* rest = copy.c_str() + pos;
    bool more;
    size_t len = piece_len(o->type, rest, &more);
    // An empty piece among several keeps that position's value (",8k").
    bool skip = !len && (more || curr > 0) && o->type != KIV_OPT_FLOAT_LIST;
    if (!skip) {
      int ret = __handle_option(o, rest, record, curr == 0, more, curr);
      // Pieces stored before the failing one aren't taken back.
      if (ret) return ret;
      stored = true;
    }
    if (!more) break;
    // Steps over the separator. After a separator at the very end, rest is the empty string, still
    // inside copy.
    pos += len + 1;
  }
  // A value of nothing but separators, such as ",,", has stored nothing and counts as an error.
  return stored ? 0 : 1;
}

kiv_option* find_option(kiv_option* table, const char* name) {
  auto matches = [name](const kiv_option* o) {
    return !strcmp(o->name, name) || (o->alias && !strcmp(o->alias, name));
  };
  // The selected profile's options come first: its "size" is not the job
  // option of that name.
  if (!exec_profile.empty())
    for (kiv_option* o = table; o->name; o++)
      if (o->prof_name && exec_profile == o->prof_name && matches(o)) return o;
  for (kiv_option* o = table; o->name; o++) {
    if (!matches(o)) continue;
    // The search goes on after the message, so a later entry with the same name can still be
    // found.
    if (o->type == KIV_OPT_UNSUPPORTED) {
      log_err("Option <%s>: %s\n", o->name, nz(o->help));
      continue;
    }
    return o;
  }
  return nullptr;
}

// Both an unknown name and a bad value return 1. *found tells them apart: it stays null for the
// unknown name, which isn't logged here, so the caller can react to it.
int parse_option(const char* text, const char* input, kiv_option* table, kiv_option** found,
                 void* record, kiv_opt_list* dump_list) {
  *found = nullptr;
  if (!text) {
    log_err("kiv: failed parsing %s\n", nz(input));
    return 1;
  }
  std::string name(text);
  std::string value;
  // The first "=" splits the text, so a value may contain more of them: "name=a=b" gives "a=b".
  // "opt" passes null on and "opt=" an empty string, which the handlers treat differently.
  size_t eq = name.find('=');
  bool has_value = eq != std::string::npos;
  if (has_value) {
    value = name.substr(eq + 1);
    name.erase(eq);
    while (!name.empty() && isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    // "bs = 4k" in a job file means "bs=4k".
    size_t start = 0;
    while (start < value.size() && isspace(static_cast<unsigned char>(value[start]))) start++;
    value.erase(0, start);
  }

  kiv_option* o = find_option(table, name.c_str());
  if (!o) return 1;
  *found = o;
  if (handle_option(o, has_value ? value.c_str() : nullptr, record)) {
    log_err("kiv: failed parsing %s\n", input ? input : text);
    return 1;
  }
  // Options that failed don't get here, so the list holds the accepted ones, in the order given.
  if (dump_list) dump_list->push_back(print_option{o->name, value, has_value});
  return 0;
}

// For a name and value that are already apart. Unlike parse_option it logs an unknown name itself;
// found may be null.
int parse_cmd_option(const char* name, const char* value, kiv_option* table, void* record,
                     kiv_opt_list* dump_list, kiv_option** found) {
  if (found) *found = nullptr;
  kiv_option* o = find_option(table, name);
  if (!o) {
    log_err("Bad option <%s>\n", name);
    return 1;
  }
  if (found) *found = o;
  if (handle_option(o, value, record)) {
    log_err("kiv: failed parsing %s=%s\n", name, nz(value));
    return 1;
  }
  if (dump_list) dump_list->push_back(print_option{o->name, nz(value), value != nullptr});
  return 0;
}

void option_init(kiv_option* o) {
  if (is_deprecated_or_unsupported(o->type)) return;
  if (!o->lname) log_err("Option %s: missing long option name\n", o->name);
  if (o->type == KIV_OPT_BOOL) {
    o->minval = 0;
    o->maxval = 1;
  }
  // The handlers treat a missing maximum the same way; writing it out lets show_option_help print
  // a range.
  if (o->type == KIV_OPT_INT && !o->maxval) o->maxval = UINT_MAX;
  if (o->type == KIV_OPT_ULL && !o->maxval) o->maxval = ULLONG_MAX;
  if (o->type == KIV_OPT_STR_SET && o->def && !o->no_warn_def)
    log_err("Option %s: string set option with default will always be true\n", o->name);
  if (!has_callback(o) && !o->off1) log_err("Option %s: neither cb nor offset given\n", o->name);
  if (!o->category) {
    log_err("Option %s: no category defined. Setting to misc\n", o->name);
    o->category = KIV_OPT_C_GENERAL;
    o->group = KIV_OPT_G_INVALID;
  }
}

void options_init(kiv_option* table) {
  dprint(FD_PARSE, "init options\n");
  for (kiv_option* o = table; o->name; o++) option_init(o);
  // find_quiet returns a const pointer into this same writable table, hence the cast. An inverse
  // name that isn't in the table leaves inv_opt null.
  for (kiv_option* o = table; o->name; o++)
    if (o->inverse) o->inv_opt = const_cast<kiv_option*>(find_quiet(table, o->inverse));
}

// Must run before the user's options are parsed, or it would overwrite them. Defaults are applied
// in table order, callbacks included, so an entry that others depend on, such as one setting
// kb_base for sizes, has to come before them.
void fill_default_options(void* record, kiv_option* table) {
  dprint(FD_PARSE, "filling default options\n");
  for (kiv_option* o = table; o->name; o++)
    if (o->def && o->type != KIV_OPT_INVALID && !is_deprecated_or_unsupported(o->type))
      handle_option(o, o->def, record);
}

// Meant for a record that was copied byte by byte and still shares its strings with the source.
// The old pointers aren't freed, as they belong to the source. Strings under prof_opts lie outside
// the record and are skipped.
void options_mem_dupe(const kiv_option* table, void* record) {
  for (const kiv_option* o = table; o->name; o++) {
    if (o->type != KIV_OPT_STR_STORE || !o->off1 || o->prof_opts) continue;
    char* s = load_str(o, record, o->off1);
    if (s) store_str(o, record, o->off1, strdup(s));
  }
}

void options_free(const kiv_option* table, void* record) {
  for (const kiv_option* o = table; o->name; o++) {
    if (o->type != KIV_OPT_STR_STORE || !o->off1 || o->no_free || o->prof_opts) continue;
    free(load_str(o, record, o->off1));
    // With null in the field, a second call or a later handle_str_store frees nothing twice.
    store_str(o, record, o->off1, nullptr);
  }
}

void show_option_help(const kiv_option* o, bool is_err) {
  // One pointer selects the output for the lines below; the possible values at the end go through
  // log_info in either case.
  size_t (*out)(const char*, ...) = is_err ? log_err : log_info;
  if (o->alias) out("%20s: %s\n", "alias", o->alias);
  int t = o->type;
  out("%20s: %s\n", "type", t >= 0 && t < kNrOptTypes ? opt_type_help[t] : opt_type_help[0]);
  out("%20s: %s\n", "default", o->def ? o->def : "no default");
  if (o->prof_name) out("%20s: only for profile '%s'\n", "valid", o->prof_name);

  if (o->type == KIV_OPT_FLOAT_LIST && (o->minfp || o->maxfp)) {
    out("%20s: ", "range");
    bool min_shown = false;
    // DBL_MIN and DBL_MAX stand for "no limit" and aren't printed.
    if (o->minfp != DBL_MIN) {
      out("min=%f", o->minfp);
      min_shown = true;
    }
    if (o->maxfp != DBL_MAX) out("%smax=%f", min_shown ? ", " : "", o->maxfp);
    out("\n");
  } else if (!has_posval(o) && (o->minval || o->maxval)) {
    out("%20s: min=%d", "range", o->minval);
    if (o->maxval) out(", max=%llu", o->maxval);
    out("\n");
  }
  show_option_values(o);
}

int show_cmd_help(const kiv_option* table, const char* name) {
  bool show_all = !name || !strcmp(name, "all");
  bool found = false;
  const kiv_option* closest = nullptr;
  int best = INT_MAX;

  for (const kiv_option* o = table; o->name; o++) {
    if (o->type == KIV_OPT_DEPRECATED || o->type == KIV_OPT_SOFT_DEPRECATED) continue;
    if (!listed_for_profile(o)) continue;
    if (show_all) {
      found = true;
      // Entries with a parent are printed by the tree of that parent, so a tree starts only at
      // those without one.
      if (!o->parent) print_option_tree(o);
      continue;
    }
    if (!strcmp(name, o->name) || (o->alias && !strcmp(name, o->alias))) {
      found = true;
      log_info("%20s: %s\n", o->name, nz(o->help));
      show_option_help(o, false);
    } else {
      int d = string_distance(name, o->name);
      // The strict comparison keeps the earlier entry when two are equally close. Aliases don't
      // take part in the distance.
      if (d < best) {
        best = d;
        closest = o;
      }
    }
  }
  if (found) return 0;

  // Listing all finds nothing when a profile without options is selected.
  log_err("No such command: %s", name ? name : "all");
  // At most two edits count as a likely typing error. The result is 1 even when help for the
  // closest option is shown.
  if (closest && best <= 2) {
    log_err(" - showing closest match\n");
    log_info("%20s: %s\n", closest->name, nz(closest->help));
    show_option_help(closest, false);
  } else {
    log_err("\n");
  }
  return 1;
}
