#pragma once
// The receiver of the library's notification messages (thumbnail ready, progress). The host
// derives from it and hands a pointer; a null receiver drops the message. Post is called on
// whatever thread the library happens to run (the pool's workers included) and must not
// block: queue the message and return.
#include <cstdint>

#include "TARVENPanoramaProject/TARVENPanoramaProjectExport.h"

class TARVENPANORAMAPROJECT_EXPORT TARVENPanoramaNotify {
 public:
  virtual ~TARVENPanoramaNotify();
  virtual void Post(uint32_t message, uint64_t wParam, int64_t lParam) = 0;
};
