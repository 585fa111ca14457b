// The wire form of a finished sample log (the IOLOG command): a 288-byte
// header, then the samples as little-endian records, plain, deflated for the
// transfer, or as the compressed pieces the job stored.
//
// The server builds the payload from a log it owns (the log's writer thread
// calls in); the client checks every count against the bytes received,
// inflates with a cap on the output and writes the log to a plain file name
// in its working directory. No shared state: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct io_log;

enum { KIV_IOLOG_PDU_HDR = 288, KIV_IOLOG_NAME_SIZE = 256 };
enum { XMIT_PLAIN = 0, XMIT_COMPRESSED = 1, STORE_COMPRESSED = 2 };
// A histogram sample's bin record: 16 zero bytes, then the bins.
constexpr size_t KIV_IOLOG_HIST_BINS_SIZE = 16 + 1856 * 8;
// Largest sample data a client accepts for one log (after inflation).
constexpr uint64_t KIV_IOLOG_MAX_DATA = 512ULL << 20;

struct received_iolog {
  uint64_t nr_samples = 0;
  uint32_t thread_number = 0;
  uint32_t log_type = 0;
  uint32_t compressed = 0;
  uint32_t log_offset = 0;
  uint32_t log_prio = 0;
  uint32_t log_hist_coarseness = 0;
  std::string name;
  // Wire sample records (nr_samples of them), or with STORE_COMPRESSED the
  // stored compressed bytes.
  std::vector<uint8_t> data;
};

// Bytes of one sample on the wire for the log kind.
size_t iolog_wire_sample_size(uint32_t log_type, bool log_offset);

// The whole IOLOG payload for the log (whose chunks are final: the job's
// compression is drained). name is reduced to its last path component. With
// zlib the samples are deflated, unless the log holds stored pieces, which go
// as they are. 0, or -ENOMEM / -EIO, or -E2BIG for more than
// KIV_IOLOG_MAX_DATA bytes of samples.
int encode_iolog_pdu(io_log* log, uint32_t thread_number, const char* name, bool zlib,
                     std::vector<uint8_t>* out);

// Checks and unpacks a received payload: the counts must describe the bytes
// that arrived, compressed data may inflate to at most the announced samples
// (and at most KIV_IOLOG_MAX_DATA). 0, or -EINVAL after a logged error.
int decode_iolog_pdu(const uint8_t* p, size_t len, received_iolog* out);

// Writes the log to path: stored pieces as they are, other samples as the
// text lines of a local log. With append the lines go after an earlier log of
// the same name. 0, or -errno after a logged error.
int write_received_iolog(const received_iolog& r, const char* path, bool append);
