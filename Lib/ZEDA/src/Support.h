#pragma once
// Helpers shared by the ZEDA sources.
#include <cstdint>
#include <memory>

#include "Platform/ParallelBlocks.h"
#include "Platform/Random.h"
#include "ZEDA/ZEDA.h"

namespace zeda {

// A status text to the progress object, or as a UTF-8 line to standard output without one.
void SendStatus(ZedaProgress* progress, const wchar_t* text);

// The random numbers of one call: the caller's source, or a private generator seeded from
// the system.
class Draws {
 public:
  explicit Draws(ZedaRandom* source);
  bool Next(uint32_t& value);

 private:
  ZedaRandom* m_Source;
  std::unique_ptr<platform::Random> m_Own;
};

// Moves the non-null images and their exposure times to the front of both arrays, in their
// order; entries from the returned count on keep their old contents.
uint32_t CompactSeries(RasterImage** images, double* exposures, uint32_t count);

// True when every one of the n exposure times is a positive finite number.
bool ExposuresUsable(const double* exposures, uint32_t n);

// log2 of an exposure time: the unit of the response curves.
double Log2Exposure(double t);

struct ImageDeleter {
  void operator()(RasterImage* image) const { delete_RasterImage(image); }
};
// An image made with new_RasterImage, deleted through its virtual destructor.
using ImagePtr = std::unique_ptr<RasterImage, ImageDeleter>;

// How many threads share a loop over the rows of an image: the processors this process may
// run on (its CPU affinity), at most 64, and at most the limit of SetRowWorkerLimit.
uint32_t RowWorkers();

using platform::ParallelBlocks;

}  // namespace zeda
