// Helpers of the preview and alignment tests: the plug-in nodes registered once, a receiver
// that counts messages, synthetic captures made by the synthcapture program, projects of
// tiles with rectilinear lens models, and key records.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "BlockStoreMT/MemBlockDesc.h"
#include "ImageGraph/InitPictureProcess.h"
#include "ImageGraph/PluginHost.h"
#include "OpticModel/OpticModel.h"
#include "Platform/Text.h"
#include "TARVENPanoramaProject/TARVENPanoramaProject.h"
#include "TestSupport.h"

namespace aligntest {

// The contrast and keypoint nodes, registered once per process as a host program does.
inline void RegisterNodes() {
  static std::once_flag once;
  std::call_once(once, [] {
    InitPictureProcess();
    std::string error;
    if (!LoadPictureProcessPlugin(L"ContrastModule.so", nullptr, &error)) ADD_FAILURE() << error;
    if (!LoadPictureProcessPlugin(L"KeypointModule.so", nullptr, &error)) ADD_FAILURE() << error;
  });
}

// The worker pool for the duration of a test.
struct Pool {
  Pool() { InitGlobalThreadPool(); }
  ~Pool() { DeinitGlobalThreadPool(); }
};

// Counts the messages it receives, per message number, and adds up their parameters.
class Receiver : public TARVENPanoramaNotify {
 public:
  struct Message {
    uint32_t message;
    uint64_t wParam;
    int64_t lParam;
  };
  void Post(uint32_t message, uint64_t wParam, int64_t lParam) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Messages.push_back({message, wParam, lParam});
  }
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Messages;
  }
  size_t Count(uint32_t message) {
    size_t n = 0;
    for (const Message& m : Messages()) n += m.message == message;
    return n;
  }

 private:
  std::mutex m_Mutex;
  std::vector<Message> m_Messages;
};

// A rectilinear lens model of fx by fy degrees aimed at (pan, tilt).
inline OpticModel* Lens(double fx, double fy, double pan = 0.0, double tilt = 0.0) {
  auto* lens = new Rectilinear();
  lens->SetFocalLength(1.0);
  lens->SetSensorSize(2 * std::tan(fx / 2 * M_PI / 180), 2 * std::tan(fy / 2 * M_PI / 180));
  lens->SetPan(pan);
  lens->SetTilt(tilt);
  lens->PrepareProjection();
  return lens;
}

// Appends a tile at (pan, tilt) whose bracket holds one image of `file` (none when empty),
// with a lens model when withLens.
inline TARVENPanoramaTile* AddTile(TARVENPanoramaProject& project, double pan, double tilt, double fovX, double fovY,
                                   const std::string& file, bool withLens) {
  auto* tile = new TARVENPanoramaTile();
  tile->pos_x = pan;
  tile->pos_y = tilt;
  tile->fov_x = fovX;
  tile->fov_y = fovY;
  if (withLens) tile->lens_model = Lens(fovX, fovY, pan, tilt);
  auto* bracket = new TARVENPanoramaBracketing();
  bracket->SetImageCnt(1);
  if (!file.empty()) bracket->GetImage(0)->SetFilename(platform::Utf8ToWide(file).c_str());
  tile->brackets.AddItem(bracket, 0, false);
  project.AddItem(tile, project.GetItemCnt(), false);
  return tile;
}

inline TARVENPanoramaTile* TileAt(TARVENPanoramaProject& project, uint32_t index) {
  return dynamic_cast<TARVENPanoramaTile*>(project.GetItem(index));
}
inline TARVENPanoramaImage* ImageOf(TARVENPanoramaProject& project, uint32_t index) {
  TARVENPanoramaTile* tile = TileAt(project, index);
  auto* bracket = tile ? dynamic_cast<TARVENPanoramaBracketing*>(tile->brackets.GetItem(0)) : nullptr;
  return bracket ? bracket->GetImage(0) : nullptr;
}

// A synthetic capture by the synthcapture program: camera tiles of its textured room from the
// pans given, with tile `errorTile` shot off by (errorPan, errorTilt), and the project file.
struct Capture {
  std::string project;
  std::vector<std::string> tiles;
};
inline bool MakeCapture(const std::string& folder, const std::string& pans, uint32_t width, int errorTile,
                        double errorPan, double errorTilt, Capture& capture) {
  const std::string program = std::string(TARVEN_BIN_DIR) + "/synthcapture";
  char error[128];
  std::snprintf(error, sizeof error, "%d,%.6f,%.6f", errorTile, errorPan, errorTilt);
  const std::string command = "'" + program + "' --out '" + folder +
                              "' --prefix room --no-tagged --no-raw --no-calib --no-scene --profiles 10 --camera"
                              " --camera-width " + std::to_string(width) + " --camera-pans " + pans +
                              (errorTile >= 0 ? std::string(" --camera-error ") + error : std::string()) +
                              " --camera-lens --texture > /dev/null";
  if (std::system(command.c_str()) != 0) return false;
  capture.project = folder + "/room.tpp";
  capture.tiles.clear();
  for (int i = 0;; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/room_cam%02d.tif", i);
    if (!panotest::Exists(folder + name)) break;
    capture.tiles.push_back(folder + name);
  }
  return !capture.tiles.empty();
}

// Loads a capture's project and points its images at the tiles beside it (the file names
// the project as the head's office computer wrote them).
inline bool LoadCapture(const Capture& capture, TARVENPanoramaProject& project) {
  const std::string text = panotest::ReadFile(capture.project);
  MemBlockDesc block;
  block.Create(text.data(), int64_t(text.size()));
  if (!project.Load(&block) || project.GetItemCnt() != capture.tiles.size()) return false;
  for (uint32_t i = 0; i < project.GetItemCnt(); ++i) {
    TARVENPanoramaImage* image = ImageOf(project, i);
    if (!image) return false;
    image->SetFilename(platform::Utf8ToWide(capture.tiles[i]).c_str());
  }
  return true;
}

// A key record of the keypoint node with the header given and a patch from `patch` (41 x 41).
inline std::vector<uint8_t> Key(uint8_t family, uint8_t mean, int8_t sign, uint8_t direction, uint8_t arc,
                                const std::vector<uint8_t>& patch) {
  std::vector<uint8_t> key(1704, 0);
  key[0] = family;
  key[1] = mean;
  key[2] = uint8_t(sign);
  key[3] = direction;
  key[4] = arc;
  key[12] = 1;
  const int32_t side = 41;
  std::memcpy(&key[16], &side, 4);
  if (patch.size() == 41 * 41) std::memcpy(&key[20], patch.data(), patch.size());
  return key;
}

// numpy, for pairs of 41 x 41 patches (T, D) in the file argv[1]: per pair a line with the
// best masked Pearson correlation of the central 37 x 37 over the nine shifts (-2, 0, 2) of D,
// and the pair's score (0 when a shift counts fewer than 10 pixels or the best beats the
// second best by less than 0.002).
inline constexpr const char* kPatchScorePy =
    "import numpy as np, sys\n"
    "a = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(-1, 2, 41, 41).astype(float)\n"
    "yy, xx = np.mgrid[0:41, 0:41]\n"
    "mask = 2 * np.hypot(yy - 20, xx - 20) < 40\n"
    "for T, D in a:\n"
    "    rs, few = [], False\n"
    "    for i in (-2, 0, 2):\n"
    "        for j in (-2, 0, 2):\n"
    "            t = T[2:39, 2:39]; d = D[2 + i:39 + i, 2 + j:39 + j]; m = mask[2:39, 2:39] & (t > 0) & (d > 0)\n"
    "            if m.sum() < 10: few = True; continue\n"
    "            tv, dv = t[m] - t[m].mean(), d[m] - d[m].mean()\n"
    "            den = np.sqrt((tv * tv).sum() * (dv * dv).sum())\n"
    "            if den > 0: rs.append((tv * dv).sum() / den)\n"
    "    rs = sorted(rs, reverse=True) + [-10, -10]\n"
    "    print('%.9f %.9f' % (rs[0], 0.0 if few or rs[0] - rs[1] < 0.002 else rs[0]))\n";

}  // namespace aligntest
