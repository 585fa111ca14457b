// Payloads a server sends, through the client's decoders: the first byte
// picks the command (TS, GS, ETA, IOLOG, TEXT, probe reply, job line).
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "remote/iolog_wire.h"
#include "remote/net_protocol.h"
#include "remote/wire_stats.h"
#include "stats/eta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  fuzz_init_once();
  const uint8_t* p = data + 1;
  const size_t len = size - 1;
  // The remainder maps every byte to a decoder, so no input is wasted on an unknown command: byte
  // 9 gives 2, the ETA decoder.
  switch (data[0] % 7) {
    case 0: {
      received_ts ts;
      decode_ts_pdu(p, len, &ts);
      break;
    }
    case 1: {
      // The conversion takes no length, unlike the decoders around it, so a payload shorter than
      // the packed size has to be turned away here.
      if (len < GROUP_RUN_STATS_PACK_SIZE) break;
      group_run_stats rs{};
      convert_group_stats_to_cpu(&rs, p);
      break;
    }
    case 2:
      // The decoded ETA is handed straight to its release function, so it does not pile up over
      // many inputs.
      free_jobs_eta(decode_eta_pdu(p, len));
      break;
    case 3: {
      received_iolog log;
      decode_iolog_pdu(p, len, &log);
      break;
    }
    case 4: {
      uint32_t level;
      std::string text;
      decode_text_pdu(p, len, &level, &text);
      break;
    }
    case 5: {
      cmd_probe_reply_pdu r{};
      decode_probe_reply(p, len, &r);
      break;
    }
    // Only remainder 6 gets here, the job line.
    default: {
      std::vector<std::string> args;
      uint16_t type;
      decode_line_pdu(p, len, &args, &type);
      break;
    }
  }
  return 0;
}
