// The image copy of the benchmarks, a whole program as a user runs one: reads an image file
// through the front end and, when a second path is given, writes it there as TIFF.
//   imagefiles_copy <input> [<output>]      exit code 0 on success
#include <cstdio>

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
  if (argc == 3 && image.Write(argv[2], "tif") != RasterImageResult::Ok) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
