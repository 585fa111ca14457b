#include "exec/workqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "job/thread_data.h"

namespace {

struct item {
  workqueue_work link{};
  int id = 0;
  std::atomic<int> done_by{-1};  // index of the worker that processed it
};

// What the test operations saw; one per test, reached through the queue's
// job record being null and a global pointer.
struct recorder {
  std::mutex m;
  std::condition_variable cv;
  bool gate_open = true;
  std::atomic<int> processed{0};
  std::atomic<int> accounted{0};
  std::atomic<int> pre_sleeps{0};
  std::atomic<int> exits{0};
  std::atomic<int> frees{0};
  std::atomic<unsigned int> last_sum{0};
  bool fail_init = false;
  std::vector<int> order;  // ids in processing order, under m
};

recorder* rec;

void wait_gate() {
  std::unique_lock<std::mutex> l(rec->m);
  rec->cv.wait(l, [] { return rec->gate_open; });
}

void test_fn(submit_worker* sw, workqueue_work* w) {
  wait_gate();
  item* it = reinterpret_cast<item*>(reinterpret_cast<char*>(w) - offsetof(item, link));
  {
    std::lock_guard<std::mutex> l(rec->m);
    rec->order.push_back(it->id);
  }
  it->done_by.store(static_cast<int>(sw->index));
  rec->processed++;
  // Slow work, so that a flush that returned early would be seen.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Flushes once after every batch, like the submission threads do.
bool test_pre_sleep_flush(submit_worker* sw) { return sw->priv != nullptr; }
void test_pre_sleep(submit_worker* sw) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  rec->pre_sleeps++;
  sw->priv = nullptr;
}
void test_update_acct(submit_worker* sw) {
  rec->accounted++;
  sw->priv = sw;  // something to flush before sleeping
}
int test_init(submit_worker*) { return rec->fail_init ? 1 : 0; }
void test_exit(submit_worker*, unsigned int* sum) {
  (*sum)++;
  rec->last_sum = *sum;
  rec->exits++;
}
void test_free(submit_worker*) { rec->frees++; }

const workqueue_ops test_ops = {
    .fn = test_fn,
    .pre_sleep_flush_fn = test_pre_sleep_flush,
    .pre_sleep_fn = test_pre_sleep,
    .update_acct_fn = test_update_acct,
    .alloc_worker_fn = nullptr,
    .free_worker_fn = test_free,
    .init_worker_fn = test_init,
    .exit_worker_fn = test_exit,
    .nice = 0,
};

class WorkQueue : public ::testing::Test {
 protected:
  void SetUp() override { rec = &r; }
  void TearDown() override { rec = nullptr; }
  void close_gate() {
    std::lock_guard<std::mutex> l(r.m);
    r.gate_open = false;
  }
  void open_gate() {
    {
      std::lock_guard<std::mutex> l(r.m);
      r.gate_open = true;
    }
    r.cv.notify_all();
  }
  recorder r;
  workqueue wq;
};

TEST_F(WorkQueue, FlushReturnsOnceEveryItemAndPreSleepFlushIsDone) {
  ASSERT_EQ(workqueue_init(nullptr, &wq, &test_ops, 4, nullptr), 0);
  EXPECT_EQ(wq.max_workers, 4u);
  std::vector<item> items(64);
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < items.size(); i++) {
      items[i].id = static_cast<int>(i);
      workqueue_enqueue(&wq, &items[i].link);
    }
    workqueue_flush(&wq);
    EXPECT_EQ(r.processed.load(), 64 * (round + 1));
    // Every worker flushed what its last batch left before it went idle.
    EXPECT_GT(r.pre_sleeps.load(), 0);
    EXPECT_LE(r.pre_sleeps.load(), r.accounted.load());
    for (unsigned int i = 0; i < wq.max_workers; i++) EXPECT_EQ(wq.workers[i].priv, nullptr) << i;
  }
  workqueue_exit(&wq);
  EXPECT_EQ(r.exits.load(), 4);
  EXPECT_EQ(r.frees.load(), 4);
  EXPECT_EQ(r.last_sum.load(), 4u);
}

TEST_F(WorkQueue, IdleWorkersFirstThenTheLeastRecentlyFed) {
  ASSERT_EQ(workqueue_init(nullptr, &wq, &test_ops, 3, nullptr), 0);
  close_gate();
  item items[5];
  for (int i = 0; i < 5; i++) {
    items[i].id = i;
    workqueue_enqueue(&wq, &items[i].link);
  }
  open_gate();
  workqueue_flush(&wq);
  // Three idle workers get one item each; then the one fed first, then the
  // one fed next.
  EXPECT_EQ(items[0].done_by.load(), 0);
  EXPECT_EQ(items[1].done_by.load(), 1);
  EXPECT_EQ(items[2].done_by.load(), 2);
  EXPECT_EQ(items[3].done_by.load(), 0);
  EXPECT_EQ(items[4].done_by.load(), 1);
  // One worker handles its items in the order they came.
  std::vector<int> on0;
  for (int id : r.order)
    if (items[id].done_by.load() == 0) on0.push_back(id);
  EXPECT_EQ(on0, (std::vector<int>{0, 3}));
  workqueue_exit(&wq);
}

TEST_F(WorkQueue, ExitFinishesPendingWork) {
  ASSERT_EQ(workqueue_init(nullptr, &wq, &test_ops, 2, nullptr), 0);
  close_gate();
  std::vector<item> items(10);
  for (auto& it : items) workqueue_enqueue(&wq, &it.link);
  std::thread opener([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    open_gate();
  });
  workqueue_exit(&wq);
  opener.join();
  EXPECT_EQ(r.processed.load(), 10);
  EXPECT_EQ(r.exits.load(), 2);
  EXPECT_EQ(wq.workers, nullptr);
}

TEST_F(WorkQueue, FailedWorkerStartFailsTheJob) {
  r.fail_init = true;
  auto td = std::make_unique<thread_data>();
  EXPECT_EQ(workqueue_init(td.get(), &wq, &test_ops, 2, nullptr), 1);
  EXPECT_EQ(td->error, ESRCH);
  EXPECT_NE(std::string(td->verror).find("func=workqueue_init"), std::string::npos) << td->verror;
  EXPECT_EQ(r.exits.load(), 2);
  EXPECT_EQ(r.frees.load(), 2);
  EXPECT_EQ(wq.max_workers, 0u);
}

}  // namespace
