// Helpers of the planner, head-script and export tests: projects with a sensor or a lens
// model, their tiles and path as plain values, and the binary script decoded by python3.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "BlockStoreMT/MemBlockDesc.h"
#include "OpticModel/OpticModel.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"
#include "TestSupport.h"

namespace plantest {

struct Pos {
  double pan, tilt;
};

// A 36 x 24 sensor behind an 18 mm lens, the camera in landscape (the 36 mm side across).
inline void UseSensor(TARVENPanoramaProject& p, uint32_t orientation = 1) {
  p.lens.focal_length = 18;
  p.sensor.dimension_x = 36;
  p.sensor.dimension_y = 24;
  p.camera.orientation = orientation;
}

// The same as a rectilinear lens model (sensor, usable area and focal length all set).
inline Rectilinear* MakeRectilinear(double width = 36, double height = 24, double focal = 18) {
  auto* m = new Rectilinear();
  m->SetSensorSize(width, height);
  m->SetSensorWidth(width);
  m->SetSensorHeight(height);
  m->SetSensorUsableWidth(width);
  m->SetSensorUsableHeight(height);
  m->SetFocalLength(focal);
  m->PrepareProjection();
  return m;
}

inline TARVENPanoramaTile* TileAt(TARVENPanoramaProject& p, uint32_t i) {
  return dynamic_cast<TARVENPanoramaTile*>(p.GetItem(i));
}

inline std::vector<Pos> Positions(TARVENPanoramaProject& p) {
  std::vector<Pos> out;
  for (uint32_t i = 0; i < p.GetItemCnt(); ++i) out.push_back({TileAt(p, i)->pos_x, TileAt(p, i)->pos_y});
  return out;
}

inline std::vector<uint32_t> PathOf(TARVENPanoramaProject& p) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < p.path.GetItemCnt(); ++i)
    out.push_back(dynamic_cast<TARVENPanoramaPathNode*>(p.path.GetItem(i))->tile_nr);
  return out;
}

inline TARVENPanoramaTile* AddTile(TARVENPanoramaProject& p, double pan, double tilt) {
  auto* t = new TARVENPanoramaTile();
  t->pos_x = pan;
  t->pos_y = tilt;
  p.AddItem(t, p.GetItemCnt(), false);
  return t;
}

inline void AddNode(TARVENPanoramaProject& p, uint32_t tile) {
  auto* n = new TARVENPanoramaPathNode();
  n->tile_nr = tile;
  p.path.AddItem(n, p.path.GetItemCnt(), false);
}

// The ev of each image of a tile's first bracket.
inline std::vector<int32_t> Evs(TARVENPanoramaTile* tile) {
  std::vector<int32_t> out;
  auto* b = dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(0));
  for (uint32_t k = 0; b && k < b->GetImageCnt(); ++k) out.push_back(b->images[k] ? b->images[k]->ev : 9999);
  return out;
}

inline void ExpectPositions(const std::vector<Pos>& got, const std::vector<Pos>& want, double tol = 1e-9) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i].pan, want[i].pan, tol) << "tile " << i;
    EXPECT_NEAR(got[i].tilt, want[i].tilt, tol) << "tile " << i;
  }
}

// A binary script file decoded by python3's struct module (big-endian formats): the first
// line the header fields, then one line per 32-byte record.
constexpr const char* kPython = "/usr/bin/python3";
inline std::vector<std::string> DecodeWithPython(const std::string& file) {
  const std::string program =
      "import struct,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "h=d[:256]\n"
      "rng,te,ts=struct.unpack('>Hhh',h[1:7])\n"
      "ps,tsp,sps,sts=struct.unpack('>HHHH',h[13:21])\n"
      "cols,rows,shots,mode,pst,tst=struct.unpack('>HHHBII',h[32:47])\n"
      "name=h[224:].split(b'\\0')[0].decode()\n"
      "print('header',rng,te,ts,ps,tsp,sps,sts,cols,rows,shots,mode,pst,tst,name)\n"
      "for i in range(256,len(d)-31,32):\n"
      "  r=d[i:i+32]\n"
      "  op,pan,tilt,a,b,c,e,z,n=struct.unpack('>BiiHHBBHH',r[:19])\n"
      "  print(op,pan,tilt,a,b,c,e,z,n,r[19:26].hex(),r[26:].hex())\n";
  const std::string script = file + ".py";
  panotest::WriteFile(script, program);
  int code = -1;
  const std::string out = panotest::Run(std::string(kPython) + " '" + script + "' '" + file + "'", &code);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    lines.push_back(out.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (code != 0) lines.clear();
  return lines;
}

inline bool SaveScript(TARVENscriptXP& script, const std::string& file) {
  MemBlockDesc block;
  if (!script.Save(&block)) return false;
  return panotest::WriteFile(file, std::string(reinterpret_cast<const char*>(block.m_pData), size_t(block.m_Size)));
}

}  // namespace plantest
