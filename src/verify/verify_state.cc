// Verify state files: the positions of a job's last completed writes, saved
// when it ends (or on a trigger) so that a later "verify_state_load" run
// checks only blocks that were really written.
//
// Layout, little-endian: a 24-byte header (version 3, record size, CRC-32C of
// the record in 64 bits), then the record: no_comps (8), depth (4), nofiles
// (4), numberio (8), index (8), rand (56: use64, then six state words), name
// (64), and depth x nofiles completion entries (fileno 8, offset 8).

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/globals.h"
#include "base/log.h"
#include "crc/crc32c.h"
#include "files/file.h"
#include "io/io_u.h"
#include "job/job_state.h"
#include "job/output_ops.h"
#include "job/td_error.h"
#include "job/thread_data.h"
#include "os/kiv_sem.h"
#include "stats/stat.h"
#include "verify/verify.h"

namespace {

// Field offsets of the record.
enum : size_t {
  kOffNoComps = 0,
  kOffDepth = 8,
  kOffNofiles = 12,
  kOffNumberio = 16,
  kOffIndex = 24,
  kOffRand = 32,
  kOffName = 88,
  kOffComps = THREAD_IO_LIST_FIXED,
  kCompSize = 16,
  kNameLen = 64,
  kMaxName = 259,
};
static_assert(kOffName + kNameLen == THREAD_IO_LIST_FIXED);
static_assert(kOffRand + 8 + 6 * 8 == kOffName);
static_assert(sizeof(file_comp) == kCompSize);

// Guards the selection of jobs for a save against workers freeing their files.
pthread_mutex_t vstate_lock = PTHREAD_MUTEX_INITIALIZER;

void put_le(uint8_t* p, uint64_t v, unsigned int bytes) {
  for (unsigned int i = 0; i < bytes; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le(const uint8_t* p, unsigned int bytes) {
  uint64_t v = 0;
  for (unsigned int i = 0; i < bytes; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

void encode_hdr(uint8_t* out, uint64_t size, const void* record) {
  put_le(out, VSTATE_HDR_VERSION, 8);
  put_le(out + 8, size, 8);
  put_le(out + 16, kiv_crc32c(record, size), 8);
}

// Whether a job's files and completion rings may be read now: it has run its
// set-up and has not started freeing them.
bool job_state_readable(const thread_data* td) {
  if (td->verify_state_closed) return false;
  int state = td->runstate;
  return state >= TD_RAMP && state <= TD_FINISHING && state != TD_SETTING_UP &&
         state != TD_PRE_READING;
}

void fill_record(thread_data* td, thread_io_list* s) {
  const unsigned int depth = td->o.iodepth;
  s->depth = depth;
  s->nofiles = td->files_index;
  s->numberio = td->io_issues[DDIR_WRITE];
  s->index = static_cast<uint64_t>(td->thread_number - 1);
  s->comps.clear();
  const uint64_t written = td->io_blocks[DDIR_WRITE];
  const uint64_t take = written < depth ? written : depth;
  for (unsigned int i = 0; i < td->files_index; i++) {
    const kiv_file* f = td->files[i];
    if (!f || !f->last_write_comp) continue;
    // The ring's most recent entry is the one before last_write_idx.
    unsigned int idx = f->last_write_idx;
    for (uint64_t k = 0; k < take; k++) {
      idx = idx ? idx - 1 : depth - 1;
      s->comps.push_back({static_cast<uint64_t>(f->fileno), f->last_write_comp[idx]});
    }
  }
  s->no_comps = s->comps.size();
  const frand_state* r = &td->random_state;
  s->rand_use64 = r->use64;
  memset(s->rand_state, 0, sizeof(s->rand_state));
  if (r->use64) {
    s->rand_state[0] = r->state64.s1;
    s->rand_state[1] = r->state64.s2;
    s->rand_state[2] = r->state64.s3;
    s->rand_state[3] = r->state64.s4;
    s->rand_state[4] = r->state64.s5;
  } else {
    s->rand_state[0] = r->state32.s1 | static_cast<uint64_t>(r->state32.s2) << 32;
    s->rand_state[1] = r->state32.s3;
  }
  memset(s->name, 0, sizeof(s->name));
  snprintf(s->name, sizeof(s->name), "%s", td->o.name ? td->o.name : "");
}

int open_state_file(const char* name, bool for_write) {
  int fd =
      for_write ? open(name, O_CREAT | O_TRUNC | O_WRONLY | O_SYNC, 0644) : open(name, O_RDONLY);
  if (fd < 0) {
    log_err("kiv: open state file: %s\n", strerror(errno));
    log_err("kiv: state file: %s (for_write=%d)\n", name, for_write ? 1 : 0);
  }
  return fd;
}

// Reads up to len bytes; the count read, or -1 with errno set.
ssize_t read_full(int fd, void* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t r = read(fd, static_cast<char*>(buf) + done, len - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (!r) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

bool write_full(int fd, const void* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t w = write(fd, static_cast<const char*>(buf) + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (!w) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string verify_state_file_name(const char* prefix, const char* name, int index) {
  std::string job = name ? name : "";
  for (char& c : job)
    if (c == '/') c = '.';
  char buf[kMaxName + 1];
  snprintf(buf, sizeof(buf), "%s-%s-%d-verify.state", prefix, job.c_str(), index);
  return buf;
}

std::string verify_state_local_prefix(void) {
  if (aux_path.empty()) return "local";
  return aux_path + "/local";
}

std::vector<uint8_t> encode_thread_io_list(const thread_io_list& s) {
  std::vector<uint8_t> out(thread_io_list_size(s.depth, s.nofiles), 0);
  uint8_t* p = out.data();
  put_le(p + kOffNoComps, s.no_comps, 8);
  put_le(p + kOffDepth, s.depth, 4);
  put_le(p + kOffNofiles, s.nofiles, 4);
  put_le(p + kOffNumberio, s.numberio, 8);
  put_le(p + kOffIndex, s.index, 8);
  put_le(p + kOffRand, s.rand_use64, 8);
  for (int i = 0; i < 6; i++) put_le(p + kOffRand + 8 + 8 * i, s.rand_state[i], 8);
  memcpy(p + kOffName, s.name, kNameLen);
  p[kOffName + kNameLen - 1] = 0;
  const size_t slots = static_cast<size_t>(s.depth) * s.nofiles;
  for (size_t i = 0; i < s.comps.size() && i < slots; i++) {
    put_le(p + kOffComps + i * kCompSize, s.comps[i].fileno, 8);
    put_le(p + kOffComps + i * kCompSize + 8, s.comps[i].offset, 8);
  }
  return out;
}

int decode_thread_io_list(const void* record, size_t len, thread_io_list* out) {
  const uint8_t* p = static_cast<const uint8_t*>(record);
  if (len < THREAD_IO_LIST_FIXED) {
    log_err("kiv: verify state does not add up: %zu bytes, shorter than its fixed part\n", len);
    return 1;
  }
  const uint64_t no_comps = get_le(p + kOffNoComps, 8);
  const uint32_t depth = static_cast<uint32_t>(get_le(p + kOffDepth, 4));
  const uint32_t nofiles = static_cast<uint32_t>(get_le(p + kOffNofiles, 4));
  const uint64_t slots = static_cast<uint64_t>(depth) * nofiles;
  // The counts come from a file or a peer: they must describe exactly the
  // bytes that are there, within the bound, before any entry is read.
  if (slots > VSTATE_MAX_COMPS || thread_io_list_size(depth, nofiles) != len || no_comps > slots) {
    log_err(
        "kiv: verify state does not add up: %zu bytes for depth %u, %u files and %llu "
        "completions\n",
        len, depth, nofiles, static_cast<unsigned long long>(no_comps));
    return 1;
  }
  out->no_comps = no_comps;
  out->depth = depth;
  out->nofiles = nofiles;
  out->numberio = get_le(p + kOffNumberio, 8);
  out->index = get_le(p + kOffIndex, 8);
  out->rand_use64 = get_le(p + kOffRand, 8);
  for (int i = 0; i < 6; i++) out->rand_state[i] = get_le(p + kOffRand + 8 + 8 * i, 8);
  memcpy(out->name, p + kOffName, kNameLen);
  out->name[kNameLen - 1] = 0;
  out->comps.resize(no_comps);
  for (uint64_t i = 0; i < no_comps; i++) {
    out->comps[i].fileno = get_le(p + kOffComps + i * kCompSize, 8);
    out->comps[i].offset = get_le(p + kOffComps + i * kCompSize + 8, 8);
  }
  return 0;
}

namespace {

bool state_wanted(thread_data* td, int mask) {
  if (mask != -1 && td->thread_number != mask) return false;
  if (!job_state_readable(td)) return false;
  // A verify_only run only pretends to write: its state would replace the
  // record of the run whose writes it checks.
  return !(td->o.verify_only && td_write(td));
}

// Served by the job's worker at its next check point (update_rusage), the
// only place where its write ring and random state are not changing. The
// worker also stops issuing there, so that the saved state stays the last.
void serve_vstate(thread_data* td) {
  thread_io_list* s = td->vstate_snap.load();
  if (!s) return;
  fill_record(td, s);
  td->stop_io = true;
  // Given back filled: the saver reads it once the word is clear.
  td->vstate_snap = nullptr;
}

const bool vstate_hook_installed = (job_state_hooks.serve_vstate = serve_vstate, true);

// Whether the job's worker runs I/O now, so that only it may copy its state.
bool state_changing(const thread_data* td) {
  return td->rusage_sem && td->runstate >= TD_RAMP && td->runstate < TD_FINISHING;
}

}  // namespace

uint8_t* get_all_io_list(int mask, size_t* size) {
  *size = 0;
  const size_t nr = static_cast<size_t>(thread_number);
  std::vector<thread_io_list> served(nr);
  std::vector<bool> asked(nr, false);
  bool any = false;
  for_each_td(td) any = any || (state_wanted(td, mask) && state_changing(td));
  // stat_sem keeps the running-statistics requests, which share
  // update_rusage and rusage_sem, out of the way. A worker saving its own
  // state at its end asks nobody and must not wait for a status dump that
  // waits for it.
  if (any) kiv_sem_down(stat_sem);
  for_each_td(td) {
    if (!state_wanted(td, mask) || !state_changing(td)) continue;
    td->vstate_snap = &served[static_cast<size_t>(__td_i)];
    asked[static_cast<size_t>(__td_i)] = true;
    td->update_rusage = 1;
  }
  for_each_td(td) {
    if (!asked[static_cast<size_t>(__td_i)]) continue;
    thread_io_list* mine = &served[static_cast<size_t>(__td_i)];
    // As for the running statistics: a left-over post is not an answer.
    while (td->vstate_snap.load() == mine && td->runstate < TD_EXITED) {
      td->update_rusage = 1;
      kiv_sem_down(td->rusage_sem);
    }
    td->update_rusage = 0;
    // A job that ended before it served the request is copied below.
    if (td->vstate_snap.exchange(nullptr)) asked[static_cast<size_t>(__td_i)] = false;
  }
  if (any) kiv_sem_up(stat_sem);

  std::vector<std::vector<uint8_t>> records;
  pthread_mutex_lock(&vstate_lock);
  for_each_td(td) {
    if (!state_wanted(td, mask)) continue;
    // The job's flag word belongs to its worker: the mark is a word of its
    // own.
    td->verify_state_saved = true;
    if (asked[static_cast<size_t>(__td_i)]) {
      records.push_back(encode_thread_io_list(served[static_cast<size_t>(__td_i)]));
      continue;
    }
    // A job that has not started yet must not start its I/O.
    if (td->runstate < TD_RAMP) td->stop_io = true;
    thread_io_list s{};
    fill_record(td, &s);
    records.push_back(encode_thread_io_list(s));
  }
  pthread_mutex_unlock(&vstate_lock);
  if (records.empty()) return nullptr;

  size_t total = 8;
  for (const auto& r : records) total += r.size();
  uint8_t* out = static_cast<uint8_t*>(malloc(total));
  if (!out) return nullptr;
  put_le(out, records.size(), 8);
  size_t pos = 8;
  for (const auto& r : records) {
    memcpy(out + pos, r.data(), r.size());
    pos += r.size();
  }
  *size = total;
  return out;
}

int __verify_save_state(const uint8_t* list, size_t size, const char* prefix) {
  if (size < 8) return 1;
  const uint64_t threads = get_le(list, 8);
  size_t pos = 8;
  int ret = 0;
  for (uint64_t t = 0; t < threads; t++) {
    if (size - pos < THREAD_IO_LIST_FIXED) return 1;
    const uint8_t* rec = list + pos;
    const uint64_t len =
        thread_io_list_size(get_le(rec + kOffDepth, 4), get_le(rec + kOffNofiles, 4));
    if (len > size - pos) return 1;
    pos += len;

    char name[kNameLen];
    memcpy(name, rec + kOffName, kNameLen);
    name[kNameLen - 1] = 0;
    std::string file =
        verify_state_file_name(prefix, name, static_cast<int>(get_le(rec + kOffIndex, 8)));
    int fd = open_state_file(file.c_str(), true);
    if (fd < 0) {
      ret = 1;
      continue;
    }
    uint8_t hdr[VSTATE_HDR_SIZE];
    encode_hdr(hdr, len, rec);
    if (!write_full(fd, hdr, sizeof(hdr)) || !write_full(fd, rec, len)) {
      log_err("kiv: write state file: %s\n", strerror(errno));
      log_err("kiv: failed to write state file\n");
      ret = 1;
    }
    close(fd);
  }
  return ret;
}

void verify_save_state(int mask) {
  size_t size;
  uint8_t* list = get_all_io_list(mask, &size);
  if (!list) return;
  __verify_save_state(list, size, verify_state_local_prefix().c_str());
  free(list);
}

void verify_state_close(thread_data* td) {
  pthread_mutex_lock(&vstate_lock);
  td->verify_state_closed = true;
  pthread_mutex_unlock(&vstate_lock);
}

int verify_state_hdr(const struct verify_state_hdr* hdr, const void* record, size_t record_len) {
  if (hdr->version != VSTATE_HDR_VERSION) {
    log_err("kiv: unsupported (%d) version in verify state header\n",
            static_cast<int>(hdr->version));
    return 1;
  }
  if (hdr->size != record_len) {
    log_err("kiv: verify state does not add up: header says %llu bytes, record has %zu\n",
            static_cast<unsigned long long>(hdr->size), record_len);
    return 1;
  }
  if (hdr->crc != kiv_crc32c(record, record_len)) {
    log_err("kiv: verify state is corrupt\n");
    return 1;
  }
  return 0;
}

int verify_assign_state(thread_data* td, const void* record, size_t record_len) {
  thread_io_list* s = new thread_io_list{};
  if (decode_thread_io_list(record, record_len, s)) {
    delete s;
    return 1;
  }
  verify_free_state(td);
  td->vstate = s;
  return 0;
}

int verify_load_state(thread_data* td, const char* prefix) {
  if (!td->o.verify_state) return 0;
  // A server's state files live with its client, which sends them.
  if (kiv_output_remote()) {
    std::vector<uint8_t> record;
    if (kiv_output->get_verify_state(td->o.name, td->thread_number - 1, &record)) return 1;
    return verify_assign_state(td, record.data(), record.size());
  }
  std::string name = verify_state_file_name(prefix, td->o.name, td->thread_number - 1);
  int fd = open_state_file(name.c_str(), false);
  if (fd < 0) return 1;

  int ret = 1;
  uint8_t raw[VSTATE_HDR_SIZE];
  uint8_t* record = nullptr;
  struct verify_state_hdr hdr;
  ssize_t r = read_full(fd, raw, sizeof(raw));
  if (r < 0) {
    record_job_error(td, errno, "read verify state hdr");
    goto out;
  }
  if (static_cast<size_t>(r) != sizeof(raw)) {
    log_err("kiv: failed reading verify state header\n");
    goto out;
  }
  hdr.version = get_le(raw, 8);
  hdr.size = get_le(raw + 8, 8);
  hdr.crc = get_le(raw + 16, 8);
  if (hdr.version != VSTATE_HDR_VERSION) {
    log_err("kiv: unsupported (%d) version in verify state header\n",
            static_cast<int>(hdr.version));
    goto out;
  }
  // The size is checked against the bound before anything is allocated
  // for it.
  if (hdr.size < THREAD_IO_LIST_FIXED || hdr.size > thread_io_list_size(VSTATE_MAX_COMPS, 1)) {
    log_err("kiv: verify state does not add up: header says %llu bytes\n",
            static_cast<unsigned long long>(hdr.size));
    goto out;
  }
  record = static_cast<uint8_t*>(malloc(hdr.size));
  if (!record) goto out;
  r = read_full(fd, record, hdr.size);
  if (r < 0) {
    record_job_error(td, errno, "read verify state");
    goto out;
  }
  if (static_cast<uint64_t>(r) != hdr.size) {
    log_err("kiv: failed reading verity state\n");
    goto out;
  }
  {
    uint8_t extra;
    if (read_full(fd, &extra, 1) != 0) {
      log_err("kiv: verify state does not add up: data after the %llu-byte record\n",
              static_cast<unsigned long long>(hdr.size));
      goto out;
    }
  }
  if (verify_state_hdr(&hdr, record, hdr.size)) goto out;
  ret = verify_assign_state(td, record, hdr.size);

out:
  free(record);
  close(fd);
  return ret;
}

void verify_free_state(thread_data* td) {
  delete td->vstate;
  td->vstate = nullptr;
}

bool verify_state_should_stop(thread_data* td, io_u* u) {
  const thread_io_list* s = td->vstate;
  if (!s || !u->file) return false;
  const int64_t reads = static_cast<int64_t>(td->io_blocks[DDIR_READ].load());
  const int64_t depth = s->depth;
  const int64_t issued = static_cast<int64_t>(s->numberio);
  // Blocks before the window of the last depth writes were completed.
  if ((reads < depth || issued - reads > depth) && issued > depth) return false;
  for (const file_comp& c : s->comps)
    if (c.fileno == static_cast<uint64_t>(u->file->fileno) && c.offset == u->verify_offset)
      return false;
  return true;
}
