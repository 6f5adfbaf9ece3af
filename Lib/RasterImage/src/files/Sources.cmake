# Image files: front end, codecs and helper threads (paths relative to Lib/RasterImage).
find_package(JPEG REQUIRED)
find_package(OpenEXR 3 REQUIRED)

set(RASTERIMAGE_FILE_SOURCES
  src/files/FrontEnd.cpp
  src/files/TiffDirectory.cpp
  src/files/TiffCodec.cpp
  src/files/TiffImage.cpp
  src/files/Jpeg.cpp
  src/files/ExrForwarders.cpp
  src/files/OrfDecoder.cpp
  src/files/OrfImage.cpp
  src/files/HelperThreads.cpp
)

# Libraries that only the codecs use.
set(RASTERIMAGE_FILE_PRIVATE_DEPS JPEG::JPEG)

# The OpenEXR codec: a companion module, loaded the first time a file needs it
# (ExrForwarders.cpp), so that programs that never meet an OpenEXR file do not load the
# OpenEXR libraries.
set(RASTERIMAGE_EXR_SOURCES src/files/Exr.cpp)
set(RASTERIMAGE_EXR_DEPS OpenEXR::OpenEXR OpenEXR::OpenEXRCore)

