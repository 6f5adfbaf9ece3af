#pragma once
// Internal helpers of the graph: record lookups shared by the editing operations and the
// graph file reader.
#include <cstdint>
#include <unordered_map>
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

  // Lookups of a graph that does not change for a while: its nodes by index, its external
  // pin counts and the first record at each external pin.
  struct Frozen {
    std::vector<PictureProcess*> nodes;
    uint32_t inputCount = kOwnPins, outputCount = kOwnPins;
    std::unordered_map<uint32_t, ConnectionReference*> fromExternal, toExternal;
  };
  // While it lives, every graph inside the given nodes (at any depth) answers GetProcess, its
  // pin counts and its external pin bindings on this thread from a table made at the start
  // instead of walking its lists. For the connection sweeps of the graph file reader, during
  // which only the graph being read changes: nodes connected there forward through nested
  // graphs, which would otherwise walk every nested record on each connection.
  class FreezeNested {
   public:
    explicit FreezeNested(const std::vector<PictureProcess*>& nodes);
    ~FreezeNested();
    FreezeNested(const FreezeNested&) = delete;
    FreezeNested& operator=(const FreezeNested&) = delete;

   private:
    std::unordered_map<const PictureProcessMaster*, Frozen> m_Graphs;
    const std::unordered_map<const PictureProcessMaster*, Frozen>* m_Previous;
  };
  // The table of g while a FreezeNested scope holds it on this thread, else null.
  static const Frozen* FrozenOf(const PictureProcessMaster& g);

  // Graph file: reads an image into an empty graph (the staging graph of ReadFromMem).
  static bool ReadImage(PictureProcessMaster& g, MemBlockDesc& block);
  // Moves the nodes and records of `from` into `to` (which is empty).
  static void TakeOver(PictureProcessMaster& to, PictureProcessMaster& from);
};

namespace imagegraph {

// How the graph file reader connects its records on the calling thread: false (the default)
// tries again only the records whose connection can have changed; true connects every record
// in every sweep, as designed. Both make the same graph; the tests compare them.
IMAGEGRAPH_EXPORT void SetEverySweepConnectsEveryRecord(bool every);

}  // namespace imagegraph
