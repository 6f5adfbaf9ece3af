/*
 * Files the indices of a document's points in a cubic octree, so that a point can be found and
 * removed by index and position. The nodes are fixed-size records in a swappable store, addressed
 * by number and reached through a write-back cache, so the store alone may be out of date until
 * FlushCache has run. Inserting descends from the root, or from the deepest level of the last
 * insertion's path that still encloses the point, and splits full leaves on the way. Removing
 * returns emptied nodes to a free list that AllocNode draws on first. To load a stored tree, call
 * ReadNodes and SetGeometry, then CheckStructure before walking it.
 */
#include "Octree.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "File.h"
#include "PointPosition.h"

using duduvur::vector3d;

namespace {

// A node's number times this size is its byte offset in the store, and the stream written by
// WriteNodes has the same layout.
constexpr int64_t kNodeSize = sizeof(_Node);
constexpr uint32_t kNodesPerBlock = 100;
// Deepest node a stored octree may have: 24 geometric levels, the random levels of coincident
// points and one level per doubling of the root leave it far below this.
constexpr int kMaxStoredDepth = 512;

bool IsLeaf(const _Node& n)
{
    return (n.flags & NodeLeaf) != 0;
}

bool HasChild(const _Node& n)
{
    for (int k = 0; k < 8; ++k)
        if (n.payload.child[k] != kNoNode)
            return true;
    return false;
}

// Octant of p around c without a bound test: below the root a point is known to lie in the
// node's cube, and repeating the bound test there could refuse boundary points by rounding.
int Octant(const vector3d& p, const vector3d& c)
{
    // A coordinate equal to the centre's goes to the lower half, as in ChildIndex. FindPath
    // repeats this choice, so changing the comparison here alone would make points on a cell
    // border impossible to find.
    return (p.x > c.x ? 4 : 0) | (p.y > c.y ? 2 : 0) | (p.z > c.z ? 1 : 0);
}

// False means the record could not be read. A record that was read but has no position gives true
// with hasPosition false, which lets InsertIndex report the two cases as 1 and 2.
bool ReadPosition(const File& document, int32_t index, vector3d& position, bool& hasPosition)
{
    _PointCloud_Point record;
    if (!document.GetPoint(index, record))
        return false;
    hasPosition = PointPosition(record, position);
    return true;
}

// Edge lengths are powers of two of at least 1 mm: the native header prints the edge as a
// float with three decimals, which then gives back exactly the value the nodes were built
// with (any other value would move the cell borders a little on reload). Growing doubles.
double CubeEdge(double length)
{
    if (!std::isfinite(length) || !(length > 1.0))
        return 1.0;
    int exponent = 0;
    const double mantissa = std::frexp(length, &exponent);
    // frexp returns a mantissa from 0.5 up to but not including 1, and exactly 0.5 marks a power
    // of two, which is kept. For example 5.0 is 0.625 * 2^3 and becomes 8, while 8.0 is 0.5 * 2^4
    // and stays 8.
    return mantissa == 0.5 ? length : std::ldexp(1.0, exponent);
}

}  // namespace

// Returns the octant of p, with bit 4 for upper x, 2 for upper y and 1 for upper z, or -1 when p
// lies outside the cube. The outer faces count as inside. With centre 0 and length 2, the point
// (1, -0.5, 0) gives 4: x is upper and still within the half edge, y is lower, and z equals the
// centre and so counts as lower.
int ChildIndex(const vector3d& p, const vector3d& c, double length)
{
    const double h = length / 2;
    const double pc[3] = {p.x, p.y, p.z};
    const double cc[3] = {c.x, c.y, c.z};
    int index = 0;
    for (int k = 0; k < 3; ++k) {
        if (pc[k] > cc[k]) {
            if (pc[k] > cc[k] + h)
                return -1;
            index |= 4 >> k;
        } else if (pc[k] < cc[k] - h) {
            return -1;
        }
    }
    return index;
}

// The centre of an octant lies a quarter of the edge from the cube's centre on each axis. With
// centre 0, length 8 and child 5 (x and z upper) the result is (2, -2, 2).
vector3d ChildCentre(const vector3d& c, double length, int child)
{
    const double q = length / 4;
    return vector3d(c.x + ((child & 4) ? q : -q), c.y + ((child & 2) ? q : -q),
                    c.z + ((child & 1) ? q : -q));
}

vector3d CubeCorner(const vector3d& c, double length, int corner)
{
    const double h = length / 2;
    return vector3d(c.x + ((corner & 4) ? h : -h), c.y + ((corner & 2) ? h : -h),
                    c.z + ((corner & 1) ? h : -h));
}

Octree::Octree()
{
    Initialise(vector3d(0, 0, 0), 1.0);
}

Octree::Octree(const vector3d& centre, double edgeLength)
{
    Initialise(centre, edgeLength);
}

// The order matters: AllocNode writes through the cache and numbers the node from m_NodeCount, so
// store, cache, empty free list and zero count must be in place first. The root leaf thus becomes
// node 0.
void Octree::Initialise(const vector3d& centre, double edgeLength)
{
    m_Store.reset(new_MemBlockDesc(0));
    m_Store->Swap(0);
    m_Centre = centre;
    m_EdgeLength = CubeEdge(edgeLength);
    m_FreeHead = kNoNode;
    m_NodeCount = 0;
    m_QueryFactor = 1.0;
    m_Cache = std::make_unique<Cache<_Node, uint64_t>>();
    _Node root;
    MakeEmptyLeaf(root);
    m_Root = AllocNode(root);
    m_Modified = 0;
}

// Nothing is flushed first: the nodes end with the object, and only WriteNodes keeps them.
Octree::~Octree()
{
    m_Store->Delete();
    m_Cache.reset();
}

// Returns the edge of a cube around the origin that encloses the box, after the box is widened to
// a cube of its largest extent. For x 2..4, y 0..1 and z 0..1 the half extent h is 1, the far
// corners are 4, 1.5 and 1.5, and the result is 8.
double Octree::BoxToCube(const float box[6])
{
    double largest = 0;
    double h = 0;
    for (int k = 0; k < 3; ++k)
        h = std::fmax(h, (double(box[k + 3]) - double(box[k])) / 2);
    for (int k = 0; k < 3; ++k) {
        const double m = (double(box[k]) + double(box[k + 3])) / 2;
        const double corner = m > 0 ? m + h : m - h;
        largest = std::fmax(largest, std::fabs(corner));
    }
    return 2 * largest;
}

// --- node store through the cache --------------------------------------------------------

bool Octree::WriteNode(uint64_t number, const _Node& node)
{
    // A number equal to the count is allowed because AllocNode writes a new last node before it
    // counts it.
    if (number > m_NodeCount)
        return false;
    // Another node may occupy the cache slot this number maps to. If that node has changes the
    // store lacks, they must be written out before Put replaces it, or they would be lost.
    if (!m_Cache->Contains(number) && m_Cache->IsDirty(number)) {
        const uint64_t resident = m_Cache->ResidentKey(number);
        if (!m_Store->Set(&m_Cache->ResidentItem(number), kNodeSize,
                          static_cast<int64_t>(resident) * kNodeSize))
            return false;
    }
    m_Cache->Put(number, node, true);
    return true;
}

bool Octree::ReadNode(uint64_t number, _Node& node)
{
    if (number >= m_NodeCount)
        return false;
    if (m_Cache->Get(number, node))
        return true;
    // The store is current for a node missing from the cache, because changed nodes are written
    // out before they lose their slot. Reading before the slot is touched leaves the cache as it
    // was when the read fails.
    if (!m_Store->Read(&node, static_cast<int64_t>(number) * kNodeSize, kNodeSize))
        return false;
    if (m_Cache->IsDirty(number)) {
        const uint64_t resident = m_Cache->ResidentKey(number);
        if (!m_Store->Set(&m_Cache->ResidentItem(number), kNodeSize,
                          static_cast<int64_t>(resident) * kNodeSize))
            return false;
        // The slot's new node matches the store, so the mark goes.
        m_Cache->ClearDirty(number);
    }
    m_Cache->Put(number, node, false);
    return true;
}

// Returns the number of the stored node, or kNoNode on failure. A freed node is reused before the
// store grows.
uint64_t Octree::AllocNode(const _Node& node)
{
    if (m_FreeHead == kNoNode) {
        const uint64_t number = m_NodeCount;
        if (!WriteNode(number, node))
            return kNoNode;
        ++m_NodeCount;
        return number;
    }
    _Node head;
    const uint64_t number = m_FreeHead;
    // The old content must be read before the new node overwrites it, since it holds the link to
    // the next free node. A head without the free mark means a damaged list and is refused.
    if (!ReadNode(number, head) || !(head.flags & NodeFree))
        return kNoNode;
    if (!WriteNode(number, node))
        return kNoNode;
    m_FreeHead = head.payload.nextFree;
    return number;
}

bool Octree::FreeNode(uint64_t number)
{
    // The remembered insertion path may pass through the node being freed, and its number may soon
    // belong to another node, so the path is forgotten.
    m_Path.count = 0;
    if (number >= m_NodeCount)
        return false;
    _Node n;
    n.flags = NodeFree;
    std::memset(n.payload.bytes, 0xFF, sizeof n.payload.bytes);
    n.payload.nextFree = m_FreeHead;
    if (!WriteNode(number, n))
        return false;
    m_FreeHead = number;
    return true;
}

// Adds the numbers of the leaves under a node to the chain, which may already have links. On
// failure the entire chain is deleted, including links the caller passed in, and the pointer
// becomes null.
bool Octree::CollectLeaves(uint64_t number, Chain*& chain)
{
    // Leaves are linked at the end of the chain; the walk keeps its last node so that each
    // one is linked without running down the whole chain again.
    Chain* tail = chain;
    while (tail && tail->m_Next)
        tail = tail->m_Next;
    if (!CollectLeavesAfter(number, chain, tail)) {
        DeleteChain(chain);
        chain = nullptr;
        return false;
    }
    return true;
}

bool Octree::CollectLeavesAfter(uint64_t number, Chain*& chain, Chain*& tail)
{
    _Node n;
    if (!ReadNode(number, n))
        return false;
    if (IsLeaf(n)) {
        ChainNode* link;
        if (!chain) {
            link = new ChainNode;
            chain = link;
        } else {
            link = static_cast<ChainNode*>(tail->Append());
        }
        link->m_Node = number;
        tail = link;
        return true;
    }
    for (int k = 0; k < 8; ++k)
        if (n.payload.child[k] != kNoNode && !CollectLeavesAfter(n.payload.child[k], chain, tail))
            return false;
    return true;
}

// --- insertion -----------------------------------------------------------------------------

int Octree::AddPoint(const File& document, int32_t index)
{
    _PointCloud_Point record;
    if (!document.GetPoint(index, record))
        return 1;
    return AddRecord(document, index, record);
}

// Returns 0 when the index is stored, 1 when a node or record cannot be read or written or the
// cube cannot grow, and 2 when the record has no position. The document is needed besides the
// record because splitting a leaf reads the positions of the points already in it.
int Octree::AddRecord(const File& document, int32_t index, const _PointCloud_Point& record)
{
    vector3d position;
    if (!PointPosition(record, position))
        return 2;
    const double p[3] = {position.x, position.y, position.z};
    int start = -1;
    // Successive points often lie close together, so the descent starts at the deepest remembered
    // level that encloses the point. The bounds exclude the lower side and include the upper one,
    // matching the comparisons in Octant. The separate test against the root cube is needed
    // because the outermost bounds are infinite and would accept points outside it.
    if (m_Path.count > 0 && ChildIndex(position, m_Centre, m_EdgeLength) >= 0) {
        for (int i = m_Path.count - 1; i >= 0 && start < 0; --i) {
            const PathLevel& l = m_Path.level[i];
            if (p[0] > l.lo[0] && p[0] <= l.hi[0] && p[1] > l.lo[1] && p[1] <= l.hi[1] &&
                p[2] > l.lo[2] && p[2] <= l.hi[2])
                start = i;
        }
    }
    if (start < 0) {
        while (ChildIndex(position, m_Centre, m_EdgeLength) < 0)
            if (!GrowRoot())
                return 1;
        PathLevel& root = m_Path.level[0];
        root.node = m_Root;
        root.depth = 0;
        root.centre = m_Centre;
        root.length = m_EdgeLength;
        for (int k = 0; k < 3; ++k) {
            root.lo[k] = -INFINITY;
            root.hi[k] = INFINITY;
        }
        start = 0;
    }
    // Levels below the starting one belong to the previous point's route. They are dropped here,
    // and InsertIndex adds the new route after the starting level.
    m_Path.count = start + 1;
    const PathLevel& from = m_Path.level[start];
    const int result = InsertIndex(from.node, from.depth, index, position, document, from.centre,
                                   from.length, &m_Path);
    if (result == 0)
        m_Modified = 1;
    else
        m_Path.count = 0;
    return result;
}

// Doubles the edge around an unchanged centre. A root that is still a leaf needs no new nodes, as
// its indices do not depend on the cube's size. Otherwise the existing nodes move one level down;
// those that thereby pass the geometric limit are still found, because FindPath searches whole
// subtrees there.
bool Octree::GrowRoot()
{
    m_Path.count = 0;
    _Node root;
    if (!ReadNode(m_Root, root))
        return false;
    if (!IsLeaf(root)) {
        uint64_t children[8];
        for (int i = 0; i < 8; ++i) {
            _Node c;
            MakeEmptyInner(c);
            // An old octant touches the centre, so within the new octant of the same number it
            // fills the corner nearest the centre, which has the opposite number. Old child 7
            // spans centre to centre + h, new octant 7 spans centre to centre + 2h, and the old
            // one is therefore its child 0.
            c.payload.child[7 - i] = root.payload.child[i];
            children[i] = AllocNode(c);
            if (children[i] == kNoNode)
                return false;
        }
        if (!FreeNode(m_Root))
            return false;
        _Node top;
        MakeEmptyInner(top);
        for (int i = 0; i < 8; ++i)
            top.payload.child[i] = children[i];
        const uint64_t number = AllocNode(top);
        if (number == kNoNode)
            return false;
        m_Root = number;
    }
    // A degenerate cube (edge 0 from an all-zero box) starts over at the default size.
    m_EdgeLength = m_EdgeLength > 0 ? m_EdgeLength * 2 : 1.0;
    return std::isfinite(m_EdgeLength);
}

// Descends from the given node to a leaf with a free slot, creating missing leaves and splitting
// full ones. Depth, centre and length must be those of the starting node. Returns 0, 1 or 2 as
// AddRecord does; a non-null path receives the geometric levels passed.
int Octree::InsertIndex(uint64_t node, int depth, int32_t index, const vector3d& position,
                        const File& document, const vector3d& centreIn, double lengthIn,
                        Path* path)
{
    vector3d centre = centreIn;
    double length = lengthIn;
    for (;;) {
        // Inner nodes on the way are looked at in the cache without copying them out.
        _Node n;
        const _Node* view = node < m_NodeCount ? m_Cache->Find(node) : nullptr;
        if (!view) {
            if (!ReadNode(node, n))
                return 1;
            view = &n;
        }
        if (IsLeaf(*view)) {
            if (view != &n)
                std::memcpy(&n, view, sizeof n);
            for (int k = 0; k < kLeafSlots; ++k) {
                if (n.payload.index[k] == -1) {
                    n.payload.index[k] = index;
                    return WriteNode(node, n) ? 0 : 1;
                }
            }
            // Full leaf: it becomes an inner node and its indices go in again, then the new one.
            int32_t held[kLeafSlots];
            // The node keeps its number when it turns from leaf to inner node, so its parent's
            // link and any remembered path level stay valid.
            std::memcpy(held, n.payload.index, sizeof held);
            MakeEmptyInner(n);
            if (!WriteNode(node, n))
                return 1;
            for (int32_t old : held) {
                vector3d p;
                bool hasPosition = false;
                if (!ReadPosition(document, old, p, hasPosition))
                    return 1;
                if (!hasPosition)
                    return 2;
                // The held indices fit into a single child leaf even if they all go to the same
                // one, so this call never splits again. It gets no path, since the levels of old
                // points would mix with those of the new one.
                const int r = InsertIndex(node, depth, old, p, document, centre, length, nullptr);
                if (r != 0)
                    return r;
            }
            // The same node is looked at again, now as an inner node, and the new index descends
            // from it.
            continue;
        }
        int child;
        // Coincident points can never be separated by position, so below the limit the child is
        // drawn at random and the points spread over several leaves. Centre and length stay fixed
        // from there on.
        if (depth <= kGeometricDepthLimit) {
            child = depth == 0 ? ChildIndex(position, centre, length) : Octant(position, centre);
            if (child < 0)
                return 1;
        } else {
            child = m_Random.Rand15() % 8;
        }
        uint64_t next = view->payload.child[child];
        if (next == kNoNode) {
            // The copy must be taken before AllocNode, which writes through the cache and may
            // replace the very slot that view points into.
            if (view != &n)
                std::memcpy(&n, view, sizeof n);
            _Node leaf;
            MakeEmptyLeaf(leaf);
            next = AllocNode(leaf);
            if (next == kNoNode)
                return 1;
            n.payload.child[child] = next;
            if (!WriteNode(node, n))
                return 1;
        }
        if (depth <= kGeometricDepthLimit) {
            centre = ChildCentre(centre, length, child);
            length /= 2;
            if (path && path->count > 0 && path->count < int(std::size(path->level))) {
                const PathLevel& parent = path->level[path->count - 1];
                PathLevel& step = path->level[path->count++];
                const double c[3] = {parent.centre.x, parent.centre.y, parent.centre.z};
                step.node = next;
                step.depth = depth + 1;
                step.centre = centre;
                step.length = length;
                // The parent's centre cuts its range in two on each axis, and the other bound is
                // inherited. For child 5 the lower bounds of x and z and the upper bound of y
                // become the centre's coordinates. Taking the centre itself, rather than computing
                // corners, gives the same borders that Octant compares with.
                for (int k = 0; k < 3; ++k) {
                    const bool upper = (child & (4 >> k)) != 0;
                    step.lo[k] = upper ? c[k] : parent.lo[k];
                    step.hi[k] = upper ? parent.hi[k] : c[k];
                }
            }
        }
        node = next;
        ++depth;
    }
}

// --- lookup and removal --------------------------------------------------------------------

bool Octree::FindInSubtree(uint64_t node, int32_t index, Stack*& path, int depth)
{
    _Node n;
    if (!ReadNode(node, n))
        return false;
    if (IsLeaf(n)) {
        for (int k = 0; k < kLeafSlots; ++k)
            if (n.payload.index[k] == index)
                return true;
        return false;
    }
    const StackNode* top = static_cast<const StackNode*>(path);
    for (int i = 0; i < 8; ++i) {
        const uint64_t child = n.payload.child[i];
        if (child == kNoNode)
            continue;
        StackNode* step = static_cast<StackNode*>(path->Push());
        step->m_Node = child;
        step->m_Centre = top->m_Centre;
        step->m_Length = top->m_Length;
        step->m_ChildIndex = i;
        path = step;
        if (FindInSubtree(child, index, path, depth + 1))
            return true;
        Stack* popped = nullptr;
        path = path->Pop(popped);
        delete popped;
    }
    return false;
}

// Returns the steps from the leaf (top) to the root (bottom), which the caller must free with
// DeleteStack, or null when the index is not found. The descent repeats InsertIndex's choices, so
// the position must be the one the point was inserted with.
Stack* Octree::FindPath(int32_t index, const vector3d& position)
{
    StackNode* root = new StackNode;
    root->m_Node = m_Root;
    root->m_Centre = m_Centre;
    root->m_Length = m_EdgeLength;
    root->m_ChildIndex = -1;
    Stack* path = root;
    int depth = 0;
    for (;;) {
        const StackNode* top = static_cast<const StackNode*>(path);
        _Node n;
        if (!ReadNode(top->m_Node, n))
            break;
        if (IsLeaf(n)) {
            for (int k = 0; k < kLeafSlots; ++k)
                if (n.payload.index[k] == index)
                    return path;
            break;
        }
        if (depth > kGeometricDepthLimit) {
            // Below the limit children were chosen at random: search every leaf under here.
            if (FindInSubtree(top->m_Node, index, path, depth))
                return path;
            break;
        }
        const int child = depth == 0 ? ChildIndex(position, top->m_Centre, top->m_Length)
                                     : Octant(position, top->m_Centre);
        if (child < 0 || n.payload.child[child] == kNoNode)
            break;
        StackNode* step = static_cast<StackNode*>(path->Push());
        step->m_Node = n.payload.child[child];
        step->m_Centre = ChildCentre(top->m_Centre, top->m_Length, child);
        step->m_Length = top->m_Length / 2;
        step->m_ChildIndex = child;
        path = step;
        ++depth;
    }
    DeleteStack(path);
    return nullptr;
}

bool Octree::ContainsPoint(int32_t index, const _PointCloud_Point& record)
{
    vector3d position;
    if (!PointPosition(record, position))
        return false;
    Stack* path = FindPath(index, position);
    const bool found = path != nullptr;
    DeleteStack(path);
    return found;
}

// Returns 0 when the index was removed and 3 on any failure, including a point that is not in the
// tree. The record must still carry the position it was inserted with, so call this before the
// record is changed.
int Octree::RemovePoint(const _PointCloud_Point& record, int32_t index)
{
    vector3d position;
    if (!PointPosition(record, position))
        return 3;
    Stack* path = FindPath(index, position);
    if (!path)
        return 3;
    int result = 0;
    const StackNode* leafStep = static_cast<const StackNode*>(path);
    _Node leaf;
    if (!ReadNode(leafStep->m_Node, leaf)) {
        result = 3;
    } else {
        bool stillHolds = false;
        for (int k = 0; k < kLeafSlots; ++k) {
            if (leaf.payload.index[k] == index)
                leaf.payload.index[k] = -1;
            else if (leaf.payload.index[k] != -1)
                stillHolds = true;
        }
        if (!WriteNode(leafStep->m_Node, leaf)) {
            result = 3;
        } else if (!stillHolds) {
            // Free emptied nodes going up; the root stays.
            const StackNode* emptied = leafStep;
            while (emptied->m_Next) {
                const StackNode* parent = static_cast<const StackNode*>(emptied->m_Next);
                _Node p;
                // The parent is read before the child is freed, so a failed read leaves the child
                // linked and intact.
                if (!ReadNode(parent->m_Node, p) || !FreeNode(emptied->m_Node)) {
                    result = 3;
                    break;
                }
                p.payload.child[emptied->m_ChildIndex] = kNoNode;
                if (!WriteNode(parent->m_Node, p)) {
                    result = 3;
                    break;
                }
                // Going up stops at the first node that still has another child. If none has, the
                // root remains as an inner node without children.
                if (HasChild(p))
                    break;
                emptied = parent;
            }
        }
    }
    DeleteStack(path);
    if (result == 0)
        m_Modified = 1;
    return result;
}

// --- persistence of the native format --------------------------------------------------------

void Octree::FlushCache()
{
    // The cache calls take a node number and act on its slot; here the slot numbers themselves are
    // passed to visit the slots in turn. A node the store refuses keeps its mark and stays
    // pending.
    for (uint64_t s = 0; s < m_Cache->UsedSlots(); ++s) {
        if (!m_Cache->IsDirty(s))
            continue;
        const uint64_t key = m_Cache->ResidentKey(s);
        if (key >= m_NodeCount)
            continue;
        if (m_Store->Set(&m_Cache->ResidentItem(s), kNodeSize, static_cast<int64_t>(key) * kNodeSize))
            m_Cache->ClearDirty(s);
    }
}

bool Octree::WriteNodes(FILE* stream)
{
    // The blocks below are read straight from the store, past the cache, so changed nodes must
    // reach it first. Free nodes are written too, which keeps node numbers equal to file
    // positions. With 250 nodes the blocks hold 100, 100 and 50.
    FlushCache();
    std::vector<uint8_t> block(kNodesPerBlock * kNodeSize);
    for (uint64_t first = 0; first < m_NodeCount; first += kNodesPerBlock) {
        const uint64_t count = std::min<uint64_t>(kNodesPerBlock, m_NodeCount - first);
        const uint32_t bytes = static_cast<uint32_t>(count * kNodeSize);
        if (!m_Store->Read(block.data(), static_cast<int64_t>(first) * kNodeSize, bytes))
            return false;
        if (std::fwrite(block.data(), 1, bytes, stream) != bytes)
            return false;
    }
    m_Modified = 0;
    return true;
}

// Replaces the nodes with those read up to the end of the stream. Root, free list and cube still
// describe the old tree until SetGeometry is called.
bool Octree::ReadNodes(FILE* stream)
{
    m_Path.count = 0;
    m_Store->Delete();
    m_Store->Swap(0);
    // Cached nodes are known by number only, so leftovers would be taken for the new nodes with
    // the same numbers.
    m_Cache->Clear();
    m_NodeCount = 0;
    std::vector<uint8_t> block(kNodesPerBlock * kNodeSize);
    for (;;) {
        const size_t got = std::fread(block.data(), 1, block.size(), stream);
        // The division drops an incomplete node at the end of the stream. A full block is a whole
        // number of nodes, so this can only affect the last read.
        const uint64_t nodes = got / kNodeSize;
        if (nodes > 0) {
            if (!m_Store->Set(block.data(), static_cast<uint32_t>(nodes * kNodeSize),
                              static_cast<int64_t>(m_NodeCount) * kNodeSize))
                return false;
            m_NodeCount += nodes;
        }
        if (got < block.size())
            break;
    }
    m_Modified = 0;
    return true;
}

// Takes the values as given: the edge is not rounded as in Initialise, because the stored nodes
// were built with exactly this cube. CheckStructure tests the values afterwards.
void Octree::SetGeometry(const vector3d& centre, double edgeLength, uint64_t root,
                         uint64_t freeHead)
{
    m_Path.count = 0;
    m_Centre = centre;
    m_EdgeLength = edgeLength;
    m_Root = root;
    m_FreeHead = freeHead;
}

// Verifies that the tree and the free list use valid node numbers and that no node is reached
// twice. This rules out cycles and shared nodes, on which the recursive walks might not end and a
// freed node could still be in use.
bool Octree::CheckStructure()
{
    if (!std::isfinite(m_EdgeLength) || !(m_EdgeLength > 0) || !std::isfinite(m_Centre.x) ||
        !std::isfinite(m_Centre.y) || !std::isfinite(m_Centre.z))
        return false;
    if (m_Root >= m_NodeCount)
        return false;
    std::vector<uint8_t> seen(m_NodeCount, 0);
    std::vector<std::pair<uint64_t, int>> todo{{m_Root, 0}};
    seen[m_Root] = 1;
    while (!todo.empty()) {
        const auto [number, depth] = todo.back();
        todo.pop_back();
        // The walks recurse once per level: a chain deeper than any octree can grow is refused.
        if (depth > kMaxStoredDepth)
            return false;
        _Node n;
        // A node in the tree may be flagged as a leaf or have no flag at all; anything else is
        // refused.
        if (!ReadNode(number, n) || (n.flags & NodeFree) || (n.flags & ~NodeLeaf))
            return false;
        if (IsLeaf(n))
            continue;
        for (int k = 0; k < 8; ++k) {
            const uint64_t child = n.payload.child[k];
            if (child == kNoNode)
                continue;
            if (child >= m_NodeCount || seen[child])
                return false;
            seen[child] = 1;
            todo.emplace_back(child, depth + 1);
        }
    }
    // The marks from the tree walk are kept, so a free node that is also part of the tree is
    // refused, and a list that runs into itself stops at the first repeated node.
    for (uint64_t f = m_FreeHead; f != kNoNode;) {
        _Node n;
        if (f >= m_NodeCount || seen[f] || !ReadNode(f, n) || !(n.flags & NodeFree))
            return false;
        seen[f] = 1;
        f = n.payload.nextFree;
    }
    return true;
}
