/*
 * Wraps a Mersenne Twister engine, seeded either with a given number for repeatable sequences or
 * from the system, and derives integers and doubles from it. Each draw advances the same engine,
 * so the order of calls decides the values.
 */
#include "Platform/Random.h"

#include <random>
#include <sys/random.h>

namespace platform {

struct Random::Engine {
  std::mt19937 mt;
};

uint32_t SystemRandom32() {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  std::random_device device;
  return device();
}

Random::Random() : m_Engine(std::make_unique<Engine>()) { SeedFromSystem(); }
Random::Random(uint32_t seed) : m_Engine(std::make_unique<Engine>()) { Seed(seed); }
Random::~Random() = default;
// A moved-from object has no engine left: it may only be destroyed or assigned to.
Random::Random(Random&&) noexcept = default;
Random& Random::operator=(Random&&) noexcept = default;

void Random::Seed(uint32_t seed) { m_Engine->mt.seed(seed); }

void Random::SeedFromSystem() {
  std::seed_seq seq{SystemRandom32(), SystemRandom32(), SystemRandom32(), SystemRandom32()};
  m_Engine->mt.seed(seq);
}

// Keeps the top 15 of 32 bits, giving 0 to 32767.
int Random::Rand15() { return static_cast<int>(m_Engine->mt() >> 17); }

uint32_t Random::Next32() { return m_Engine->mt(); }

double Random::NextDouble() {
  // 53 random bits scaled into [0, 1).
  const uint64_t hi = m_Engine->mt() >> 5, lo = m_Engine->mt() >> 6;
  return static_cast<double>(hi * 67108864u + lo) * (1.0 / 9007199254740992.0);
}

uint32_t Random::Below(uint32_t bound) {
  if (bound == 0) return 0;
  // Rejection of the incomplete last block avoids modulo bias.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  uint32_t v;
  do {
    v = m_Engine->mt();
  } while (v >= limit);
  return v % bound;
}

}  // namespace platform
