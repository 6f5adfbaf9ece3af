#pragma once
// The registration list: every built-in data kind and node kind with its factory, in the order
// the registry is filled (which is also the order hosts enumerate node kinds in).
#include <cstddef>
#include <cstdint>

#include "ImageGraph/PictureProcessMaster.h"

namespace imagegraph {

struct BuiltinDataKind {
  uint32_t kind;
  DataTypeFactory factory;
};

struct BuiltinProcessKind {
  uint32_t kind;
  ProcessFactory factory;
};

// The tables and their lengths.
const BuiltinDataKind* BuiltinDataKinds(size_t& count);
const BuiltinProcessKind* BuiltinProcessKinds(size_t& count);

}  // namespace imagegraph
