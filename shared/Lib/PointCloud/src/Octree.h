// The spatial index of a cloud: a cube centred at the origin (the scanner position), split
// into eight children recursively, whose leaves hold up to 16 point indices. Nodes are
// 65-byte records in one swappable memory block, fronted by a direct-mapped write-back
// cache. The octree holds indices only; positions are always read from the document.
//
// Not thread-safe: an octree belongs to one handle and is used by one thread at a time.
// Node operations report false or kNoNode; AddPoint gives 0 inserted, 1 failure, 2 no
// position; RemovePoint gives 0 removed, 3 not found or failure. Nothing throws.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include "BlockStoreMT/MemBlockDesc.h"
#include "Duduvur/Vector.h"
#include "OctreeNode.h"
#include "Platform/Random.h"

class File;
struct _PointCloud_Point;

// Inner nodes at this depth or above choose their child by position; deeper ones at random,
// so that coincident points spread instead of splitting without end.
inline constexpr int kGeometricDepthLimit = 23;

class Octree {
public:
    // Centre at the origin, edge length 1.0.
    Octree();
    // The edge length is rounded up to a power of two of at least 1.0 (a non-finite one is
    // taken as 1.0; the cube grows as needed).
    Octree(const duduvur::vector3d& centre, double edgeLength);
    Octree(const Octree&) = delete;
    Octree& operator=(const Octree&) = delete;
    virtual ~Octree();

    // Inserts the indices 0 .. points - 1 of the document's records all at once into an
    // octree that holds nothing yet, with the same result as AddRecord for each of them in
    // turn (records without position are passed over), in a few sequential passes over the
    // positions instead of one descent per point. `ready` is called once the positions are
    // read and the cells known. kBuildOneByOne, with nothing changed, when the points are
    // better inserted one by one: in scan order (consecutive points close together, where
    // each insertion finds the last one's nodes at hand), or when they must be: a point
    // outside the cube (the root would grow), more than a leaf's points so close that the
    // random levels are reached, no positions at all, or more memory than kBuildMemory for
    // the positions. kBuildFailed when the node block
    // could not be written (the octree is then unusable).
    // `inScanOrderToo` builds all at once also for points in scan order (the result is the
    // same either way).
    int BuildAll(const File& document, uint32_t points, const std::function<void()>& ready,
                 bool inScanOrderToo = false);
    static constexpr int kBuildDone = 0;
    static constexpr int kBuildFailed = 1;
    static constexpr int kBuildOneByOne = 3;
    static constexpr uint64_t kBuildMemory = uint64_t(2) << 30;

    int AddPoint(const File& document, int32_t index);
    // AddPoint for a record the caller has read already (bulk builds read records in blocks).
    int AddRecord(const File& document, int32_t index, const _PointCloud_Point& record);
    int RemovePoint(const _PointCloud_Point& record, int32_t index);
    bool ContainsPoint(int32_t index, const _PointCloud_Point& record);

    // The cone query: a new block of u32 point indices within halfAngle (degrees) of the
    // direction (azimuth, elevation in degrees) from the origin, in the order found; null
    // when no point lies in the cone. The caller deletes the block.
    MemBlockDesc* QueryCone(const File& document, double azimuth, double elevation,
                            double halfAngle);

    // Edge length of a cube centred at the origin that holds the box (min xyz, max xyz).
    static double BoxToCube(const float box[6]);

    uint64_t AllocNode(const _Node& node);
    bool WriteNode(uint64_t number, const _Node& node);
    bool ReadNode(uint64_t number, _Node& node);
    bool FreeNode(uint64_t number);
    // Appends the numbers of all leaves under number to *chain (a new ChainNode heads an
    // empty chain). A failed read deletes the whole chain and gives false.
    bool CollectLeaves(uint64_t number, Chain*& chain);

    // Persistence of the native format.
    bool WriteNodes(FILE* stream);
    bool ReadNodes(FILE* stream);
    void SetGeometry(const duduvur::vector3d& centre, double edgeLength, uint64_t root,
                     uint64_t freeHead);
    void FlushCache();
    // Checks a node block read from a file: the root and every child link lie inside the
    // node count, each node is reached at most once, leaves and inner nodes are what they
    // claim, and the free list is a chain of free nodes. False for a damaged block.
    bool CheckStructure();

    uint64_t Root() const { return m_Root; }
    const duduvur::vector3d& Centre() const { return m_Centre; }
    double EdgeLength() const { return m_EdgeLength; }
    uint64_t FreeHead() const { return m_FreeHead; }
    uint64_t NodeCount() const { return m_NodeCount; }
    // Cache slots the nodes have reached since the cache was last cleared (see Cache).
    uint64_t CachedSlots() const { return m_Cache->UsedSlots(); }
    double QueryFactor() const { return m_QueryFactor; }
    void SetQueryFactor(double factor) { m_QueryFactor = factor; }
    bool IsModified() const { return m_Modified != 0; }
    // Reseeds the generator that places coincident points below the geometric depth limit.
    void SeedRandom(uint32_t seed) { m_Random.Seed(seed); }

private:
    struct QueryState;
    // The path of the last insertion through the geometric levels: each entry is a node and
    // its cell, the positions p with lo < p <= hi on each axis (inside the root cube) that
    // the descent leads through it. The next insertion starts at the deepest entry whose
    // cell holds the new point instead of at the root; it reaches the same leaf.
    struct PathLevel {
        uint64_t node;
        int depth;
        duduvur::vector3d centre;
        double length;
        double lo[3];
        double hi[3];
    };
    struct Path {
        PathLevel level[kGeometricDepthLimit + 2];
        int count = 0;
    };

    void Initialise(const duduvur::vector3d& centre, double edgeLength);
    int InsertIndex(uint64_t node, int depth, int32_t index, const duduvur::vector3d& position,
                    const File& document, const duduvur::vector3d& centre, double length,
                    Path* path);
    bool GrowRoot();
    // Path from the root to the leaf that holds index, for a record at position.
    Stack* FindPath(int32_t index, const duduvur::vector3d& position);
    bool FindInSubtree(uint64_t node, int32_t index, Stack*& path, int depth);
    // CollectLeaves below number; tail is the last node of the chain (null when empty).
    bool CollectLeavesAfter(uint64_t number, Chain*& chain, Chain*& tail);
    void QueryNode(QueryState& q, uint64_t node, const float box[6],
                   const duduvur::vector3d& centre, double length, int depth);
    void QueryLeaf(QueryState& q, uint64_t leaf);
    void QueryLeafNode(QueryState& q, const _Node& leaf);

    std::unique_ptr<MemBlockDesc> m_Store;
    std::unique_ptr<Cache<_Node, uint64_t>> m_Cache;
    uint64_t m_Root = 0;
    duduvur::vector3d m_Centre;
    double m_EdgeLength = 1.0;
    uint64_t m_FreeHead = kNoNode;
    uint64_t m_NodeCount = 0;
    double m_QueryFactor = 1.0;
    uint8_t m_Modified = 0;
    platform::Random m_Random;
    Path m_Path;
};

// Child index of position p in the cube (c, L): 4 [x > cx] + 2 [y > cy] + [z > cz]; -1 when
// outside the closed cube.
int ChildIndex(const duduvur::vector3d& p, const duduvur::vector3d& c, double length);
duduvur::vector3d ChildCentre(const duduvur::vector3d& c, double length, int child);
duduvur::vector3d CubeCorner(const duduvur::vector3d& c, double length, int corner);
