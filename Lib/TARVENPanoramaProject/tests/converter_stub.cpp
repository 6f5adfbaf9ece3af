// A stand-in for the image converter's "-small" command, for the tests and the benchmark of
// the panorama library: it reads the source (the image library's readers, then the platform
// codecs), turns it by the orientation option (not a portrait picture by a quarter), reduces
// it to at most 1024 pixels a side and writes it as JPEG. Each call appends its arguments to
// "converter.log" in the output's folder. A source whose name contains "exit1" ends with
// exit code 1 and writes nothing.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Bitmap.h"
#include "Platform/Files.h"
#include "Platform/ImageCodec.h"
#include "Platform/Paths.h"
#include "RasterImage/RasterImage.h"

namespace {

platform::Bitmap Load(const std::string& path) {
  RasterImage image;
  if (image.Read(path.c_str()) == RasterImageResult::Ok && image.GetWidth() && image.GetHeight()) {
    const uint32_t w = image.GetWidth(), h = image.GetHeight();
    const uint32_t step = (std::max(w, h) + 1023) / 1024;
    std::unique_ptr<platform::Bitmap> b(image.GetWindowsBitmap(std::max(1u, w / step), std::max(1u, h / step), true));
    if (b) return *b;
  }
  platform::Bitmap picture;
  if (!platform::DecodeImageFile(platform::PathFromUtf8(path), picture)) return {};
  const uint32_t step = (std::max(picture.Width(), picture.Height()) + 1023) / 1024;
  if (step > 1) picture = picture.Scale(std::max(1u, picture.Width() / step), std::max(1u, picture.Height() / step), true);
  return picture;
}

}  // namespace

int main(int argc, char** argv) {
  std::string in, out, line;
  bool small = false;
  int turn = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    line += (i > 1 ? "|" : "") + a;
    if (a == "-small") small = true;
    if (a == "-i" && i + 1 < argc) in = argv[i + 1];
    if (a == "-o" && i + 1 < argc) out = argv[i + 1];
    if (a == "-orientation90") turn = 1;
    if (a == "-orientation180") turn = 2;
    if (a == "-orientation270") turn = 3;
  }
  if (!out.empty()) {
    if (FILE* log = std::fopen((platform::FolderOf(out) + "/converter.log").c_str(), "a")) {
      std::fprintf(log, "%s|%s\n", argv[0], line.c_str());
      std::fclose(log);
    }
  }
  if (!small || in.empty() || out.empty()) return 2;
  if (in.find("exit1") != std::string::npos) return 1;
  platform::Bitmap picture = Load(in);
  if (!picture.IsValid()) return 3;
  static const int kClockwise[4] = {0, 270, 180, 90};
  if (turn == 2 || (turn != 0 && picture.Width() >= picture.Height())) picture = picture.RotateFlip(kClockwise[turn]);
  std::vector<uint8_t> jpeg;
  if (!platform::EncodeImage(picture, "image/jpeg", jpeg)) return 4;
  return platform::ReplaceFile(std::string_view(out), jpeg.data(), jpeg.size()) ? 0 : 5;
}
