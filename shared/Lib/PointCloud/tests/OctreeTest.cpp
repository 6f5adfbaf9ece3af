// The octree: splitting, growing, removal, the node cache, coincident points, and the cone
// query against brute force on random clouds with clusters of identical points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "CloudFormat.h"
#include "CloudTestUtil.h"
#include "Octree.h"
#include "PointPosition.h"

namespace {

std::unique_ptr<File> NewDocument()
{
    return std::unique_ptr<File>(ThisCloudFormat().create(L"x", 0));
}

uint64_t CountLeaves(Octree& tree)
{
    Chain* chain = nullptr;
    if (!tree.CollectLeaves(tree.Root(), chain))
        return 0;
    const uint64_t n = chain ? chain->Count() : 0;
    DeleteChain(chain);
    return n;
}

TEST(Octree, SeventeenthPointSplitsRoot)
{
    auto doc = NewDocument();
    Octree tree(duduvur::vector3d(0, 0, 0), 64);
    for (int i = 0; i < 17; ++i) {
        const float s = (i % 2) ? 1.0f : -1.0f;
        ASSERT_EQ(doc->SetPoint(-1, CartesianPoint(s * (i + 1), float(i % 3) - 1, 2)), i);
        ASSERT_EQ(tree.AddPoint(*doc, i), 0);
    }
    _Node root;
    ASSERT_TRUE(tree.ReadNode(tree.Root(), root));
    EXPECT_EQ(root.flags & NodeLeaf, 0);
    EXPECT_GE(CountLeaves(tree), 2u);
    for (int i = 0; i < 17; ++i) {
        _PointCloud_Point p;
        ASSERT_TRUE(doc->GetPoint(i, p));
        EXPECT_TRUE(tree.ContainsPoint(i, p)) << i;
    }
    EXPECT_TRUE(tree.IsModified());
}

TEST(Octree, OutsidePointGrowsRoot)
{
    auto doc = NewDocument();
    Octree tree;
    EXPECT_DOUBLE_EQ(tree.EdgeLength(), 1.0);
    ASSERT_EQ(doc->SetPoint(-1, CartesianPoint(3, -0.2f, 0.1f)), 0);
    ASSERT_EQ(tree.AddPoint(*doc, 0), 0);
    EXPECT_DOUBLE_EQ(tree.EdgeLength(), 8.0);
    EXPECT_EQ(tree.Centre(), duduvur::vector3d(0, 0, 0));
    // With an inner root every octant moves into the new child facing the centre.
    for (int i = 1; i < 40; ++i) {
        ASSERT_EQ(doc->SetPoint(-1, CartesianPoint(float(i % 7) - 3, float(i % 5) - 2, 1)), i);
        ASSERT_EQ(tree.AddPoint(*doc, i), 0);
    }
    ASSERT_EQ(doc->SetPoint(-1, CartesianPoint(-100, 50, 20)), 40);
    ASSERT_EQ(tree.AddPoint(*doc, 40), 0);
    EXPECT_DOUBLE_EQ(tree.EdgeLength(), 256.0);
    for (int i = 0; i <= 40; ++i) {
        _PointCloud_Point p;
        ASSERT_TRUE(doc->GetPoint(i, p));
        EXPECT_TRUE(tree.ContainsPoint(i, p)) << i;
    }
}

TEST(Octree, RecordWithoutPosition)
{
    auto doc = NewDocument();
    Octree tree;
    _PointCloud_Point p = CartesianPoint(1, 1, 1);
    p.component[CompY].present = 0;
    ASSERT_EQ(doc->SetPoint(-1, p), 0);
    EXPECT_EQ(tree.AddPoint(*doc, 0), 2);
    EXPECT_EQ(tree.AddPoint(*doc, 5), 1);
    EXPECT_FALSE(tree.IsModified());
}

TEST(Octree, RemovingFreesEmptiedNodesButNotRoot)
{
    auto doc = NewDocument();
    Octree tree(duduvur::vector3d(0, 0, 0), 16);
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(doc->SetPoint(-1, CartesianPoint(-1, -1, -1 - 0.01f * i)), i);
        ASSERT_EQ(tree.AddPoint(*doc, i), 0);
    }
    ASSERT_EQ(doc->SetPoint(-1, CartesianPoint(5, 5, 5)), 16);
    ASSERT_EQ(tree.AddPoint(*doc, 16), 0);
    EXPECT_EQ(tree.FreeHead(), kNoNode);
    _PointCloud_Point lonely;
    ASSERT_TRUE(doc->GetPoint(16, lonely));
    EXPECT_EQ(tree.RemovePoint(lonely, 16), 0);
    EXPECT_FALSE(tree.ContainsPoint(16, lonely));
    EXPECT_NE(tree.FreeHead(), kNoNode);
    EXPECT_EQ(tree.RemovePoint(lonely, 16), 3);
    for (int i = 0; i < 16; ++i) {
        _PointCloud_Point p;
        ASSERT_TRUE(doc->GetPoint(i, p));
        ASSERT_EQ(tree.RemovePoint(p, i), 0) << i;
    }
    _Node root;
    ASSERT_TRUE(tree.ReadNode(tree.Root(), root));
    EXPECT_EQ(root.flags & NodeFree, 0);
    // Freed nodes are reused before the store grows.
    const uint64_t count = tree.NodeCount();
    ASSERT_EQ(tree.AddPoint(*doc, 16), 0);
    EXPECT_EQ(tree.NodeCount(), count);
    EXPECT_TRUE(tree.CheckStructure());
}

uint64_t FreeListLength(Octree& tree)
{
    uint64_t n = 0;
    for (uint64_t f = tree.FreeHead(); f != kNoNode && n <= tree.NodeCount(); ++n) {
        _Node node;
        if (!tree.ReadNode(f, node) || !(node.flags & NodeFree))
            return ~uint64_t(0);
        f = node.payload.nextFree;
    }
    return n;
}

std::vector<int32_t> LeafFirstIndices(Octree& tree, Chain* chain)
{
    std::vector<int32_t> out;
    for (Chain* c = chain; c; c = c->m_Next) {
        _Node n;
        EXPECT_TRUE(tree.ReadNode(static_cast<ChainNode*>(c)->m_Node, n));
        EXPECT_NE(n.flags & NodeLeaf, 0);
        const int32_t first = n.payload.index[0];  // a copy: the field is packed
        out.push_back(first);
    }
    return out;
}

// Root (edge 64) with a leaf in octant 0 holding point 0, and in octant 7 a branch of two
// inner levels: leaf A (points 1 to 16 around (20, 20, 20)) and leaf B (point 17 at
// (30, 30, 30)).
void BuildBranch(File& doc, Octree& tree)
{
    ASSERT_EQ(doc.SetPoint(-1, CartesianPoint(-5, -5, -5)), 0);
    for (int i = 1; i <= 16; ++i)
        ASSERT_EQ(doc.SetPoint(-1, CartesianPoint(20 + 0.1f * i, 20, 20)), i);
    ASSERT_EQ(doc.SetPoint(-1, CartesianPoint(30, 30, 30)), 17);
    for (int i = 0; i <= 17; ++i)
        ASSERT_EQ(tree.AddPoint(doc, i), 0) << i;
    ASSERT_EQ(tree.EdgeLength(), 64.0);
}

TEST(Octree, RemovingTheLastPointsFreesEveryEmptiedNodeUpToTheRoot)
{
    auto doc = NewDocument();
    Octree tree;
    BuildBranch(*doc, tree);
    const uint64_t nodes = tree.NodeCount();
    EXPECT_EQ(nodes, 6u);  // root, its two children, the inner node below 7, A and B
    EXPECT_EQ(FreeListLength(tree), 0u);

    _PointCloud_Point p;
    ASSERT_TRUE(doc->GetPoint(17, p));
    ASSERT_EQ(tree.RemovePoint(p, 17), 0);
    EXPECT_EQ(FreeListLength(tree), 1u);  // leaf B only: its parent still holds A
    for (int i = 1; i <= 16; ++i) {
        ASSERT_TRUE(doc->GetPoint(i, p));
        ASSERT_EQ(tree.RemovePoint(p, i), 0) << i;
    }
    // A, then the inner node above it and the child of the root that held the branch.
    EXPECT_EQ(FreeListLength(tree), 4u);
    _Node root;
    ASSERT_TRUE(tree.ReadNode(tree.Root(), root));
    EXPECT_EQ(root.flags, 0);
    for (int k = 0; k < 8; ++k) {
        const uint64_t child = root.payload.child[k];  // a copy: the field is packed
        EXPECT_EQ(child == kNoNode, k != 0) << k;
    }
    EXPECT_TRUE(tree.CheckStructure());

    // The last point gone, the root stays as an inner node without children.
    ASSERT_TRUE(doc->GetPoint(0, p));
    ASSERT_EQ(tree.RemovePoint(p, 0), 0);
    EXPECT_EQ(FreeListLength(tree), 5u);
    ASSERT_TRUE(tree.ReadNode(tree.Root(), root));
    EXPECT_EQ(root.flags & NodeFree, 0);
    EXPECT_TRUE(tree.CheckStructure());
    // Freed nodes are taken again before the store grows.
    for (int i = 0; i <= 17; ++i)
        ASSERT_EQ(tree.AddPoint(*doc, i), 0) << i;
    EXPECT_EQ(tree.NodeCount(), nodes);
    EXPECT_EQ(FreeListLength(tree), 0u);
}

TEST(Octree, CollectLeavesInChildOrderAfterExistingLinks)
{
    auto doc = NewDocument();
    Octree tree;
    BuildBranch(*doc, tree);
    Chain* chain = nullptr;
    ASSERT_TRUE(tree.CollectLeaves(tree.Root(), chain));
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->Count(), 3u);
    EXPECT_EQ(LeafFirstIndices(tree, chain), (std::vector<int32_t>{0, 1, 17}));
    // A second walk appends behind what the chain holds.
    _Node root;
    ASSERT_TRUE(tree.ReadNode(tree.Root(), root));
    ASSERT_TRUE(tree.CollectLeaves(root.payload.child[7], chain));
    EXPECT_EQ(LeafFirstIndices(tree, chain), (std::vector<int32_t>{0, 1, 17, 1, 17}));
    DeleteChain(chain);
    // A walk that meets an unreadable node deletes the chain.
    chain = nullptr;
    ASSERT_TRUE(tree.CollectLeaves(tree.Root(), chain));
    EXPECT_FALSE(tree.CollectLeaves(tree.NodeCount() + 3, chain));
    EXPECT_EQ(chain, nullptr);
}

TEST(Octree, PointsOnCellBordersStayFindable)
{
    // A lattice whose points lie on the borders of the cells (edge 64, step 4), inserted in
    // lattice order and in reverse: each insertion after the first starts from the path of
    // the one before, and every point must land in the leaf that a descent from the root
    // finds.
    for (bool reverse : {false, true}) {
        auto doc = NewDocument();
        Octree tree(duduvur::vector3d(0, 0, 0), 64);
        int32_t count = 0;
        for (int x = -32; x <= 32; x += 4)
            for (int y = -32; y <= 32; y += 4)
                for (int z = -32; z <= 32; z += 8) {
                    const int s = reverse ? -1 : 1;
                    ASSERT_EQ(doc->SetPoint(-1, CartesianPoint(float(s * x), float(s * y), float(s * z))),
                              count);
                    ASSERT_EQ(tree.AddPoint(*doc, count), 0);
                    ++count;
                }
        EXPECT_EQ(tree.EdgeLength(), 64.0);
        for (int32_t i = 0; i < count; ++i) {
            _PointCloud_Point p;
            ASSERT_TRUE(doc->GetPoint(i, p));
            EXPECT_TRUE(tree.ContainsPoint(i, p)) << i << (reverse ? " reverse" : "");
        }
    }
}

TEST(Octree, CacheSlotSharedByNodeAndItsModulus)
{
    Octree tree;
    _Node filler;
    MakeEmptyLeaf(filler);
    while (tree.NodeCount() <= 161319)
        ASSERT_NE(tree.AllocNode(filler), kNoNode);
    _Node a;
    MakeEmptyLeaf(a);
    a.payload.index[0] = 1234;
    _Node b;
    MakeEmptyLeaf(b);
    b.payload.index[0] = 5678;
    ASSERT_TRUE(tree.WriteNode(0, a));
    ASSERT_TRUE(tree.WriteNode(161319, b));  // evicts node 0 into the store
    _Node back;
    ASSERT_TRUE(tree.ReadNode(0, back));     // evicts 161319
    const int32_t first = back.payload.index[0];
    EXPECT_EQ(first, 1234);
    ASSERT_TRUE(tree.ReadNode(161319, back));
    const int32_t second = back.payload.index[0];
    EXPECT_EQ(second, 5678);
    EXPECT_FALSE(tree.ReadNode(tree.NodeCount(), back));
    EXPECT_FALSE(tree.WriteNode(tree.NodeCount() + 1, a));
}

// The node cache makes slots empty only as far as node numbers reach them: a small octree
// neither touches nor clears all 161,319 slots (12 MB) when it is made, loaded or written.
TEST(Octree, CacheClearsOnlyTheSlotsItUsed)
{
    using NodeCache = Cache<_Node, uint64_t>;
    NodeCache cache;
    EXPECT_EQ(cache.UsedSlots(), 0u);
    _Node a, out;
    MakeEmptyLeaf(a);
    a.payload.index[0] = 42;
    cache.Put(3, a, true);
    EXPECT_EQ(cache.UsedSlots(), 4u);
    ASSERT_TRUE(cache.Get(3, out));
    const int32_t stored = out.payload.index[0];  // a copy: the field is packed
    EXPECT_EQ(stored, 42);
    EXPECT_TRUE(cache.IsDirty(3));
    EXPECT_FALSE(cache.Contains(3 + NodeCache::kSlots));  // same slot, other key
    // Slots below the one written are empty, those above never used: both miss.
    uint64_t key = 0;
    for (uint64_t n : {uint64_t(0), uint64_t(2), uint64_t(4), NodeCache::kSlots - 1}) {
        EXPECT_FALSE(cache.Get(n, out)) << n;
        EXPECT_FALSE(cache.IsDirty(n)) << n;
        EXPECT_EQ(cache.Find(n), nullptr) << n;
        cache.Peek(n, key, out);
        EXPECT_EQ(key, ~uint64_t(0)) << n;
        EXPECT_EQ(cache.ResidentKey(n), ~uint64_t(0)) << n;
    }
    cache.Clear();
    EXPECT_EQ(cache.UsedSlots(), 0u);
    EXPECT_FALSE(cache.Get(3, out));
    EXPECT_FALSE(cache.IsDirty(3));
    // The last slot reached makes every slot below it empty and usable.
    cache.Put(NodeCache::kSlots * 2 - 1, a, false);
    EXPECT_EQ(cache.UsedSlots(), NodeCache::kSlots);
    EXPECT_TRUE(cache.Contains(NodeCache::kSlots * 2 - 1));
    EXPECT_FALSE(cache.IsDirty(NodeCache::kSlots - 1));
    EXPECT_FALSE(cache.Get(17, out));
    // An octree of a few points uses the slots of its few nodes.
    auto doc = NewDocument();
    Octree tree(duduvur::vector3d(0, 0, 0), 1024);
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(doc->SetPoint(-1, CartesianPoint(float(i * 10 - 200), float(i % 7), float(i % 3))), i);
        ASSERT_EQ(tree.AddPoint(*doc, i), 0);
    }
    EXPECT_LE(tree.CachedSlots(), tree.NodeCount());
}

TEST(Octree, CoincidentPointsSpreadBelowDepthLimit)
{
    auto doc = NewDocument();
    Octree tree(duduvur::vector3d(0, 0, 0), 1024);
    tree.SeedRandom(7);
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(doc->SetPoint(-1, CartesianPoint(100.5f, -3.25f, 7)), i);
        ASSERT_EQ(tree.AddPoint(*doc, i), 0);
    }
    EXPECT_GE(CountLeaves(tree), 3u);
    // Placed at random, still found and removable.
    std::mt19937 order(3);
    std::vector<int> indices(40);
    std::iota(indices.begin(), indices.end(), 0);
    std::shuffle(indices.begin(), indices.end(), order);
    _PointCloud_Point p;
    ASSERT_TRUE(doc->GetPoint(0, p));
    for (int i : indices)
        EXPECT_TRUE(tree.ContainsPoint(i, p)) << i;
    for (int k = 0; k < 20; ++k)
        ASSERT_EQ(tree.RemovePoint(p, indices[k]), 0) << indices[k];
    for (int k = 0; k < 40; ++k)
        EXPECT_EQ(tree.ContainsPoint(indices[k], p), k >= 20) << indices[k];
    EXPECT_TRUE(tree.CheckStructure());
}

TEST(Octree, BoxToCube)
{
    const float box[6] = {-10, 2, -3, 4, 6, 5};
    // Centre (-3, 4, 1), half extent 7: corner (-10, 11, 8).
    EXPECT_DOUBLE_EQ(Octree::BoxToCube(box), 22.0);
    const float zero[6] = {0, 0, 0, 0, 0, 0};
    EXPECT_DOUBLE_EQ(Octree::BoxToCube(zero), 0.0);
    Octree tree(duduvur::vector3d(0, 0, 0), 0.0);
    EXPECT_DOUBLE_EQ(tree.EdgeLength(), 1.0);
    Octree pow2(duduvur::vector3d(0, 0, 0), 22.0);
    EXPECT_DOUBLE_EQ(pow2.EdgeLength(), 32.0);
}

// ---- cone query against brute force -----------------------------------------------------

struct Cloud {
    std::unique_ptr<File> doc = NewDocument();
    std::unique_ptr<Octree> tree;
    std::set<int32_t> removed;
};

// Random points in a room, clusters of identical points, polar records and points near
// the poles and around azimuth 0.
void FillCloud(Cloud& c, uint32_t seed, int count)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> coord(-5000, 5000);
    std::uniform_real_distribution<float> unit(-1, 1);
    int32_t index = 0;
    while (index < count) {
        const int kind = int(rng() % 10);
        _PointCloud_Point p;
        int copies = 1;
        if (kind < 5) {
            p = CartesianPoint(coord(rng), coord(rng), coord(rng));
        } else if (kind < 7) {
            p = PolarPoint(CoordPolarDegrees, 360 * (unit(rng) + 1) / 2, 90 * unit(rng),
                           std::fabs(coord(rng)) + 1);
        } else if (kind < 8) {
            // near a pole
            p = PolarPoint(CoordPolarRadians, float(M_PI) * (unit(rng) + 1),
                           float(M_PI / 2) * (unit(rng) > 0 ? 1 : -1) * (1 - 0.01f * std::fabs(unit(rng))),
                           1000 + 100 * unit(rng));
        } else if (kind < 9) {
            // around azimuth 0
            p = PolarPoint(CoordPolarDegrees, 2 * unit(rng) + (unit(rng) > 0 ? 0 : 360),
                           5 * unit(rng), 2000);
        } else {
            p = CartesianPoint(1200.5f, -300.25f, 100);
            copies = 20 + int(rng() % 30);
        }
        for (int k = 0; k < copies && index < count; ++k, ++index)
            ASSERT_EQ(c.doc->SetPoint(-1, p), index);
    }
}

void BuildTree(Cloud& c)
{
    float box[6];
    c.doc->GetBoundingBox(box);
    c.tree = std::make_unique<Octree>(duduvur::vector3d(0, 0, 0), Octree::BoxToCube(box));
    c.tree->SeedRandom(11);
    uint32_t points = 0, triangles = 0;
    c.doc->GetCounts(points, triangles);
    for (uint32_t i = 0; i < points; ++i)
        ASSERT_EQ(c.tree->AddPoint(*c.doc, int32_t(i)), 0) << i;
}

std::set<uint32_t> BruteForce(const Cloud& c, double az, double el, double half)
{
    std::set<uint32_t> out;
    const duduvur::vector3d u(duduvur::polarvector3d(az * M_PI / 180, el * M_PI / 180, 1));
    const double cosA = std::cos(half * M_PI / 180);
    uint32_t points = 0, triangles = 0;
    c.doc->GetCounts(points, triangles);
    for (uint32_t i = 0; i < points; ++i) {
        if (c.removed.count(int32_t(i)))
            continue;
        _PointCloud_Point p;
        duduvur::vector3d v;
        if (!c.doc->GetPoint(int32_t(i), p) || !PointPosition(p, v))
            continue;
        const double r = v.lenld();
        // Leave out points within rounding of the cone's edge.
        const double cosAngle = (u * v) / r;
        if (r > 0 && cosAngle >= cosA + 1e-12)
            out.insert(i);
    }
    return out;
}

std::set<uint32_t> Query(Cloud& c, double az, double el, double half)
{
    std::set<uint32_t> out;
    std::unique_ptr<MemBlockDesc> list(c.tree->QueryCone(*c.doc, az, el, half));
    if (!list)
        return out;
    int64_t cursor = 0;
    for (uint32_t i; (i = list->Read(cursor, uint32_t(0xFFFFFFFF))) != 0xFFFFFFFF;)
        EXPECT_TRUE(out.insert(i).second) << "listed twice: " << i;
    return out;
}

void ExpectQueriesMatch(Cloud& c, uint32_t seed)
{
    struct Cone {
        double az, el, half;
    };
    std::vector<Cone> cones = {
        {0, 0, 3},       {359.5, 2, 2},   {0.5, -1, 4},   {10, 89.5, 2}, {200, 89, 5},
        {45, -89.7, 3},  {180, 60, 10},   {300, 75, 20},  {90, 0, 0.5},  {0, 0, 60},
        {123, -45, 100}, {-30, 10, 5},    {400, -20, 7},  {13.7, 88.9, 1.5},
    };
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> az(0, 360), el(-90, 90), half(0.5, 15);
    for (int i = 0; i < 40; ++i)
        cones.push_back({az(rng), el(rng), half(rng)});
    // A cone around a cluster.
    duduvur::polarvector3d cluster(duduvur::vector3d(1200.5, -300.25, 100));
    cones.push_back({cluster.azimuth * 180 / M_PI, cluster.elevation * 180 / M_PI, 0.1});
    for (const Cone& k : cones) {
        const std::set<uint32_t> expected = BruteForce(c, k.az, k.el, k.half);
        const std::set<uint32_t> got = Query(c, k.az, k.el, k.half);
        for (uint32_t i : expected)
            ASSERT_TRUE(got.count(i)) << "missed " << i << " in cone " << k.az << " " << k.el << " "
                                      << k.half;
        for (uint32_t i : got) {
            _PointCloud_Point p;
            duduvur::vector3d v;
            ASSERT_TRUE(c.doc->GetPoint(int32_t(i), p) && PointPosition(p, v));
            const duduvur::vector3d u(
                duduvur::polarvector3d(k.az * M_PI / 180, k.el * M_PI / 180, 1));
            EXPECT_GE((u * v) / v.lenld(), std::cos(k.half * M_PI / 180) - 1e-9) << i;
            EXPECT_EQ(c.removed.count(int32_t(i)), 0u) << i;
        }
    }
}

class ConeQuery : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ConeQuery, NoFalseNegativesAgainstBruteForce)
{
    Cloud c;
    FillCloud(c, GetParam(), 6000);
    BuildTree(c);
    ExpectQueriesMatch(c, GetParam());

    // Remove a third, including most of the cluster, and query again.
    uint32_t points = 0, triangles = 0;
    c.doc->GetCounts(points, triangles);
    std::mt19937 rng(GetParam() + 1);
    for (uint32_t i = 0; i < points; ++i) {
        if (rng() % 3 != 0)
            continue;
        _PointCloud_Point p;
        ASSERT_TRUE(c.doc->GetPoint(int32_t(i), p));
        ASSERT_EQ(c.tree->RemovePoint(p, int32_t(i)), 0) << i;
        c.removed.insert(int32_t(i));
    }
    ExpectQueriesMatch(c, GetParam() + 2);
    for (uint32_t i = 0; i < points; i += 7) {
        _PointCloud_Point p;
        ASSERT_TRUE(c.doc->GetPoint(int32_t(i), p));
        EXPECT_EQ(c.tree->ContainsPoint(int32_t(i), p), c.removed.count(int32_t(i)) == 0) << i;
    }
    EXPECT_TRUE(c.tree->CheckStructure());
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConeQuery, ::testing::Values(1u, 2u, 3u));

TEST(Octree, QueryEdgeCases)
{
    Cloud c;
    ASSERT_EQ(c.doc->SetPoint(-1, CartesianPoint(1000, 0, 0)), 0);
    ASSERT_EQ(c.doc->SetPoint(-1, CartesianPoint(1000, 0, 0)), 1);
    // Exactly 30 degrees off the axis at azimuth 30.
    ASSERT_EQ(c.doc->SetPoint(-1, PolarPoint(CoordPolarDegrees, 60, 0, 500)), 2);
    BuildTree(c);
    EXPECT_EQ(Query(c, 0, 0, 1), (std::set<uint32_t>{0, 1}));
    EXPECT_EQ(Query(c, 180, 0, 10), std::set<uint32_t>{});
    std::unique_ptr<MemBlockDesc> none(c.tree->QueryCone(*c.doc, 180, 0, 10));
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(Query(c, 30, 0, 30.0000001).count(2));
    // A point just beyond the pole is found from the other side.
    Cloud pole;
    ASSERT_EQ(pole.doc->SetPoint(-1, PolarPoint(CoordPolarDegrees, 190, 89.5f, 1000)), 0);
    BuildTree(pole);
    EXPECT_EQ(Query(pole, 10, 89.5, 1.5), (std::set<uint32_t>{0}));
}

}  // namespace

namespace {

// A cloud for the build test: the points of `kind` in index order.
void FillCloud(File& doc, int kind, int n, std::mt19937& rng)
{
    std::uniform_real_distribution<float> u(-1000, 1000);
    std::normal_distribution<float> cluster(0, 0.01f);
    for (int i = 0; i < n; ++i) {
        _PointCloud_Point p;
        switch (kind) {
        case 0:  // uniform, in random order
            p = CartesianPoint(u(rng), u(rng), u(rng));
            break;
        case 1:  // a sweep: rows of columns, in scan order
            p = CartesianPoint(float(i / 100) * 7 - 900, float(i % 100) * 11 - 500, 3);
            break;
        case 2: {  // tight clusters, points on the cells' planes and some without position
            const float planes[] = {0, 250, -500, 125, 1000, -1000};
            const int c = int(rng() % 40);
            p = CartesianPoint(float(c * 37 % 200) + cluster(rng), float(c) + cluster(rng),
                               planes[rng() % 6]);
            if (rng() % 9 == 0)
                p = CartesianPoint(planes[rng() % 6], planes[rng() % 6], planes[rng() % 6]);
            if (rng() % 23 == 0)
                p.component[CompY].present = 0;
            break;
        }
        case 3:  // sixteen copies of each of a few spots, the most a leaf takes
            p = CartesianPoint(float(i / 16 % 50) * 3, float(i / 16 / 50), 1);
            break;
        default:  // polar records, whose positions are no floats
            p = PolarPoint(CoordPolarDegrees, u(rng) * 0.18f, u(rng) * 0.09f, 1 + std::fabs(u(rng)));
            break;
        }
        ASSERT_EQ(doc.SetPoint(-1, p), i);
    }
}

void ExpectSameNodes(Octree& a, Octree& b)
{
    ASSERT_EQ(a.NodeCount(), b.NodeCount());
    EXPECT_EQ(a.Root(), b.Root());
    EXPECT_EQ(a.FreeHead(), b.FreeHead());
    EXPECT_EQ(a.IsModified(), b.IsModified());
    for (uint64_t n = 0; n < a.NodeCount(); ++n) {
        _Node x, y;
        ASSERT_TRUE(a.ReadNode(n, x));
        ASSERT_TRUE(b.ReadNode(n, y));
        ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0) << "node " << n;
    }
}

}  // namespace

// Building all at once gives the octree of inserting the points one by one: the same node
// numbers and contents, for random and scan order, clusters, points on cell planes, records
// without position, leaves filled to the last slot and polar records. Where the random levels would be
// reached or the root must grow, the build says so and changes nothing.
TEST(Octree, BuildingAllAtOnceEqualsInsertingOneByOne)
{
    std::mt19937 rng(11);
    for (int kind = 0; kind < 5; ++kind) {
        SCOPED_TRACE(kind);
        auto doc = NewDocument();
        FillCloud(*doc, kind, 6000, rng);
        ASSERT_TRUE(doc->FlushPoints());  // the build takes the records from the store
        const double edge = 4096;
        Octree single(duduvur::vector3d(0, 0, 0), edge), all(duduvur::vector3d(0, 0, 0), edge);
        for (int i = 0; i < 6000; ++i) {
            _PointCloud_Point p;
            ASSERT_TRUE(doc->GetPoint(i, p));
            const int r = single.AddRecord(*doc, i, p);
            ASSERT_TRUE(r == 0 || r == 2) << i;
        }
        int called = 0;
        ASSERT_EQ(all.BuildAll(*doc, 6000, [&] { ++called; }, true), Octree::kBuildDone);
        EXPECT_EQ(called, 1);
        ExpectSameNodes(single, all);
        EXPECT_TRUE(all.CheckStructure());
        // Without being asked to, points in scan order are left to go in one by one.
        Octree other(duduvur::vector3d(0, 0, 0), edge);
        EXPECT_EQ(other.BuildAll(*doc, 6000, [] {}),
                  kind == 1 || kind == 3 ? Octree::kBuildOneByOne : Octree::kBuildDone);
    }
    for (const bool outside : {false, true}) {
        auto doc = NewDocument();
        // Seventeen points on one spot, or one point beyond the cube.
        for (int i = 0; i < 40; ++i) {
            const float x = outside ? float(i) : 5.0f;
            ASSERT_EQ(doc->SetPoint(-1, CartesianPoint(x, 5, 5)), i);
        }
        if (outside) {
            ASSERT_EQ(doc->SetPoint(-1, CartesianPoint(9000, 0, 0)), 40);
        }
        Octree tree(duduvur::vector3d(0, 0, 0), 64);
        EXPECT_EQ(tree.BuildAll(*doc, outside ? 41 : 40, [] {}, true), Octree::kBuildOneByOne);
        EXPECT_EQ(tree.NodeCount(), 1u);
        EXPECT_FALSE(tree.IsModified());
    }
}
