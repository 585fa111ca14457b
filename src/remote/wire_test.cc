/*
 * Checks the options, results and progress conversions by encoding a record, looking at chosen
 * bytes and decoding it again. Offsets are spelled out as numbers, so a field moved in both
 * directions at once still fails here, which a plain round trip would not notice. Other cases
 * patch or shorten a valid buffer to play a faulty peer. The results tests share a fixture that
 * starts the smalloc pools and fills one record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "options/thread_options.h"
#include "os/smalloc.h"
#include "os/smalloc_internal.h"
#include "remote/net_protocol.h"
#include "remote/wire_options.h"
#include "remote/wire_stats.h"

namespace {

// Zeroes the record before converting, as convert_thread_options_to_net requires of its caller.
std::unique_ptr<thread_options_pack> pack(const thread_options* o) {
  auto top = std::make_unique<thread_options_pack>();
  memset(top->b, 0, sizeof(top->b));
  convert_thread_options_to_net(top.get(), o);
  return top;
}

TEST(WireOptions, RoundTripIsByteIdentical) {
  thread_options o;
  // Longer than the 256-byte slot, so the name must come back as 255 characters and a NUL.
  o.name = strdup(std::string(300, 'n').c_str());
  o.filename = strdup("/tmp/a:/tmp/b");
  o.ioengine = strdup("psync");
  o.td_ddir = TD_DDIR_RANDRW;
  o.ddir_seq_add = -4096;
  o.bs[DDIR_WRITE] = 1 << 20;
  o.bssplit_nr[DDIR_READ] = 2;
  o.bssplit[DDIR_READ][0] = {4096, 60};
  o.bssplit[DDIR_READ][1] = {65536, 40};
  o.zone_split_nr[DDIR_WRITE] = 1;
  o.zone_split[DDIR_WRITE][0] = {70, 30, 0};
  o.zipf_theta = 1.2;
  o.percentile_list[3] = 99.999;
  o.flow_id = -3;
  // The zero in the middle shows that the pattern is carried as bytes; a string copy would stop
  // after two.
  memcpy(o.verify_pattern, "\x01\x02\x00\x03", 4);
  o.verify_pattern_bytes = 4;
  strcpy(o.mmapfile, "/dev/shm/x");

  EXPECT_EQ(0, kiv_test_cconv(&o));
  auto top = pack(&o);
  // Fields land at their fixed offsets.
  EXPECT_EQ(255U, strlen(reinterpret_cast<const char*>(top->b + 320)));  // name cut
  EXPECT_EQ(static_cast<uint32_t>(TD_DDIR_RANDRW), get_u32(top->b + 2368));
  EXPECT_EQ(static_cast<uint64_t>(-4096LL), get_u64(top->b + 2388));
  EXPECT_EQ(1ULL << 20, get_u64(top->b + 2512 + 8));
  // Entries of bssplit are 16 bytes apart with the percentage 8 bytes in, so entry 1 has its size
  // at 2624 and its percentage at 2632.
  EXPECT_EQ(65536U, get_u64(top->b + 2608 + 16));
  EXPECT_EQ(40U, get_u32(top->b + 2608 + 16 + 8));
  EXPECT_EQ(2U, get_u32(top->b + 5680));
  // Skips the read direction's 256 entries of 16 bytes to reach the first write entry at 7980 +
  // 4096 = 12076.
  EXPECT_EQ(70, top->b[7980 + 16 * 256]);
  EXPECT_EQ(1.2, get_fp(top->b + 20280));
  EXPECT_EQ(static_cast<uint32_t>(-3), get_u32(top->b + 25748));
  EXPECT_EQ(1024U, get_u32(top->b + 25808));  // log_entries default

  thread_options back;
  back.magic = 0;
  convert_thread_options_to_cpu(&back, top.get());
  EXPECT_EQ(std::string(255, 'n'), back.name);
  EXPECT_STREQ("/tmp/a:/tmp/b", back.filename);
  EXPECT_EQ(nullptr, back.description);  // empty field stays unset
  EXPECT_EQ(-4096, back.ddir_seq_add);
  EXPECT_EQ(-3, back.flow_id);
  EXPECT_EQ(0, memcmp(back.verify_pattern, "\x01\x02\x00\x03", 4));
  EXPECT_STREQ("/dev/shm/x", back.mmapfile);
  // back owns new strings for the three text fields that were set. mmapfile is an array inside the
  // struct and needs no free.
  for (char* s : {o.name, o.filename, o.ioengine, back.name, back.filename, back.ioengine}) free(s);
}

// A peer's list counts never index past the lists.
TEST(WireOptions, ReceivedCountsAreCapped) {
  thread_options o;
  auto top = pack(&o);
  put_u32(top->b + 5680, 1000);
  // Third 32-bit count from 20268, which is the trim direction.
  put_u32(top->b + 20268 + 8, 100000);
  // As a signed int this would be -1 and slip under an upper limit, so the cap has to compare
  // unsigned values.
  put_u32(top->b + 7828, 0xffffffff);  // verify_pattern_bytes
  put_u32(top->b + 21124, 513);        // buffer_pattern_bytes
  thread_options back;
  convert_thread_options_to_cpu(&back, top.get());
  EXPECT_EQ(static_cast<unsigned>(BSSPLIT_MAX), back.bssplit_nr[DDIR_READ]);
  EXPECT_EQ(static_cast<unsigned>(ZONESPLIT_MAX), back.zone_split_nr[DDIR_TRIM]);
  EXPECT_EQ(sizeof(back.verify_pattern), back.verify_pattern_bytes);
  EXPECT_EQ(sizeof(back.buffer_pattern), back.buffer_pattern_bytes);
}

class WireStats : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pools serve the whole process, so they are set up once and reused by later tests.
    // decode_ts_pdu needs them for its scalloc calls.
    if (smalloc_global.nr_pools.load() == 0) sinit();
    ts = alloc_thread_stat();
    ASSERT_NE(nullptr, ts);
    strcpy(ts->name, "job1");
    strcpy(ts->verror, "file:x.cc:1, func=open, error=Bad");
    ts->error = 5;
    ts->groupid = 1;
    ts->clat_stat[DDIR_READ].samples = 10;
    ts->clat_stat[DDIR_READ].mean.f = 1234.5;
    ts->clat_stat[DDIR_READ].S.f = 99.25;
    ts->clat_stat[DDIR_READ].max_val = 9999;
    // The last of the 1856 bins, which would go missing if the copied length were one short.
    ts->io_u_plat[KIV_CLAT][DDIR_WRITE][1855] = 77;
    ts->io_u_sync_plat[3] = 8;
    ts->io_bytes[DDIR_READ] = 1 << 30;
    ts->percentile_list[0].f = 99.5;
    ts->continue_on_error = 3;
    ts->nr_block_infos = 2;
    ts->block_infos[0] = 11;
    ts->block_infos[1] = 12;
    ts->block_infos[2] = 13;  // beyond the count: not sent
    ts->cachemiss = 4;
    rs.groupid = 1;
    rs.agg[DDIR_READ] = 5000;
    rs.min_run[DDIR_WRITE] = 17;
    rs.unified_rw_rep = 2;
  }
  void TearDown() override { free_thread_stat(ts); }
  thread_stat* ts = nullptr;
  group_run_stats rs;
};

TEST_F(WireStats, PlainRecordRoundTrip) {
  std::vector<uint8_t> pdu = encode_ts_pdu(ts, &rs);
  ASSERT_EQ(CMD_TS_PDU_SIZE, pdu.size());
  EXPECT_EQ(5U, get_u32(pdu.data() + 256));
  // cachemiss is the last field of the thread record, so this catches a shift anywhere before it
  // that moved the tail.
  EXPECT_EQ(4U, get_u64(pdu.data() + 183876));
  received_ts r;
  ASSERT_EQ(0, decode_ts_pdu(pdu.data(), pdu.size(), &r));
  EXPECT_STREQ("job1", r.ts->name);
  EXPECT_STREQ(ts->verror, r.ts->verror);
  EXPECT_EQ(1234.5, r.ts->clat_stat[DDIR_READ].mean.f);
  EXPECT_EQ(99.25, r.ts->clat_stat[DDIR_READ].S.f);
  EXPECT_EQ(9999U, r.ts->clat_stat[DDIR_READ].max_val);
  // SetUp never sets this minimum; the value comes from alloc_thread_stat and needs the full 64
  // bits to survive.
  EXPECT_EQ(UINT64_MAX, r.ts->clat_stat[DDIR_WRITE].min_val);
  EXPECT_EQ(77U, r.ts->io_u_plat[KIV_CLAT][DDIR_WRITE][1855]);
  EXPECT_EQ(8U, r.ts->io_u_sync_plat[3]);
  EXPECT_EQ(1ULL << 30, r.ts->io_bytes[DDIR_READ]);
  EXPECT_EQ(99.5, r.ts->percentile_list[0].f);
  EXPECT_EQ(3, r.ts->continue_on_error);
  EXPECT_EQ(12U, r.ts->block_infos[1]);
  EXPECT_EQ(0U, r.ts->block_infos[2]);
  EXPECT_EQ(5000U, r.rs.agg[DDIR_READ]);
  EXPECT_EQ(17U, r.rs.min_run[DDIR_WRITE]);
  EXPECT_EQ(2U, r.rs.unified_rw_rep);
  EXPECT_EQ(nullptr, r.ts->clat_prio[DDIR_READ]);
  // One byte short is refused by the length check, before r is changed.
  EXPECT_EQ(-EINVAL, decode_ts_pdu(pdu.data(), pdu.size() - 1, &r));
}

TEST_F(WireStats, ExtensionRoundTripAndBounds) {
  // Two different priorities get indexes 0 and 1, giving the read direction two entries to send.
  ASSERT_EQ(0, alloc_or_get_clat_prio_index(ts, DDIR_READ, 1 << 13));
  ASSERT_EQ(1, alloc_or_get_clat_prio_index(ts, DDIR_READ, 2 << 13));
  ts->clat_prio[DDIR_READ][1].io_u_plat[5] = 55;
  ts->clat_prio[DDIR_READ][1].clat_stat.samples = 3;
  uint64_t iops[3] = {1, 2, 3}, bw[3] = {10, 20, 30};
  ts->ss_state = KIV_SS_DATA;
  ts->ss_dur = 3;
  ts->ss_iops_data = iops;
  ts->ss_bw_data = bw;
  std::vector<uint8_t> pdu = encode_ts_pdu(ts, &rs);
  // The arrays are locals of this test, while ts lives on until TearDown, so the pointers are
  // dropped once the payload holds the data.
  ts->ss_iops_data = nullptr;
  ts->ss_bw_data = nullptr;
  // The 48 bytes are two steady-state arrays of three 8-byte values.
  ASSERT_EQ(CMD_TS_PDU_SIZE + 2 * CLAT_PRIO_STAT_PACK_SIZE + 48, pdu.size());
  received_ts r;
  ASSERT_EQ(0, decode_ts_pdu(pdu.data(), pdu.size(), &r));
  ASSERT_EQ(2U, r.ts->nr_clat_prio[DDIR_READ]);
  EXPECT_EQ(2U << 13, r.ts->clat_prio[DDIR_READ][1].ioprio);
  EXPECT_EQ(55U, r.ts->clat_prio[DDIR_READ][1].io_u_plat[5]);
  EXPECT_EQ(3U, r.ts->clat_prio[DDIR_READ][1].clat_stat.samples);
  EXPECT_EQ(30U, r.ts->ss_bw_data[2]);
  EXPECT_EQ(3U, r.ts->ss_iops_data[2]);

  // A count or offset that runs past the payload is refused.
  std::vector<uint8_t> bad = pdu;
  // The bytes after offset 184056 hold two whole entries and 48 bytes more, so a third does not
  // fit.
  put_u32(bad.data() + 183856, 3);
  EXPECT_EQ(-EINVAL, decode_ts_pdu(bad.data(), bad.size(), &r));
  bad = pdu;
  // ss_dur becomes 1 << 60, while the bandwidth array at 213904 has 24 bytes left, room for 3
  // values.
  put_u64(bad.data() + 183732, 1ULL << 60);
  EXPECT_EQ(-EINVAL, decode_ts_pdu(bad.data(), bad.size(), &r));
  bad = pdu;
  // Offset 100 is within the payload but points back into the fixed record, so the lower bound
  // must refuse it.
  put_u64(bad.data() + 183832, 100);
  EXPECT_EQ(-EINVAL, decode_ts_pdu(bad.data(), bad.size(), &r));
}

TEST(WireEta, RoundTripAndEmpty) {
  size_t size = 0;
  jobs_eta* je = alloc_jobs_eta(4, &size);
  ASSERT_NE(nullptr, je);
  je->nr_running = 2;
  je->rate[DDIR_WRITE] = 777;
  je->iops[DDIR_READ] = 9;
  je->eta_sec = 12;
  je->nr_threads = 4;
  strcpy(reinterpret_cast<char*>(je->run_str), "RRwP");
  std::vector<uint8_t> pdu = encode_eta_pdu(je);
  EXPECT_EQ(168U + 5, pdu.size());
  EXPECT_EQ(777U, get_u64(pdu.data() + 64 + 8));
  jobs_eta* back = decode_eta_pdu(pdu.data(), pdu.size());
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(2U, back->nr_running);
  EXPECT_EQ(777U, back->rate[DDIR_WRITE]);
  EXPECT_EQ(9U, back->iops[DDIR_READ]);
  EXPECT_EQ(12U, back->eta_sec);
  EXPECT_STREQ("RRwP", reinterpret_cast<char*>(back->run_str));
  free_jobs_eta(back);
  // The run string without its NUL is cut to what arrived.
  back = decode_eta_pdu(pdu.data(), pdu.size() - 2);
  // 173 - 2 = 171 bytes leave three characters behind the 168-byte record.
  ASSERT_NE(nullptr, back);
  EXPECT_STREQ("RRw", reinterpret_cast<char*>(back->run_str));
  free_jobs_eta(back);
  EXPECT_EQ(std::vector<uint8_t>(168, 0), encode_eta_pdu(nullptr));
  EXPECT_EQ(nullptr, decode_eta_pdu(pdu.data(), 167));
  free_jobs_eta(je);
}

}  // namespace
