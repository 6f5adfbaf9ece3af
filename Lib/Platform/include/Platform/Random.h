#pragma once
// A private random generator (Mersenne twister mt19937) for each object that needs one,
// seeded from the system unless a seed is given (tests). Not shared between threads: one
// generator per user. Code written for rand() with RAND_MAX 32767 takes Rand15.
#include "Platform/PlatformExport.h"

#include <cstdint>
#include <memory>

namespace platform {

inline constexpr int kRandMax15 = 32767;

class PLATFORM_EXPORT Random {
 public:
  Random();                       // seeded from the system (std::random_device)
  explicit Random(uint32_t seed);  // reproducible sequence
  ~Random();
  Random(Random&&) noexcept;
  Random& operator=(Random&&) noexcept;

  void Seed(uint32_t seed);
  void SeedFromSystem();

  int Rand15();           // 0 .. 32767, uniform (the top 15 bits of one draw)
  uint32_t Next32();      // full 32-bit draw (what rand_s gives)
  double NextDouble();    // uniform in [0, 1)
  // Uniform integer in [0, bound) without modulo bias; 0 when bound is 0.
  uint32_t Below(uint32_t bound);

 private:
  struct Engine;
  std::unique_ptr<Engine> m_Engine;
};

// 32 bits from the operating system's generator (getrandom), for seeds and unique names.
PLATFORM_EXPORT uint32_t SystemRandom32();

}  // namespace platform
