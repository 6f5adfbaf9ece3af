/*
 * Common support for the sampling, solving and tone code: status output, random draws, compacting
 * an image series, checks on exposure times and the thread count for row loops. A caller's
 * progress object or random source is used when there is one; otherwise text goes to standard
 * output and numbers come from a generator the Draws object owns. The row worker limit is the only
 * state shared between calls, hence atomic.
 */
#include "Support.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "Platform/Text.h"
#include "Platform/Thread.h"
#include "ZEDA/ZedaDetail.h"

ZedaProgress::~ZedaProgress() = default;
void ZedaProgress::Start() {}
void ZedaProgress::Status(const wchar_t*) {}
void ZedaProgress::TaskDone(uint32_t) {}

ZedaRandom::~ZedaRandom() = default;

struct ZedaSeededRandom::Engine {
  platform::Random random;
  explicit Engine(uint32_t seed) : random(seed) {}
};

ZedaSeededRandom::ZedaSeededRandom(uint32_t seed) : m_Engine(new Engine(seed)) {}
ZedaSeededRandom::~ZedaSeededRandom() { delete m_Engine; }
bool ZedaSeededRandom::Draw(uint32_t& value) {
  value = m_Engine->random.Next32();
  return true;
}

namespace zeda {

void SendStatus(ZedaProgress* progress, const wchar_t* text) {
  if (progress) {
    progress->Status(text);
    return;
  }
  const std::string line = platform::WideToUtf8(text);
  std::printf("%s\n", line.c_str());
}

Draws::Draws(ZedaRandom* source) : m_Source(source) {
  if (!m_Source) m_Own = std::make_unique<platform::Random>();
}

bool Draws::Next(uint32_t& value) {
  if (m_Source) return m_Source->Draw(value);
  value = m_Own->Next32();
  return true;
}

uint32_t CompactSeries(RasterImage** images, double* exposures, uint32_t count) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // n never passes i, so no entry is overwritten before it is read: {A, null, B} becomes {A, B,
    // B} with 2 returned.
    if (!images[i]) continue;
    images[n] = images[i];
    exposures[n] = exposures[i];
    ++n;
  }
  return n;
}

bool ExposuresUsable(const double* exposures, uint32_t n) {
  // The negated comparison makes a NaN fail too; an empty list passes.
  for (uint32_t i = 0; i < n; ++i)
    if (!(exposures[i] > 0.0) || !std::isfinite(exposures[i])) return false;
  return true;
}

double Log2Exposure(double t) { return std::log(t) / std::log(2.0); }

namespace {
std::atomic<uint32_t> g_RowWorkerLimit{0};
}  // namespace

void SetRowWorkerLimit(uint32_t limit) { g_RowWorkerLimit = limit; }

uint32_t RowWorkers() {
  uint32_t n = std::min(64u, std::max(1u, platform::ProcessorCount()));
  // A limit of 0 means no limit.
  const uint32_t limit = g_RowWorkerLimit.load();
  if (limit > 0) n = std::min(n, limit);
  return n;
}

}  // namespace zeda
