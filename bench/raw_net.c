// TCP over loopback in one process: a receiver thread accepts and reads
// into one buffer, the main thread connects and sends bs bytes per call for
// a fixed time. What kiv's net engine does with a listener and a sender job.
// The result line is the sender's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include "raw_common.h"

struct receiver {
  int lfd;
  uint64_t bs;
  uint64_t bytes;
};

static void* receive(void* arg) {
  struct receiver* r = arg;
  int fd = accept(r->lfd, NULL, NULL);
  if (fd < 0) {
    perror("accept");
    exit(1);
  }
  char* buf = malloc(r->bs);
  ssize_t n;
  while ((n = recv(fd, buf, r->bs, 0)) > 0) r->bytes += (uint64_t)n;
  close(fd);
  free(buf);
  return NULL;
}

int main(int argc, char** argv) {
  uint64_t bs = 0;
  double runtime = 0;
  int c;
  while ((c = getopt(argc, argv, "b:t:")) != -1) {
    if (c == 'b')
      bs = raw_parse_size(optarg);
    else if (c == 't')
      runtime = atof(optarg);
    else
      bs = 0, runtime = -1;
  }
  if (!bs || runtime <= 0) {
    fprintf(stderr, "usage: %s -b BS -t SECONDS\n", argv[0]);
    return 2;
  }

  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t len = sizeof(a);
  struct receiver r = {.lfd = socket(AF_INET, SOCK_STREAM, 0), .bs = bs};
  if (bind(r.lfd, (struct sockaddr*)&a, sizeof(a)) || listen(r.lfd, 1) ||
      getsockname(r.lfd, (struct sockaddr*)&a, &len)) {
    perror("listen");
    return 1;
  }
  pthread_t tid;
  if (pthread_create(&tid, NULL, receive, &r)) {
    fprintf(stderr, "pthread_create failed\n");
    return 1;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, (struct sockaddr*)&a, sizeof(a))) {
    perror("connect");
    return 1;
  }
  struct raw_args ra = {.bs = bs};
  char* buf = raw_alloc_buffers(&ra, 1);

  const uint64_t start = raw_now_ns();
  const uint64_t end = start + (uint64_t)(runtime * 1e9);
  uint64_t now = start, ios = 0, bytes = 0;
  while (now < end) {
    // Whole units, as kiv counts them: a short send sends the rest.
    for (uint64_t done = 0; done < bs;) {
      ssize_t n = send(fd, buf + done, bs - done, MSG_NOSIGNAL);
      if (n <= 0) raw_io_error("send", n < 0 ? -errno : n, bs);
      done += (uint64_t)n;
    }
    ios++;
    bytes += bs;
    now = raw_now_ns();
  }
  close(fd);
  pthread_join(tid, NULL);
  if (r.bytes != bytes) {
    fprintf(stderr, "received %llu of %llu bytes\n", (unsigned long long)r.bytes,
            (unsigned long long)bytes);
    return 1;
  }
  struct raw_result res = {.ios = ios, .bytes = bytes, .nsec = now - start};
  raw_report(&res, 1);
  free(buf);
  return 0;
}
