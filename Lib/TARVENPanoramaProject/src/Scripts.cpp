// Head scripts: the path exported as a CTarvenScript, text and binary scripts imported into
// tiles and path, and the tile building from head positions that both imports share.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "BlockStoreMT/MemBlockDesc.h"
#include "DynStream/DynStream.h"
#include "OpticModel/OpticModel.h"
#include "PlanSupport.h"
#include "TARVENPanoramaProject/PanoramaImage.h"
#include "TARVENPanoramaProject/Project.h"
#include "TARVENPanoramaProject/XPScript.h"
#include "TARVENsettings/TarvenScript.h"

using namespace tarven_panorama;

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr uint32_t kOpWord = 4;  // carries the word -1; the head's own meaning

// A binary script file holds at most this many action records besides the end record.
constexpr int64_t kMaxBinaryScriptBytes = 256 + 32 * (int64_t(kMaxShots) + 1);

// Shot positions collected from a script; refuses more than kMaxShots and positions that
// are not finite.
class Shots {
 public:
  bool Add(double pan, double tilt) {
    if (!std::isfinite(pan) || !std::isfinite(tilt) || list.size() >= kMaxShots) return false;
    list.push_back({pan, tilt});
    return true;
  }
  // Whether n more shots are allowed.
  bool Room(uint64_t n) const { return n <= kMaxShots - list.size(); }

  std::vector<HeadPosition> list;
};

// The shots of a CTarvenScript; false when it asks for too many or non-finite ones.
bool CollectTextShots(CTarvenScript& script, Shots& shots, bool& sequence) {
  double pan = 0.0, tilt = 0.0, step = 0.0;
  uint64_t index = 0;
  sequence = false;
  for (uint32_t i = 0; i < script.GetOpCnt(); ++i) {
    const CTarvenScript::op& o = *script.GetOp(i);
    switch (o.kind) {
      case CTarvenScript::kind_pan:
        pan = o.value1.d;
        break;
      case CTarvenScript::kind_tilt:
        tilt = o.value1.d;
        break;
      case CTarvenScript::kind_shoot:
        if (!shots.Add(pan, tilt)) return false;
        break;
      case CTarvenScript::kind_pan_tilt:
        pan = o.value1.d;
        tilt = o.value2.d;
        break;
      case CTarvenScript::kind_row: {
        const uint32_t n = o.value2.u;
        const double span = o.value3.d;
        if (!shots.Room(n)) return false;
        for (uint32_t k = 0; k < n; ++k)
          if (!shots.Add(pan + (k + 0.5) * span / n, tilt)) return false;
        pan += span;
        break;
      }
      case CTarvenScript::kind_helix: {
        const uint64_t a = o.value2.u, b = o.value3.u, ab = a * b;
        const double change = o.value4.d;
        if (!shots.Room(ab + 1)) return false;
        for (uint64_t k = 0; k < ab; ++k)
          if (!shots.Add(pan + double(k) * 360.0 * double(a) / double(ab), tilt + double(k) * change / double(ab)))
            return false;
        tilt += change;
        if (!shots.Add(pan, tilt)) return false;
        break;
      }
      case CTarvenScript::kind_sequence_start: {
        const uint32_t n = o.value2.u;
        if (n > 0) {
          step = o.value3.d / n;
          index = 0;
        } else {
          step = -1.0;
        }
        sequence = true;
        break;
      }
      case CTarvenScript::kind_sequence_shot:
        if (step > 0.0) {
          if (!shots.Add(pan + (double(index) + 0.5) * step, tilt)) return false;
          ++index;
        }
        break;
      default:
        break;  // kind 4 and others do not move or shoot
    }
  }
  return true;
}

// The shots of a binary script; false when it asks for too many.
bool CollectBinaryShots(TARVENscriptXP& script, Shots& shots) {
  const uint32_t panSteps = ReadBE32(script.header + 39), tiltSteps = ReadBE32(script.header + 43);
  const auto degrees = [](int32_t v, uint32_t steps) { return steps ? double(v) / steps * 360.0 : double(v); };
  double pan = 0.0, tilt = 0.0;
  bool ok = true;
  script.GoChanging();
  for (CMemoryItem* item = script.GoForward(nullptr); item && ok; item = script.GoForward(item)) {
    auto* action = dynamic_cast<TARVENscriptXP::Action*>(item);
    if (!action) continue;
    const uint8_t* r = action->record;
    const double toPan = degrees(int32_t(ReadBE32(r + 1)), panSteps);
    const double toTilt = degrees(int32_t(ReadBE32(r + 5)), tiltSteps);
    const uint32_t n = ReadBE16(r + 17);
    switch (r[0]) {
      case 1:
        pan = toPan;
        tilt = toTilt;
        break;
      case 2:
        pan = toPan;
        tilt = toTilt;
        ok = shots.Add(pan, tilt);
        break;
      case 3: {
        const double travel = toPan - pan;
        ok = shots.Room(n);
        for (uint32_t k = 0; k < n && ok; ++k) ok = shots.Add(pan + (k + 0.5) * travel / n, tilt);
        pan = toPan;
        break;
      }
      case 4: {
        // The shots lie `spacing` steps apart over the pan travel W. No forward travel, no
        // shots or a spacing of 0 give no shots; a single shot lies at the start.
        const double stepsPerTurn = panSteps ? panSteps : 24000;
        const double w = std::trunc((toPan - pan) * stepsPerTurn / 360.0);
        const double tiltChange = toTilt - tilt;
        if (n > 0 && w > 0.0 && w <= double(UINT32_MAX)) {
          const uint64_t travel = uint64_t(w);
          const uint64_t spacing = 2 * travel / (2 * uint64_t(n) - 1);
          if (spacing > 0) {
            const uint64_t count = travel / spacing + 1;
            ok = shots.Room(count);
            for (uint64_t k = 0; k < count && ok; ++k) {
              const double t = count == 1 ? tilt : tilt + double(k) * tiltChange / double(count - 1);
              ok = shots.Add(pan + double(k * spacing) * 360.0 / stepsPerTurn, t);
            }
          }
        }
        pan = toPan;
        tilt = toTilt;
        break;
      }
      default:
        break;
    }
  }
  script.LeaveChanging();
  return ok;
}

bool IsTextByte(uint8_t c) { return c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E); }

}  // namespace

namespace tarven_panorama {

bool BuildTilesFromPositions(TARVENPanoramaProject& project, const std::vector<HeadPosition>& positions,
                             int32_t imagesPerTile, bool wrap, bool centre) {
  project.DeleteAllItems(false);
  project.path.DeleteAllItems(false);
  double a = 0.0, b = 0.0;
  if (!ImageExtents(project, a, b)) return false;

  // The bracket of every tile.
  uint32_t images = 1;
  bool bracketing = false;
  if (imagesPerTile > 0) {
    images = uint32_t(imagesPerTile);
  } else if (imagesPerTile == 0 && project.hdri.enabled && project.hdri.shutter != 1) {
    images = project.hdri.count;
    bracketing = true;
  }
  if (images > kMaxBracketImages) return false;

  OpticModel* model = project.lens_model;
  double fovX, fovY;
  if (model) {
    fovX = 2 * std::atan(model->GetSensorUsableWidth() / model->GetFocalLength()) / kDegToRad;
    fovY = 2 * std::atan(model->GetSensorUsableHeight() / model->GetFocalLength()) / kDegToRad;
  } else {
    fovX = 2 * std::atan(a / 2) / kDegToRad;
    fovY = 2 * std::atan(b / 2) / kDegToRad;
  }

  // The image every slot copies: size flag set, ev 0 (the bracketing sets each slot's),
  // orientation 0.
  TARVENPanoramaImage prototype;
  prototype.size_flag = 1;

  std::vector<TARVENPanoramaTile*> tiles;
  tiles.reserve(positions.size());
  double smallest = 360.0, largest = 0.0;
  for (const HeadPosition& position : positions) {
    auto* tile = new (std::nothrow) TARVENPanoramaTile();
    if (!tile) continue;
    tile->pos_x = wrap ? WrapPan(position.pan) : position.pan;
    tile->pos_y = position.tilt;
    tile->fov_x = fovX;
    tile->fov_y = fovY;
    if (model) tile->lens_model = DuplicateTransform(model);
    smallest = std::min(smallest, tile->pos_x);
    largest = std::max(largest, tile->pos_x);
    if (auto* node = new (std::nothrow) TARVENPanoramaPathNode()) {
      node->tile_nr = project.GetItemCnt();
      if (!project.path.AddItem(node, project.path.GetItemCnt(), false)) delete node;
    }
    if (!project.AddItem(tile, project.GetItemCnt(), false)) {
      delete tile;
      continue;
    }
    TARVENPanoramaBracketing* bracket =
        bracketing ? MakeBracket(images, project.hdri.order, project.hdri.step, prototype)
                   : MakeBracket(images, 1, 0, prototype);
    if (bracket && !tile->brackets.AddItem(bracket, tile->brackets.GetItemCnt(), false)) delete bracket;
    tiles.push_back(tile);
  }

  if (centre) {
    const double shift = 180.0 - (smallest + largest) / 2;
    for (TARVENPanoramaTile* tile : tiles) tile->pos_x += shift;
  }
  double beginTheta = 360.0, endTheta = 0.0, beginPhi = 90.0, endPhi = -90.0;
  // The footprint of a tile (a 100 x 100 map, 10 KB) is left to be computed where it is used,
  // as for tiles read from a project file: 100,000 positions held 1.2 GB of maps and spent
  // 0.7 ms each on them.
  for (TARVENPanoramaTile* tile : tiles) {
    if (tile->lens_model) Aim(tile->lens_model, tile->pos_x, tile->pos_y);
    beginTheta = std::min(beginTheta, tile->pos_x - tile->fov_x / 2);
    endTheta = std::max(endTheta, tile->pos_x + tile->fov_x / 2);
    beginPhi = std::min(beginPhi, tile->pos_y - tile->fov_y / 2);
    endPhi = std::max(endPhi, tile->pos_y + tile->fov_y / 2);
  }
  project.fov.begin_theta = wrap && beginTheta < 0.0 ? 0.0 : beginTheta;
  project.fov.end_theta = wrap && endTheta > 360.0 ? 360.0 : endTheta;
  project.fov.begin_phi = std::max(beginPhi, -90.0);
  project.fov.end_phi = std::min(endPhi, 90.0);
  project.MergeSimilarTiles();
  return true;
}

}  // namespace tarven_panorama

namespace {

// Tiles and path from the shots of a head script; `dropOps` lets the script's operations go
// before the tiles are made (a script read from a file, which nobody else holds).
bool ImportShots(TARVENPanoramaProject& project, CTarvenScript& script, int32_t imagesPerTile, bool wrap,
                 bool dropOps) {
  if (script.GetOpCnt() == 0) return false;
  Shots shots;
  bool sequence = false;
  if (!CollectTextShots(script, shots, sequence) || shots.list.empty()) return false;
  if (dropOps) script.ClearOps();
  return BuildTilesFromPositions(project, shots.list, imagesPerTile, wrap, wrap && !sequence);
}

}  // namespace

bool TARVENPanoramaProject::ImportTARVENscript(void* script, int32_t imagesPerTile, bool wrap) {
  auto* s = static_cast<CTarvenScript*>(script);
  return s && ImportShots(*this, *s, imagesPerTile, wrap, false);
}

bool TARVENPanoramaProject::ImportTARVENscript(const wchar_t* fileName, int32_t imagesPerTile) {
  if (!fileName) return false;
  dyn_stream* file = dyn_wfopen(fileName, L"rb");
  if (!file) return false;
  uint8_t first[2];
  if (dyn_fread(first, 1, 2, file) != 2 || dyn_fseek(file, 0, SEEK_SET) != 0) {
    dyn_fclose(file);
    return false;
  }

  if (IsTextByte(first[0]) && IsTextByte(first[1])) {
    CTarvenScript script;
    const bool loaded = script.Load(file, nullptr);
    dyn_fclose(file);
    return loaded && ImportShots(*this, script, imagesPerTile, true, true);
  }

  // A binary script, read in blocks of 1024 bytes; one longer than a script of kMaxShots actions is refused.
  MemBlockDesc block;
  uint8_t chunk[1024];
  bool ok = true;
  for (;;) {
    const size_t n = dyn_fread(chunk, 1, sizeof chunk, file);
    if (n == 0) break;
    if (block.m_Size + int64_t(n) > kMaxBinaryScriptBytes || !block.Add(chunk, uint32_t(n))) {
      ok = false;
      break;
    }
  }
  ok = ok && !dyn_ferror(file);
  dyn_fclose(file);
  if (!ok) return false;
  TARVENscriptXP script;
  if (!script.Load(&block)) return false;
  return ImportXPscript(&script, imagesPerTile);
}

bool TARVENPanoramaProject::ImportXPscript(void* script, int32_t imagesPerTile) {
  auto* s = static_cast<TARVENscriptXP*>(script);
  if (!s || s->GetItemCnt() == 0) return false;
  Shots shots;
  if (!CollectBinaryShots(*s, shots) || shots.list.empty()) return false;
  return BuildTilesFromPositions(*this, shots.list, imagesPerTile, true, true);
}

bool TARVENPanoramaProject::ExportTARVENscript(void* script, bool append) {
  auto* s = static_cast<CTarvenScript*>(script);
  if (!s) return false;
  if (!append) s->ClearOps();
  const uint32_t nodes = path.GetItemCnt();
  if (nodes == 0) return false;
  bool ok = true;
  for (uint32_t i = 0; i < nodes; ++i) {
    auto* node = dynamic_cast<TARVENPanoramaPathNode*>(path.GetItem(i, true));
    if (!node) {
      ok = false;
      continue;
    }
    CMemoryItem_Unlock nodeLock(node);
    auto* tile = dynamic_cast<TARVENPanoramaTile*>(GetItem(node->tile_nr, true));
    if (!tile) {
      ok = false;
      continue;
    }
    CMemoryItem_Unlock tileLock(tile);
    CTarvenScript::op* ops[4] = {s->AddOp(), s->AddOp(), s->AddOp(), s->AddOp()};
    if (!ops[0] || !ops[1] || !ops[2] || !ops[3]) {
      ok = false;  // the script is full
      continue;
    }
    ops[0]->kind = CTarvenScript::kind_pan;
    ops[0]->value1.d = tile->pos_x;
    ops[1]->kind = CTarvenScript::kind_tilt;
    ops[1]->value1.d = tile->pos_y;
    ops[2]->kind = kOpWord;
    ops[2]->value1.i = -1;
    ops[3]->kind = CTarvenScript::kind_shoot;
  }
  return ok;
}

bool TARVENPanoramaProject::ExportTARVENscript(const wchar_t* fileName) {
  if (!fileName) return false;
  CTarvenScript script;
  if (!ExportTARVENscript(&script, false) || script.GetOpCnt() == 0) return false;
  dyn_stream* file = dyn_wfopen(fileName, L"wb");
  if (!file) return false;
  const bool saved = script.Save(file);
  return dyn_fclose(file) == 0 && saved;
}
