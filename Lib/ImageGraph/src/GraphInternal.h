#pragma once
// Internal helpers of the graph: record lookups shared by the editing operations and the
// graph file reader.
#include <cstdint>
#include <vector>

#include "ImageGraph/PictureProcessMaster.h"

struct PictureProcessMaster::Impl {
  // The records in list order (a snapshot: records may be deleted while walking it).
  static std::vector<ConnectionReference*> All(PictureProcessMaster& g);
  static ConnectionReference* FirstFrom(PictureProcessMaster& g, uint32_t process, uint32_t pin);
  static ConnectionReference* FirstTo(PictureProcessMaster& g, uint32_t process, uint32_t pin);
  static bool Contains(PictureProcessMaster& g, ConnectionReference* record);
  static bool Append(PictureProcessMaster& g, uint32_t s, uint32_t sp, uint32_t d, uint32_t dp);
  static bool RemoveTo(PictureProcessMaster& g, uint32_t process, uint32_t pin);
  static ConnectionReference* Binding(PictureProcessMaster& g, bool input, uint32_t k);
  static std::vector<uint32_t> PinsToClear(PictureProcessMaster& g, PictureProcess& node, uint32_t index,
                                           bool input);

  // Graph file: reads an image into an empty graph (the staging graph of ReadFromMem).
  static bool ReadImage(PictureProcessMaster& g, MemBlockDesc& block);
  // Moves the nodes and records of `from` into `to` (which is empty).
  static void TakeOver(PictureProcessMaster& to, PictureProcessMaster& from);
};
