// InitPictureProcess: fills the registry from the registration list (BuiltinKinds.cpp).
#include "ImageGraph/InitPictureProcess.h"

#include "BuiltinKinds.h"
#include "ImageGraph/PictureProcessMaster.h"

// Walks the built-in data kinds first and the process kinds second, handing each kind with its
// factory to PictureProcessMaster; both table calls fill the same count, so each loop must follow
// its own call.
bool InitPictureProcess() {
  size_t count = 0;
  const imagegraph::BuiltinDataKind* data = imagegraph::BuiltinDataKinds(count);
  for (size_t i = 0; i < count; ++i) PictureProcessMaster::RegisterDataType(data[i].kind, data[i].factory);
  const imagegraph::BuiltinProcessKind* nodes = imagegraph::BuiltinProcessKinds(count);
  for (size_t i = 0; i < count; ++i) PictureProcessMaster::RegisterProcess(nodes[i].kind, nodes[i].factory);
  return true;
}
