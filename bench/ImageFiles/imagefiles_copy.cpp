// The image copy of the benchmarks, a whole program as a user runs one: reads an image file
// through the front end and, when a second path is given, writes it there: as JPEG when its
// name ends in ".jpg", as TIFF otherwise.
//   imagefiles_copy <input> [<output>]      exit code 0 on success
#include <cstdio>
#include <cstring>

#include "RasterImage/RasterImage.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: imagefiles_copy <input> [<output>]\n");
    return 2;
  }
  RasterImage image;
  if (image.Read(argv[1]) != RasterImageResult::Ok) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const size_t n = argc == 3 ? std::strlen(argv[2]) : 0;
  const char* format = n > 4 && std::strcmp(argv[2] + n - 4, ".jpg") == 0 ? "jpg" : "tif";
  if (argc == 3 && image.Write(argv[2], format) != RasterImageResult::Ok) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
