#pragma once
// A loop over an index range spread over a few threads, for work whose items are independent
// (the rows of an image, the photos of a series).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

// Runs body(begin, end) over the blocks of `block` consecutive indices of [0, n) on at most
// `threads` threads, the calling thread among them. Each block runs once, on whichever thread
// takes it next, so a body writes only results of its own indices and the outcome does not
// depend on the number of threads. A thread that cannot start leaves its blocks to the
// others. When a body throws, the blocks not yet taken are skipped and the first exception
// is thrown again on the calling thread after every thread has ended.
template <class Body>
void ParallelBlocks(uint32_t n, uint32_t block, uint32_t threads, const Body& body) {
  if (n == 0) return;
  block = std::max(block, 1u);
  const uint32_t blocks = n / block + (n % block != 0);
  threads = std::max(1u, std::min(threads, blocks));
  std::atomic<uint32_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex errorLock;
  auto work = [&] {
    try {
      for (uint32_t b = next.fetch_add(1); b < blocks && !failed.load(); b = next.fetch_add(1)) {
        const uint32_t begin = b * block;
        body(begin, std::min(n - begin, block) + begin);
      }
    } catch (...) {
      std::lock_guard<std::mutex> hold(errorLock);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  std::vector<std::thread> helpers;
  for (uint32_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace platform
