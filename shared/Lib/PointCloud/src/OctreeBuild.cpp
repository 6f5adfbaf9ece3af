// Building an octree from all records of a document at once, with the result of inserting
// the indices 0, 1, 2, ... one by one (AddRecord): the same cells, leaves holding the same
// indices in the same slots, and the same node numbers. Insertion one by one reads its nodes
// and the positions of split leaves at random places of memory when the records are not in
// scan order; here the positions are partitioned cell by cell in a few sequential passes.
//
// Why the numbers come out the same. Without a growing root and without the random levels,
// inserting the indices in order makes a cell an inner node exactly when it receives its
// 17th point, and a leaf's indices are ascending. Nodes are numbered as they are made:
// - the insertion of point t into an inner node without the child it needs makes that child
//   (a new leaf) at "time" t;
// - the insertion of point t into a full leaf C splits it: C's 16 points and t are inserted
//   into C again, which makes C's children holding any of these 17 points, in the order of
//   their first point. When all 17 fall into one child, that child splits at once in the same
//   way, and so on down a chain.
// So every node but the root gets the key (time, rank within the split at that time); the
// numbers are the keys in ascending order.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "File.h"
#include "Octree.h"
#include "PointPosition.h"

using duduvur::vector3d;

namespace {

// An array of plain records in a memory block of its own (large ones get huge pages, so the
// build's scratch memory costs few page faults). Failures are false; nothing throws.
template <class T>
class PodArray {
public:
    PodArray() { m_Block.UnSwap(); }
    bool Reserve(uint64_t n)
    {
        if (n <= m_Capacity)
            return true;
        if (n > uint64_t(INT64_MAX) / sizeof(T) ||
            !m_Block.ReSize(static_cast<int64_t>(n * sizeof(T))))
            return false;
        m_Data = reinterpret_cast<T*>(m_Block.m_pData);
        m_Capacity = n;
        return true;
    }
    bool Append(const T& item)
    {
        if (m_Count == m_Capacity && !Reserve(std::max<uint64_t>(2 * m_Capacity, 4096)))
            return false;
        m_Data[m_Count++] = item;
        return true;
    }
    T& operator[](uint64_t i) { return m_Data[i]; }
    const T& operator[](uint64_t i) const { return m_Data[i]; }
    T* Data() { return m_Data; }
    uint64_t Size() const { return m_Count; }

private:
    MemBlockDesc m_Block;
    T* m_Data = nullptr;
    uint64_t m_Count = 0;
    uint64_t m_Capacity = 0;
};

// A point of the build: its position and index. Positions that floats hold exactly (what
// cartesian float records give) take half the memory and memory traffic.
template <class Real>
struct Item {
    Real x, y, z;
    int32_t index;
};

// A cell of the finished tree.
struct Cell {
    uint32_t begin, end;  // its items (a leaf's are in ascending index order)
    int32_t first;        // smallest index in the cell
    int32_t split;        // inner cells: the 17th smallest index, when it split; leaves -1
    int32_t child[8];     // cells, -1: none
};

// When a node was made: the index whose insertion made it and its rank among the nodes made
// then (see the top of the file).
struct Key {
    int64_t time;
    uint32_t rank;
    uint32_t cell;
};

enum class Made { Done, NoMemory, RandomLevels };

template <class Real>
class Builder {
public:
    using Point = Item<Real>;

    Builder(PodArray<Point>& items, PodArray<Cell>& cells) : m_Items(items), m_Cells(cells) {}

    // Makes the cell of items [begin, end) and the cells below it.
    Made Make(uint32_t begin, uint32_t end, const vector3d& centre, double length, int depth)
    {
        const uint32_t made = static_cast<uint32_t>(m_Cells.Size());
        Cell cell{begin, end, 0, -1, {-1, -1, -1, -1, -1, -1, -1, -1}};
        if (end - begin <= uint32_t(kLeafSlots)) {
            std::sort(m_Items.Data() + begin, m_Items.Data() + end,
                      [](const Point& a, const Point& b) { return a.index < b.index; });
            cell.first = m_Items[begin].index;
            return m_Cells.Append(cell) ? Made::Done : Made::NoMemory;
        }
        // An inner cell below the geometric levels would choose children at random.
        if (depth > kGeometricDepthLimit)
            return Made::RandomLevels;
        // One pass: the octants' sizes and the 17 smallest indices (the first one and the
        // one whose insertion split the cell). Depth 0 tests the cube's bounds as insertion
        // does; every item lies inside it.
        uint32_t starts[9] = {begin};
        int32_t smallest[kLeafSlots + 1];
        {
            uint32_t counts[8] = {};
            uint32_t n = 0;
            for (uint32_t i = begin; i < end; ++i) {
                const Point& p = m_Items[i];
                ++counts[Child(p, centre, length, depth)];
                const int32_t v = p.index;
                if (n == kLeafSlots + 1 && v >= smallest[kLeafSlots])
                    continue;
                uint32_t at = n < kLeafSlots + 1 ? n++ : kLeafSlots;
                while (at > 0 && smallest[at - 1] > v) {
                    smallest[at] = smallest[at - 1];
                    --at;
                }
                smallest[at] = v;
            }
            for (int k = 0; k < 8; ++k)
                starts[k + 1] = starts[k] + counts[k];
        }
        cell.first = smallest[0];
        cell.split = smallest[kLeafSlots];
        if (!m_Cells.Append(cell))
            return Made::NoMemory;
        Partition(starts, centre, length, depth);
        for (int k = 0; k < 8; ++k) {
            if (starts[k] == starts[k + 1])
                continue;
            m_Cells[made].child[k] = static_cast<int32_t>(m_Cells.Size());
            const Made below = Make(starts[k], starts[k + 1], ChildCentre(centre, length, k),
                                    length / 2, depth + 1);
            if (below != Made::Done)
                return below;
        }
        return Made::Done;
    }

private:
    static int Child(const Point& p, const vector3d& c, double length, int depth)
    {
        const double x = p.x, y = p.y, z = p.z;
        if (depth == 0)
            return ChildIndex(vector3d(x, y, z), c, length);
        return (x > c.x ? 4 : 0) | (y > c.y ? 2 : 0) | (z > c.z ? 1 : 0);
    }

    // Arranges items [starts[0], starts[8]) by octant in place (octant k from starts[k]).
    void Partition(const uint32_t starts[9], const vector3d& centre, double length, int depth)
    {
        uint32_t next[8];
        for (int k = 0; k < 8; ++k)
            next[k] = starts[k];
        for (int k = 0; k < 8; ++k) {
            while (next[k] < starts[k + 1]) {
                Point item = m_Items[next[k]];
                int home = Child(item, centre, length, depth);
                while (home != k) {
                    std::swap(item, m_Items[next[home]++]);
                    home = Child(item, centre, length, depth);
                }
                m_Items[next[k]++] = item;
            }
        }
    }

    PodArray<Point>& m_Items;
    PodArray<Cell>& m_Cells;
};

// Reads the positions of all records into items of precision Real; false when a position
// would not fit Real exactly (`exact` tells) or lies outside the cube (the root would grow),
// or memory fails.
template <class Real>
bool ReadPositions(const File& document, uint32_t points, const vector3d& centre, double edge,
                   PodArray<Item<Real>>& items, bool& exact)
{
    exact = true;
    bool inside = true;
    bool stored = items.Reserve(points);
    uint32_t base = 0;  // the index of the first record of a visit (records may come in stretches)
    const bool visited = stored && document.VisitPointRecords(0, points, [&](const _PointCloud_Point* records,
                                                                             uint32_t n) {
        for (uint32_t i = 0; i < n && exact && inside && stored; ++i) {
            vector3d p;
            if (!PointPosition(records[i], p))
                continue;  // no place in the octree
            const Item<Real> item{Real(p.x), Real(p.y), Real(p.z), static_cast<int32_t>(base + i)};
            exact = double(item.x) == p.x && double(item.y) == p.y && double(item.z) == p.z;
            inside = ChildIndex(p, centre, edge) >= 0;
            stored = items.Append(item);
        }
        base += n;
    });
    return visited && exact && inside && stored;
}

// Whether the points come in scan order: consecutive points lie close together (on a
// scanned surface, a few millimetres apart), so that inserting them one by one finds the
// nodes of the last insertion at hand and beats partitioning. Looked at on up to 4096 pairs
// spread over the cloud; the result of either way is the same.
template <class Real>
bool InScanOrder(const PodArray<Item<Real>>& items, double edge)
{
    const uint64_t n = items.Size();
    if (n < 2)
        return true;
    const uint64_t pairs = std::min<uint64_t>(n - 1, 4096);
    uint64_t close = 0;
    for (uint64_t k = 0; k < pairs; ++k) {
        const uint64_t i = k * (n - 1) / pairs;
        const Item<Real>& a = items[i];
        const Item<Real>& b = items[i + 1];
        const double d = std::fabs(double(a.x) - double(b.x)) + std::fabs(double(a.y) - double(b.y)) +
                         std::fabs(double(a.z) - double(b.z));
        if (d < edge / 256)
            ++close;
    }
    return close * 2 > pairs;
}

template <class Real>
Made BuildCells(PodArray<Item<Real>>& items, PodArray<Cell>& cells, const vector3d& centre,
                double edge)
{
    Builder<Real> builder(items, cells);
    return builder.Make(0, static_cast<uint32_t>(items.Size()), centre, edge, 0);
}

// The node block of the cells: numbers from the keys, leaf slots from the items.
template <class Real>
void FillNodeBlock(const PodArray<Cell>& cells, const PodArray<Item<Real>>& items,
                const PodArray<uint64_t>& numbers, PodArray<_Node>& nodes)
{
    for (uint64_t c = 0; c < cells.Size(); ++c) {
        const Cell& cell = cells[c];
        _Node& node = nodes[numbers[c]];
        if (cell.split < 0) {
            MakeEmptyLeaf(node);
            for (uint32_t i = cell.begin; i < cell.end; ++i)
                node.payload.index[i - cell.begin] = items[i].index;
        } else {
            MakeEmptyInner(node);
            for (int k = 0; k < 8; ++k)
                if (cell.child[k] >= 0)
                    node.payload.child[k] = numbers[static_cast<uint64_t>(cell.child[k])];
        }
    }
}

}  // namespace

int Octree::BuildAll(const File& document, uint32_t points, const std::function<void()>& ready,
                     bool inScanOrderToo)
{
    if (m_NodeCount != 1 || m_Root != 0 || m_FreeHead != kNoNode || points == 0)
        return kBuildOneByOne;
    // Large clouds whose positions would take much of the machine's memory go in one by
    // one (their nodes can live on disk).
    if (uint64_t(points) * (sizeof(Item<double>) + sizeof(Cell) / 2) > kBuildMemory)
        return kBuildOneByOne;
    PodArray<Item<float>> floats;
    PodArray<Item<double>> doubles;
    PodArray<Cell> cells;
    bool exact = true;
    const bool single = ReadPositions(document, points, m_Centre, m_EdgeLength, floats, exact);
    if (!single && !(!exact && ReadPositions(document, points, m_Centre, m_EdgeLength, doubles, exact)))
        return kBuildOneByOne;
    if ((single ? floats.Size() : doubles.Size()) == 0)
        return kBuildOneByOne;
    if (!inScanOrderToo &&
        (single ? InScanOrder(floats, m_EdgeLength) : InScanOrder(doubles, m_EdgeLength)))
        return kBuildOneByOne;
    const Made made = single ? BuildCells(floats, cells, m_Centre, m_EdgeLength)
                             : BuildCells(doubles, cells, m_Centre, m_EdgeLength);
    if (made != Made::Done)
        return kBuildOneByOne;
    ready();

    // Keys, parents before children (cells are made parent first): the children made by a
    // cell's split come in the order of their first points, after the nodes of the same
    // split made above them.
    const uint64_t count = cells.Size();
    PodArray<Key> keys;
    if (!keys.Reserve(count))
        return kBuildFailed;
    for (uint64_t c = 0; c < count; ++c)
        keys.Append(Key{-1, 0, static_cast<uint32_t>(c)});
    for (uint64_t c = 0; c < count; ++c) {
        const Cell& cell = cells[c];
        if (cell.split < 0)
            continue;
        const int64_t t = cell.split;
        uint32_t rank = c > 0 && keys[c].time == t ? keys[c].rank + 1 : 1;
        int32_t byFirst[8];
        int n = 0;
        for (int k = 0; k < 8; ++k)
            if (cell.child[k] >= 0)
                byFirst[n++] = cell.child[k];
        std::sort(byFirst, byFirst + n,
                  [&](int32_t a, int32_t b) { return cells[a].first < cells[b].first; });
        for (int i = 0; i < n; ++i) {
            Key& key = keys[byFirst[i]];
            const int64_t first = cells[byFirst[i]].first;
            key = first <= t ? Key{t, rank++, key.cell} : Key{first, 0, key.cell};
        }
    }
    std::sort(keys.Data() + 1, keys.Data() + count, [](const Key& a, const Key& b) {
        return a.time != b.time ? a.time < b.time : a.rank < b.rank;
    });
    // Node numbers by cell (the root stays node 0), in the keys' slot of each cell's own key.
    PodArray<uint64_t> numbers;
    if (!numbers.Reserve(count))
        return kBuildFailed;
    for (uint64_t i = 0; i < count; ++i)
        numbers.Append(0);
    for (uint64_t i = 1; i < count; ++i)
        numbers[keys[i].cell] = i;

    // The node block in number order goes into the store in one write; the cache starts
    // empty over it.
    PodArray<_Node> nodes;
    if (!nodes.Reserve(count))
        return kBuildFailed;
    if (single)
        FillNodeBlock(cells, floats, numbers, nodes);
    else
        FillNodeBlock(cells, doubles, numbers, nodes);
    if (!m_Store->Create(nodes.Data(), static_cast<int64_t>(count * sizeof(_Node))))
        return kBuildFailed;
    m_Cache->Clear();
    m_NodeCount = count;
    m_Path.count = 0;
    m_Modified = 1;
    return kBuildDone;
}
