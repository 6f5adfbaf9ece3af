// Tiles, brackets, path nodes and the path in memory, and a tile's footprint on the sphere.
// Their XML elements are in ProjectFile.cpp.
#include "TARVENPanoramaProject/Tiles.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "Duduvur/Plane.h"
#include "Duduvur/Vector.h"
#include "Factory.h"
#include "OpticModel/OpticModel.h"
#include "PlanSupport.h"
#include "Platform/Locks.h"
#include "Platform/Text.h"
#include "TARVENPanoramaProject/PanoramaImage.h"

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr int kCells = 100;          // the footprint map is kCells x kCells
constexpr double kPanCell = 3.6;     // degrees of pan per column
constexpr double kTiltCell = 1.8;    // degrees of tilt per row

// The footprint map under construction: a mark on lattice point (tilt index i, pan index j)
// counts in each of the up to four cells that have it as a corner.
struct CoverageMap {
  uint8_t cells[kCells * kCells] = {};

  void Mark(int i, int j) {
    for (int r = i - 1; r <= i; ++r) {
      if (r < 0 || r >= kCells) continue;
      for (int c = j - 1; c <= j; ++c) {
        if (c < 0 || c >= kCells) continue;
        ++cells[r * kCells + c];
      }
    }
  }

  // A corner direction's lattice point: pan wraps around; a tilt of +90 degrees stays in the
  // top row of cells (it must not wrap to the nadir).
  void MarkDirection(double pan, double tilt) {
    if (!std::isfinite(pan) || !std::isfinite(tilt)) return;
    double jf = std::floor(pan / kPanCell);
    double i_f = std::floor((tilt + 90.0) / kTiltCell);
    jf = std::fmod(jf, double(kCells));
    if (jf < 0) jf += kCells;
    if (i_f < 0) i_f = 0;
    if (i_f > kCells - 1) i_f = kCells - 1;
    Mark(int(i_f), int(jf));
  }
};

duduvur::vector3d AtAngles(double panDeg, double tiltDeg, double length) {
  return duduvur::vector3d(duduvur::polarvector3d(panDeg * kDegToRad, tiltDeg * kDegToRad, length));
}

}  // namespace

// --- Bracket -------------------------------------------------------------------------------

TARVENPanoramaBracketing::TARVENPanoramaBracketing() : image_count(0), images(nullptr) {}

TARVENPanoramaBracketing::~TARVENPanoramaBracketing() { CleanUp(); }

void TARVENPanoramaBracketing::CleanUp() {
  if (images) {
    for (uint32_t i = 0; i < image_count; ++i) delete images[i];
    delete[] images;
  }
  images = nullptr;
  image_count = 0;
}

void TARVENPanoramaBracketing::SetImageCnt(uint32_t n) {
  if (n == image_count) return;
  CleanUp();
  if (n == 0) return;
  images = new (std::nothrow) TARVENPanoramaImage*[n]();
  if (images) image_count = n;
}

TARVENPanoramaImage* TARVENPanoramaBracketing::GetImage(uint32_t index) {
  if (!images || index >= image_count) return nullptr;
  if (!images[index]) images[index] = new (std::nothrow) TARVENPanoramaImage();
  return images[index];
}

bool TARVENPanoramaBracketing::SetImage(uint32_t index, TARVENPanoramaImage* image) {
  if (!images || index >= image_count || !image) return false;
  TARVENPanoramaImage* slot = GetImage(index);
  if (!slot) return false;
  if (slot != image) *slot = *image;
  return true;
}

void TARVENPanoramaBracketing::DeleteImage(uint32_t index) {
  if (!images || index >= image_count) return;
  delete images[index];
  images[index] = nullptr;
}

TARVENPanoramaImage* TARVENPanoramaBracketing::GetImageEV(int32_t ev) {
  if (!images) return nullptr;
  for (uint32_t i = 0; i < image_count; ++i)
    if (images[i] && images[i]->ev == ev) return images[i];
  return nullptr;
}

void TARVENPanoramaBracketing::Expand(int32_t ev) {
  if (GetImageEV(ev) || image_count == UINT32_MAX) return;
  TARVENPanoramaImage* image = new (std::nothrow) TARVENPanoramaImage();
  auto** slots = new (std::nothrow) TARVENPanoramaImage*[image_count + 1]();
  if (!image || !slots) {
    delete image;
    delete[] slots;
    return;
  }
  image->ev = ev;
  for (uint32_t i = 0; i < image_count; ++i) slots[i] = images[i];
  slots[image_count] = image;
  delete[] images;
  images = slots;
  ++image_count;
}

bool TARVENPanoramaBracketing::operator==(TARVENPanoramaBracketing& other) {
  if (!images || !other.images || image_count != other.image_count) return false;
  for (uint32_t i = 0; i < image_count; ++i) {
    TARVENPanoramaImage* a = images[i];
    TARVENPanoramaImage* b = other.images[i];
    if (a == b) continue;  // both empty, or the very same image
    if (!a || !b || !(*a == *b)) return false;
  }
  return true;
}

TARVENPanoramaBracketing& TARVENPanoramaBracketing::operator=(TARVENPanoramaBracketing& other) {
  if (this == &other) return *this;
  SetImageCnt(other.image_count);
  for (uint32_t i = 0; i < image_count; ++i) {
    TARVENPanoramaImage* destination = GetImage(i);
    TARVENPanoramaImage* source = other.images ? other.images[i] : nullptr;
    if (!destination) continue;
    if (source) {
      *destination = *source;
    } else {
      TARVENPanoramaImage empty;  // an empty source slot leaves an empty image
      *destination = empty;
    }
  }
  return *this;
}

// --- Tile ----------------------------------------------------------------------------------

TARVENPanoramaTile::TARVENPanoramaTile()
    : pos_x(0.0), pos_y(0.0), fov_x(0.0), fov_y(0.0), lens_model(nullptr), display_x(0.0),
      display_y(0.0), display_left(0.0), display_right(0.0), display_top(0.0), display_bottom(0.0),
      display_reserved(0.0), display_scale(0.0), display_size(1.0), display_aspect(1.0),
      display_fixed(false), variant(0), fixed(false) {}

TARVENPanoramaTile::~TARVENPanoramaTile() {
  // The images go first: a background warp of one of them still reads the tile's lens model
  // and footprint until the image has waited for it.
  brackets.DeleteAllItems();
  delete lens_model;
  lens_model = nullptr;
}

bool TARVENPanoramaTile::operator==(const TARVENPanoramaTile& other) const {
  return pos_x == other.pos_x && pos_y == other.pos_y;
}

TARVENPanoramaTile& TARVENPanoramaTile::operator+=(TARVENPanoramaTile& other) {
  tarven_panorama::BracketMerger(*this).Add(other);
  return *this;
}

double TARVENPanoramaTile::Distance(const TARVENPanoramaTile& a, const TARVENPanoramaTile& b) {
  const double dx = a.pos_x - b.pos_x;
  const double dy = a.pos_y - b.pos_y;
  return std::sqrt(dx * dx + dy * dy);
}

double TARVENPanoramaTile::MovingDistance(const TARVENPanoramaTile& a, const TARVENPanoramaTile& b) {
  return std::max(std::fabs(a.pos_x - b.pos_x), std::fabs(a.pos_y - b.pos_y));
}

void TARVENPanoramaTile::ComputeWarpedBoundingBox() {
  CoverageMap map;

  // Without a lens model the tile is a rectilinear view: the plane through its centre C
  // spanned by U (horizontal, 2 tan(hx) long) and V (down the tile, 2 tan(hy) long).
  const double hx = (fov_x == 0.0 ? 30.0 : fov_x) / 2.0;
  const double hy = (fov_y == 0.0 ? 40.0 : fov_y) / 2.0;
  const duduvur::vector3d centre = AtAngles(pos_x, pos_y, 1.0);
  const duduvur::vector3d u = AtAngles(pos_x + 90.0, 0.0, 2.0 * std::tan(hx * kDegToRad));
  const duduvur::vector3d v = AtAngles(pos_x, pos_y - 90.0, 2.0 * std::tan(hy * kDegToRad));
  const duduvur::plane view(centre, u, v);

  // The lattice's directions, as AtAngles makes them (the same products of the same sines and
  // cosines), from one sine and cosine per lattice tilt and pan.
  double cosTilt[kCells + 1], sinTilt[kCells + 1], cosPan[kCells + 1], sinPan[kCells + 1];
  for (int k = 0; k <= kCells; ++k) {
    const double tilt = (k * kTiltCell - 90.0) * kDegToRad, pan = (k * kPanCell) * kDegToRad;
    cosTilt[k] = std::cos(tilt);
    sinTilt[k] = std::sin(tilt);
    cosPan[k] = std::cos(pan);
    sinPan[k] = std::sin(pan);
  }
  // Every point of the view lies within the angle of its corners from the centre: its
  // direction d has d . C >= 1 / sqrt(1 + tan^2 hx + tan^2 hy). Lattice points clearly beyond
  // that are outside without meeting the plane (margin far above the rounding).
  const double tx = std::tan(hx * kDegToRad), ty = std::tan(hy * kDegToRad);
  const double nearest = 1.0 / std::sqrt(1.0 + tx * tx + ty * ty) - 1e-9;
  const bool cone = !lens_model && std::fabs(hx) < 89.0 && std::fabs(hy) < 89.0 && std::isfinite(nearest);

  const auto inside = [&](int i, int j) {
    if (lens_model) {
      double x, y;
      return lens_model->AnglesToImage(j * kPanCell, i * kTiltCell - 90.0, x, y) && x >= 0.0 && x <= 1.0 &&
             y >= 0.0 && y <= 1.0;
    }
    const duduvur::vector3d d(cosTilt[i] * cosPan[j], cosTilt[i] * sinPan[j], sinTilt[i]);
    const double along = d * centre;
    if (!(along > 0.0) || (cone && along < nearest)) return false;
    duduvur::vector uv;
    const duduvur::vector3d hit = view.cross(d, uv);
    if (hit.x == 0.0 && hit.y == 0.0 && hit.z == 0.0) return false;  // parallel to the plane
    return uv.x >= -0.5 && uv.x <= 0.5 && uv.y >= -0.5 && uv.y <= 0.5;
  };

  for (int i = 0; i <= kCells; ++i)
    for (int j = 0; j <= kCells; ++j)
      if (inside(i, j)) map.Mark(i, j);

  // The four image corners.
  if (lens_model) {
    const double corners[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    for (const auto& c : corners) {
      double pan = 0.0, tilt = 0.0;
      if (lens_model->ImageToAngles(c[0], c[1], pan, tilt)) map.MarkDirection(pan, tilt);
    }
  } else {
    for (double su : {-0.5, 0.5})
      for (double sv : {-0.5, 0.5}) {
        const duduvur::polarvector3d p(centre + u * su + v * sv);
        map.MarkDirection(p.azimuth / kDegToRad, p.elevation / kDegToRad);
      }
  }

  double beginTheta = 360.0, endTheta = 0.0, beginPhi = 90.0, endPhi = -90.0;
  for (int r = 0; r < kCells; ++r)
    for (int c = 0; c < kCells; ++c) {
      if (!map.cells[r * kCells + c]) continue;
      beginTheta = std::min(beginTheta, c * kPanCell);
      endTheta = std::max(endTheta, (c + 1) * kPanCell);
      beginPhi = std::min(beginPhi, r * kTiltCell - 90.0);
      endPhi = std::max(endPhi, (r + 1) * kTiltCell - 90.0);
    }
  footprint.begin_theta = beginTheta;
  footprint.end_theta = endTheta;
  footprint.begin_phi = beginPhi;
  footprint.end_phi = endPhi;
  footprint.SetMap(map.cells, kCells);
}

// --- Path ----------------------------------------------------------------------------------

TARVENPanoramaPathNode::TARVENPanoramaPathNode() : tile_nr(0) {}
TARVENPanoramaPathNode::~TARVENPanoramaPathNode() = default;

TARVENPanoramaPath::TARVENPanoramaPath() = default;
TARVENPanoramaPath::~TARVENPanoramaPath() = default;

CMemoryItem* TARVENPanoramaPath::CreateItem() { return new (std::nothrow) TARVENPanoramaPathNode(); }

// --- Factories -----------------------------------------------------------------------------

extern "C" {

TARVENPanoramaTile* new_TARVENPanoramaTile(uint32_t count) {
  return tarven_panorama::MakeObjects<TARVENPanoramaTile>(count);
}

TARVENPanoramaBracketing* new_TARVENPanoramaBracketing(uint32_t count) {
  return tarven_panorama::MakeObjects<TARVENPanoramaBracketing>(count);
}

TARVENPanoramaPath* new_TARVENPanoramaPath(uint32_t count) {
  return tarven_panorama::MakeObjects<TARVENPanoramaPath>(count);
}

TARVENPanoramaPathNode* new_TARVENPanoramaPathNode(uint32_t count) {
  return tarven_panorama::MakeObjects<TARVENPanoramaPathNode>(count);
}

}  // extern "C"

namespace tarven_panorama {

namespace {

// What decides a bracket's equality (operator==): its slot count and, per slot, nothing for
// an empty slot or the image's file name with letters folded as the image comparison folds
// them. False when a slot holds an image without a name (it equals no other image) or the
// bracket has no slots.
bool BracketKey(TARVENPanoramaBracketing& bracket, std::wstring& key) {
  if (!bracket.images) return false;
  key.assign(1, wchar_t(bracket.image_count));  // 32 bits wide
  for (uint32_t i = 0; i < bracket.image_count; ++i) {
    TARVENPanoramaImage* image = bracket.images[i];
    if (!image) {
      key += L'\x01';
      continue;
    }
    FuncAccess read(&image->lock, true);
    const wchar_t* name = read.Holds() ? image->GetFilename() : nullptr;
    if (!name) return false;
    key += L'\x02';
    key += platform::ToLower(std::wstring_view(name));
    key += L'\0';  // names hold no NUL: the end of each is unambiguous
  }
  return true;
}

}  // namespace

BracketMerger::BracketMerger(TARVENPanoramaTile& into) : m_Into(into) {
  std::wstring key;
  into.brackets.GoChanging();
  for (CMemoryItem* item = into.brackets.GoForward(nullptr); item; item = into.brackets.GoForward(item))
    if (auto* bracket = dynamic_cast<TARVENPanoramaBracketing*>(item); bracket && BracketKey(*bracket, key))
      m_Known.insert(key);
  into.brackets.LeaveChanging();
}

void BracketMerger::Add(TARVENPanoramaTile& from) {
  if (&from == &m_Into) return;  // every bracket is its own equal
  std::wstring key;
  for (uint32_t i = 0; i < from.brackets.GetItemCnt(); ++i) {
    auto* theirs = dynamic_cast<TARVENPanoramaBracketing*>(from.brackets.GetItem(i, true));
    if (!theirs) continue;
    CMemoryItem_Unlock unlock(theirs);
    if (BracketKey(*theirs, key) && m_Known.count(key)) continue;
    auto* copy = new (std::nothrow) TARVENPanoramaBracketing();
    if (!copy) continue;
    *copy = *theirs;
    if (!m_Into.brackets.AddItem(copy, m_Into.brackets.GetItemCnt(), false)) {
      delete copy;
      continue;
    }
    // The copy's own key: a copied empty slot holds an image without a name, so the copy
    // equals no later bracket with that slot empty.
    if (BracketKey(*copy, key)) m_Known.insert(key);
  }
}

}  // namespace tarven_panorama
