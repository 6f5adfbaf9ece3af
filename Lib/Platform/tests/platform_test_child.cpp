// Helper child of the process and message tests. Modes:
//   out <lines> [code]   <lines> lines "%07d\n" on standard output, then exit with <code>
//   both <lines>         the same lines on standard output and on standard error, interleaved
//   args <a>...          each argument as "[<a>]\n"
//   spin                 sleeps in short steps until killed
//   post <h> <m> <w> <l> posts one message to window handle <h>; exit 0 when it was queued
//   idle                 starts a thread, turns the whole process idle, prints both nice values
//   fds                  prints each open descriptor above 2 as "<fd>\n"
//   replace <path>       removes unfinished replaces on signals, starts replacing <path>,
//                        prints "ready" and sleeps until a signal ends it
//   tree <how>           starts two processes of its own (a writer printing "tick" every
//                        10 ms and a sleeper), prints "pids <writer> <sleeper>", then: "stay"
//                        sleeps until a signal ends it, "deaf" does so ignoring SIGTERM (and
//                        so do both of its processes), "leave" exits 0 at once
//   abort                ends by SIGABRT
#include "Platform/Files.h"
#include "Platform/Messages.h"
#include "Platform/Process.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <atomic>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <unistd.h>

namespace {

// A process of the "tree" mode: runs `body` and never returns.
pid_t Fork(void (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* mode = argv[1];
  if (strcmp(mode, "out") == 0 && argc >= 3) {
    const long lines = atol(argv[2]);
    for (long i = 0; i < lines; ++i) printf("%07ld\n", i);
    return argc >= 4 ? atoi(argv[3]) : 0;
  }
  if (strcmp(mode, "both") == 0 && argc >= 3) {
    const long lines = atol(argv[2]);
    setvbuf(stderr, nullptr, _IOFBF, 4096);
    for (long i = 0; i < lines; ++i) {
      printf("%07ld\n", i);
      fprintf(stderr, "%07ld\n", i);
    }
    return 0;
  }
  if (strcmp(mode, "args") == 0) {
    for (int i = 2; i < argc; ++i) printf("[%s]\n", argv[i]);
    return 0;
  }
  if (strcmp(mode, "spin") == 0) {
    for (;;) usleep(2000);
  }
  if (strcmp(mode, "post") == 0 && argc >= 6) {
    const bool ok = platform::PostMessage(static_cast<platform::WindowHandle>(strtoul(argv[2], nullptr, 10)),
                                          static_cast<uint32_t>(strtoul(argv[3], nullptr, 0)),
                                          strtoull(argv[4], nullptr, 10), strtoll(argv[5], nullptr, 10));
    return ok ? 0 : 1;
  }
  if (strcmp(mode, "idle") == 0) {
    std::atomic<long> tid{0};
    std::atomic<bool> done{false};
    std::thread other([&] {
      tid = syscall(SYS_gettid);
      while (!done) usleep(1000);
    });
    while (tid == 0) usleep(1000);
    const bool ok = platform::SetOwnProcessIdle();
    printf("%d %d %d\n", ok ? 1 : 0, getpriority(PRIO_PROCESS, 0),
           getpriority(PRIO_PROCESS, static_cast<id_t>(tid.load())));
    done = true;
    other.join();
    return 0;
  }
  if (strcmp(mode, "replace") == 0 && argc >= 3) {
    if (!platform::RemoveUnfinishedFilesOnSignals()) return 1;
    platform::AtomicFileWriter writer;
    FILE* f = writer.Open(std::string_view(argv[2]));
    if (!f || fputs("half of it", f) < 0 || fflush(f) != 0) return 1;
    printf("ready\n");
    fflush(stdout);
    for (;;) usleep(2000);
  }
  if (strcmp(mode, "tree") == 0 && argc >= 3) {
    const bool deaf = strcmp(argv[2], "deaf") == 0;
    if (deaf) signal(SIGTERM, SIG_IGN);
    const pid_t writer = Fork([] {
      for (;;) {
        if (write(1, "tick\n", 5) < 0) _exit(1);
        usleep(10000);
      }
    });
    const pid_t sleeper = Fork([] {
      for (;;) pause();
    });
    printf("pids %d %d\n", static_cast<int>(writer), static_cast<int>(sleeper));
    fflush(stdout);
    if (strcmp(argv[2], "leave") == 0) return 0;
    for (;;) pause();
  }
  if (strcmp(mode, "abort") == 0) abort();
  if (strcmp(mode, "fds") == 0) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 1;
    while (dirent* e = readdir(d)) {
      const int fd = atoi(e->d_name);
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && fd > 2 && fd != dirfd(d)) printf("%d\n", fd);
    }
    closedir(d);
    return 0;
  }
  return 2;
}
