// The cone query: indices of all points within a given angle of a viewing direction from
// the origin. Subtrees are dropped by box overlap and by the side planes of a four-sided
// pyramid around the cone, subtrees inside the pyramid are taken leaf by leaf, and every
// point of a visited leaf is tested against the exact cone.
//
// The pyramid is made of the four planes through the origin that touch the cone (above,
// below, left and right of the axis), so it holds the whole cone at every elevation and
// across the poles and the azimuth wrap; the query box bounds the cone within the root cube.
#include <algorithm>
#include <cmath>

#include "File.h"
#include "Octree.h"
#include "PointPosition.h"

using duduvur::vector3d;

namespace {

constexpr double kPi = 3.14159265358979323846;

double Dot(const vector3d& a, const vector3d& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

vector3d Unit(const vector3d& v)
{
    const double l = std::sqrt(Dot(v, v));
    return l > 0 ? vector3d(v.x / l, v.y / l, v.z / l) : v;
}

// Largest value of v . axis over the unit vectors v within angle a of u.
double ConeReach(const vector3d& u, const vector3d& axis, double a)
{
    const double angle = std::acos(std::clamp(Dot(u, axis), -1.0, 1.0));
    return angle <= a ? 1.0 : std::cos(angle - a);
}

}  // namespace

struct Octree::QueryState {
    const File* document = nullptr;
    vector3d axis;
    double cosAngle = 1;
    bool usePlanes = false;
    vector3d normal[4];
    int pCorner[4] = {0, 0, 0, 0};
    int nCorner[4] = {0, 0, 0, 0};
    float box[6] = {0, 0, 0, 0, 0, 0};
    MemBlockDesc* result = nullptr;
    bool failed = false;
};

MemBlockDesc* Octree::QueryCone(const File& document, double azimuth, double elevation,
                                double halfAngle)
{
    const double a = std::fabs(halfAngle) * kPi / 180.0;
    if (!std::isfinite(a) || !std::isfinite(azimuth) || !std::isfinite(elevation))
        return nullptr;
    QueryState q;
    q.document = &document;
    // A plain memory block: result lists are small and made per query.
    q.result = new_MemBlockDesc(0);
    const double az = azimuth * kPi / 180.0;
    const double el = elevation * kPi / 180.0;
    q.axis = Unit(vector3d(duduvur::polarvector3d(az, el, 1.0)));
    q.cosAngle = std::cos(a);

    // Frame around the axis: east (towards increasing azimuth) and up.
    const vector3d east(-std::sin(az), std::cos(az), 0.0);
    const vector3d up = Unit(q.axis.cross(east));
    // A plane through the origin whose normal makes 90 degrees + a with the axis touches the
    // cone; below 90 degrees the four of them hold it.
    q.usePlanes = a < kPi / 2;
    if (q.usePlanes) {
        const vector3d sides[4] = {up * -1.0, east, up, east * -1.0};
        for (int k = 0; k < 4; ++k) {
            const vector3d n = Unit(q.axis * -std::sin(a) + sides[k] * std::cos(a));
            q.normal[k] = n;
            q.pCorner[k] = (n.x > 0 ? 4 : 0) + (n.y > 0 ? 2 : 0) + (n.z > 0 ? 1 : 0);
            q.nCorner[k] = 7 - q.pCorner[k];
        }
    }

    // Query box: the cone within the ball around the root cube, and the origin.
    const double reach = std::sqrt(3.0) * (m_EdgeLength / 2) +
                         std::sqrt(Dot(m_Centre, m_Centre));
    const vector3d axes[3] = {vector3d(1, 0, 0), vector3d(0, 1, 0), vector3d(0, 0, 1)};
    for (int k = 0; k < 3; ++k) {
        const double hi = reach * ConeReach(q.axis, axes[k], a);
        const double lo = -reach * ConeReach(q.axis, axes[k] * -1.0, a);
        q.box[k] = static_cast<float>(std::min(0.0, lo) * (1 + 1e-6) - 1e-3);
        q.box[k + 3] = static_cast<float>(std::max(0.0, hi) * (1 + 1e-6) + 1e-3);
    }

    const vector3d lo = CubeCorner(m_Centre, m_EdgeLength, 0);
    const vector3d hi = CubeCorner(m_Centre, m_EdgeLength, 7);
    const float rootBox[6] = {float(lo.x), float(lo.y), float(lo.z),
                              float(hi.x), float(hi.y), float(hi.z)};
    QueryNode(q, m_Root, rootBox, m_Centre, m_EdgeLength, 0);

    if (q.result->m_Size > 0)
        return q.result;
    delete q.result;
    return nullptr;
}

void Octree::QueryNode(QueryState& q, uint64_t number, const float box[6],
                       const vector3d& centre, double length, int depth)
{
    _Node node;
    if (!ReadNode(number, node))
        return;
    for (int k = 0; k < 3; ++k)
        if (!(box[k + 3] > q.box[k] && q.box[k + 3] > box[k]))
            return;
    bool contains = true;
    for (int k = 0; k < 3; ++k)
        contains = contains && box[k] < q.box[k] && box[k + 3] > q.box[k + 3];
    if (!contains && q.usePlanes) {
        bool inside = true;
        for (int k = 0; k < 4; ++k) {
            const vector3d nc = CubeCorner(centre, length, q.nCorner[k]);
            if (Dot(nc, q.normal[k]) > 0)
                return;
            const vector3d pc = CubeCorner(centre, length, q.pCorner[k]);
            inside = inside && Dot(pc, q.normal[k]) < 0;
        }
        if (inside) {
            if (node.flags & NodeLeaf) {
                QueryLeafNode(q, node);
                return;
            }
            Chain* leaves = nullptr;
            if (!CollectLeaves(number, leaves))
                return;
            for (Chain* c = leaves; c; c = c->m_Next)
                QueryLeaf(q, static_cast<ChainNode*>(c)->m_Node);
            DeleteChain(leaves);
            return;
        }
    }
    if (node.flags & NodeLeaf) {
        QueryLeafNode(q, node);
        return;
    }
    const float mid[3] = {float(centre.x), float(centre.y), float(centre.z)};
    for (int i = 0; i < 8; ++i) {
        const uint64_t child = node.payload.child[i];
        if (child == kNoNode)
            continue;
        if (depth > kGeometricDepthLimit) {
            // Children below the limit were chosen at random: each may hold points anywhere
            // in this cube.
            QueryNode(q, child, box, centre, length, depth + 1);
            continue;
        }
        float childBox[6];
        for (int k = 0; k < 3; ++k) {
            const bool upper = (i & (4 >> k)) != 0;
            childBox[k] = upper ? mid[k] : box[k];
            childBox[k + 3] = upper ? box[k + 3] : mid[k];
        }
        QueryNode(q, child, childBox, ChildCentre(centre, length, i), length / 2, depth + 1);
    }
}

void Octree::QueryLeaf(QueryState& q, uint64_t leaf)
{
    _Node node;
    if (ReadNode(leaf, node))
        QueryLeafNode(q, node);
}

void Octree::QueryLeafNode(QueryState& q, const _Node& leaf)
{
    for (int k = 0; k < kLeafSlots; ++k) {
        const int32_t index = leaf.payload.index[k];
        if (index == -1)
            continue;
        _PointCloud_Point record;
        if (!q.document->GetPoint(index, record))
            continue;
        vector3d p;
        if (!PointPosition(record, p))
            continue;
        const double r = std::sqrt(Dot(p, p));
        if (!(r > 0))
            continue;
        if (Dot(q.axis, p) / r >= q.cosAngle)
            q.result->Add(static_cast<uint32_t>(index));
    }
}
