// The generic option parser. A table of kiv_option entries says, for each
// option, where its value goes in a settings record (byte offsets), how the
// value is written (the option type), its limits, default and possible values,
// and an optional callback that replaces the plain store. The same parser
// serves the job option table (record: thread_options), every engine's option
// table (record: the engine's option block) and the options that workload
// profiles add; it does not care whether a text came from a job file or from
// the command line.
//
// Thread safety: tables are completed and changed (options_init, add_option,
// possible-value edits) and records are parsed into on the main thread only,
// while the command line and job files are read, before any worker exists.
//
// Dry run: with "--showcmd" or "--parse-only" option callbacks only parse.
// Callbacks ask parse_dryrun() (front/globals.h) and skip their side effects
// (files, CPU masks, process-wide settings) when it returns true.
//
// Offsets: 0 means "no such target", so a record never has an option target
// at offset 0 (thread_options starts with its magic, engine option blocks with
// the pointer back to their job).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum kiv_opt_type {
  KIV_OPT_INVALID = 0,
  KIV_OPT_STR = 1,
  KIV_OPT_STR_ULL = 2,
  KIV_OPT_STR_MULTI = 3,
  KIV_OPT_STR_VAL = 4,
  KIV_OPT_STR_VAL_TIME = 5,
  KIV_OPT_STR_STORE = 6,
  KIV_OPT_RANGE = 7,
  KIV_OPT_INT = 8,
  KIV_OPT_ULL = 9,
  KIV_OPT_BOOL = 10,
  KIV_OPT_FLOAT_LIST = 11,
  KIV_OPT_STR_SET = 12,
  KIV_OPT_STR_VAL_ZONE = 13,
  KIV_OPT_DEPRECATED = 14,
  KIV_OPT_SOFT_DEPRECATED = 15,
  KIV_OPT_UNSUPPORTED = 16,
};

// Option categories (kiv_option::category).
enum : uint64_t {
  KIV_OPT_C_GENERAL = 1ULL << 0,
  KIV_OPT_C_IO = 1ULL << 1,
  KIV_OPT_C_FILE = 1ULL << 2,
  KIV_OPT_C_STAT = 1ULL << 3,
  KIV_OPT_C_LOG = 1ULL << 4,
  KIV_OPT_C_PROFILE = 1ULL << 5,
  KIV_OPT_C_ENGINE = 1ULL << 6,
  KIV_OPT_C_INVALID = 1ULL << 7,
};

// Option groups (kiv_option::group).
enum : uint64_t {
  KIV_OPT_G_RATE = 1ULL << 0,
  KIV_OPT_G_ZONE = 1ULL << 1,
  KIV_OPT_G_RWMIX = 1ULL << 2,
  KIV_OPT_G_VERIFY = 1ULL << 3,
  KIV_OPT_G_TRIM = 1ULL << 4,
  KIV_OPT_G_IOLOG = 1ULL << 5,
  KIV_OPT_G_IO_DEPTH = 1ULL << 6,
  KIV_OPT_G_IO_FLOW = 1ULL << 7,
  KIV_OPT_G_DESC = 1ULL << 8,
  KIV_OPT_G_FILENAME = 1ULL << 9,
  KIV_OPT_G_IO_BASIC = 1ULL << 10,
  KIV_OPT_G_CGROUP = 1ULL << 11,
  KIV_OPT_G_RUNTIME = 1ULL << 12,
  KIV_OPT_G_PROCESS = 1ULL << 13,
  KIV_OPT_G_CRED = 1ULL << 14,
  KIV_OPT_G_CLOCK = 1ULL << 15,
  KIV_OPT_G_IO_TYPE = 1ULL << 16,
  KIV_OPT_G_THINKTIME = 1ULL << 17,
  KIV_OPT_G_RANDOM = 1ULL << 18,
  KIV_OPT_G_IO_BUF = 1ULL << 19,
  KIV_OPT_G_TIOBENCH = 1ULL << 20,
  KIV_OPT_G_ERR = 1ULL << 21,
  KIV_OPT_G_E4DEFRAG = 1ULL << 22,
  KIV_OPT_G_NETIO = 1ULL << 23,
  KIV_OPT_G_RDMA = 1ULL << 24,
  KIV_OPT_G_LIBRPMA = 1ULL << 25,
  KIV_OPT_G_LIBAIO = 1ULL << 26,
  KIV_OPT_G_ACT = 1ULL << 27,
  KIV_OPT_G_LATPROF = 1ULL << 28,
  KIV_OPT_G_RBD = 1ULL << 29,
  KIV_OPT_G_GFAPI = 1ULL << 31,
  KIV_OPT_G_MTD = 1ULL << 32,
  KIV_OPT_G_HDFS = 1ULL << 33,
  KIV_OPT_G_NBD = 1ULL << 37,
  KIV_OPT_G_INVALID = 1ULL << 40,
  KIV_OPT_G_LIBCUFILE = 1ULL << 41,
  KIV_OPT_G_DFS = 1ULL << 42,
  KIV_OPT_G_NFS = 1ULL << 43,
};

struct opt_group {
  const char* name;
  uint64_t mask;
};

// Return the first category (opt_group_from_mask) or group
// (opt_group_cat_from_mask) whose bit is in *mask and clear that bit; null
// once nothing but the invalid bit is left. For option browsers.
const opt_group* opt_group_from_mask(uint64_t* mask);
const opt_group* opt_group_cat_from_mask(uint64_t* mask);

// What a value of the option type looks like, as "--cmdhelp" says it.
const char* opt_type_help_text(int type);

#define PARSE_MAX_VP 32

// Callbacks get the record being parsed into (thread_options for the job
// table, the engine option block for an engine table). Which member is used
// depends on the option type: str for KIV_OPT_STR, _STR_ULL, _STR_MULTI and
// _STR_STORE; val for the number types (_STR_VAL, _STR_VAL_TIME, _INT, _ULL,
// _STR_VAL_ZONE); i for _BOOL and _STR_SET. Results are 0 or non-zero.
using kiv_opt_str_fn = int (*)(void* data, const char* str);
using kiv_opt_val_fn = int (*)(void* data, unsigned long long* val);
using kiv_opt_int_fn = int (*)(void* data, int* val);

struct kiv_opt_cb {
  kiv_opt_str_fn str = nullptr;
  kiv_opt_val_fn val = nullptr;
  kiv_opt_int_fn i = nullptr;
};

struct value_pair {
  const char* ival = nullptr;   // the accepted text; null or "" is an empty slot
  unsigned long long oval = 0;  // the value stored
  const char* help = nullptr;
  bool orval = false;           // OR oval into the target instead of replacing it
  kiv_opt_str_fn cb = nullptr;  // KIV_OPT_STR_STORE: gets the text after ":"
};

struct kiv_option;
using kiv_opt_verify_fn = int (*)(const kiv_option* o, void* data);

struct kiv_option {
  const char* name = nullptr;  // null ends a table
  const char* lname = nullptr;
  const char* alias = nullptr;
  kiv_opt_type type = KIV_OPT_INVALID;
  // Byte offsets of the targets (0: none). Per-direction options: read, write,
  // trim in off1..off3. Ranges: read low/high off1/off2, write off3/off4, trim
  // off5/off6. Float lists: the array (doubles) in off1, the precision counter
  // (unsigned int) in off2.
  unsigned int off1 = 0, off2 = 0, off3 = 0, off4 = 0, off5 = 0, off6 = 0;
  unsigned long long maxval = 0;
  int minval = 0;
  double maxfp = 0, minfp = 0;
  unsigned int interval = 0;
  unsigned int maxlen = 0;  // string length limit incl. the terminator; float list length
  bool neg = false;         // store the inverse of a boolean
  int prio = 0;             // parse priority, higher first
  kiv_opt_cb cb{};
  const char* help = nullptr;
  const char* def = nullptr;  // default as text, parsed like user input
  value_pair posval[PARSE_MAX_VP]{};
  const char* parent = nullptr;
  bool hide = false;
  bool hide_on_set = false;
  const char* inverse = nullptr;
  kiv_option* inv_opt = nullptr;  // set by options_init from `inverse`
  kiv_opt_verify_fn verify = nullptr;
  const char* prof_name = nullptr;  // the option exists only for this workload profile
  void* prof_opts = nullptr;        // when set, targets are offsets into this record
  uint64_t category = 0;
  uint64_t group = 0;
  bool is_seconds = false;  // a bare time number means seconds
  bool is_time = false;     // a number type whose value is a time
  bool no_warn_def = false;
  bool pow2 = false;
  bool no_free = false;
};

// One option as the user gave it (for "--showcmd" and the JSON job options).
struct print_option {
  std::string name;
  std::string value;
  bool has_value;
};
using kiv_opt_list = std::vector<print_option>;

// Sizes written as a percentage P are stored as ~P (2^64 - 1 - P); zone
// counts N (a "z" suffix) as N with the top bit set. N stays below 2^62, so
// the two encodings never meet.
#define KIV_ZONE_FLAG (1ULL << 63)
static inline bool parse_is_percent(unsigned long long v) { return ~v <= 100ULL; }
static inline unsigned int parse_percent(unsigned long long v) {
  return static_cast<unsigned int>(~v);
}
static inline bool parse_is_zone(unsigned long long v) { return (v >> 62) == 2; }
static inline unsigned long long parse_zone(unsigned long long v) { return v & ~KIV_ZONE_FLAG; }

// Table set-up: checks every entry (messages for a missing long name, a
// string-set option with a default, an entry without callback or target, a
// missing category) and completes limits; links `inverse` names.
void options_init(kiv_option* table);
void option_init(kiv_option* o);

// Parses every entry's default text into record. Defaults do not mark options
// as set, and a default that fails is not reported.
void fill_default_options(void* record, kiv_option* table);

// One option text from a job file: "name=value" or "name". *found receives the
// entry (or null when no entry has that name or alias, which is not reported:
// the caller decides). On success, name and value are appended to dump_list
// when it is given. input is the text as the user wrote it, for messages.
int parse_option(const char* text, const char* input, kiv_option* table, kiv_option** found,
                 void* record, kiv_opt_list* dump_list);
// The same for a command-line option given as name and value (value may be
// null). Reports an unknown name.
int parse_cmd_option(const char* name, const char* value, kiv_option* table, void* record,
                     kiv_opt_list* dump_list, kiv_option** found = nullptr);

// Stores a value, cut into pieces (per-direction values, lists). Any piece
// that fails fails the option; an empty piece among several leaves its target
// as it was (",8k" keeps the read value).
int handle_option(const kiv_option* o, const char* value, void* record);
// Stores one piece: value is the text from this piece on, curr its position,
// first whether it is the first piece, more whether a separator follows.
int __handle_option(const kiv_option* o, const char* value, void* record, bool first, bool more,
                    int curr);

// Lookup by name or alias; entries of KIV_OPT_UNSUPPORTED are reported
// ("Option <%s>: %s\n") and skipped.
kiv_option* find_option(kiv_option* table, const char* name);

// Stored strings belong to the record: after a record was copied from another,
// options_mem_dupe gives it its own copies; options_free frees them (except
// entries marked no_free). Entries with prof_opts are left alone: their strings
// belong to the profile's record, not to this one.
void options_mem_dupe(const kiv_option* table, void* record);
void options_free(const kiv_option* table, void* record);

// Help output ("--cmdhelp"). show_cmd_help lists all options when name is null
// or "all"; 0 when something was shown, 1 when the name is unknown (the
// closest option within two edits is then shown).
void show_option_help(const kiv_option* o, bool is_err);
int show_cmd_help(const kiv_option* table, const char* name);

// Number syntax. All return 0, or 1 when the text is not a number.
// Sizes (kilo): decimal or hexadecimal ("0x"), suffixes k m g t p (powers of
// the record's kb_base), kib .. pib (powers of the other base), "%" (stored as
// ~P). Times (!kilo): suffixes us ms s m h d, bare numbers are seconds when
// is_seconds, else microseconds; the result is in microseconds.
int str_to_decimal(const char* text, long long* value, bool kilo, const void* record,
                   bool is_seconds);
int check_str_bytes(const char* text, long long* value, const void* record);
int check_str_time(const char* text, long long* value, bool is_seconds);
int str_to_float(const char* text, double* value);

// Job file line trimming: skip leading white space; cut at the first ";" and
// "#", then drop trailing white space and control characters.
void strip_blank_front(char** text);
void strip_blank_end(char* text);

// Levenshtein edit distance, and whether it is small enough to suggest opt.
int string_distance(const char* s1, const char* s2);
bool string_distance_ok(const char* opt, int distance);

// 1000 or 1024: the record's kb_base when it is a thread_options record
// (checked by its magic), else 1024.
unsigned int kiv_get_kb_base(const void* record);
