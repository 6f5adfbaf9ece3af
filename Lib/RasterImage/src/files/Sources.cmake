# Image files: front end, codecs and helper threads (paths relative to Lib/RasterImage).
find_package(JPEG REQUIRED)
find_package(OpenEXR 3 REQUIRED)

set(RASTERIMAGE_FILE_SOURCES
  src/files/FrontEnd.cpp
  src/files/TiffDirectory.cpp
  src/files/TiffCodec.cpp
  src/files/TiffImage.cpp
  src/files/Jpeg.cpp
  src/files/Exr.cpp
  src/files/OrfDecoder.cpp
  src/files/OrfImage.cpp
  src/files/HelperThreads.cpp
)

# Libraries that only the codecs use.
set(RASTERIMAGE_FILE_PRIVATE_DEPS JPEG::JPEG OpenEXR::OpenEXR)

# Until the library's own call passes RASTERIMAGE_FILE_PRIVATE_DEPS, link them once the
# target exists (a repeated PRIVATE link is harmless).
cmake_language(DEFER CALL target_link_libraries RasterImage PRIVATE ${RASTERIMAGE_FILE_PRIVATE_DEPS})
