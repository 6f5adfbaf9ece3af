# Image files: front end, codecs and helper threads (paths relative to Lib/RasterImage).
set(RASTERIMAGE_FILE_SOURCES
  src/files/FrontEndPending.cpp
  src/files/TiffPending.cpp
  src/files/JpegPending.cpp
  src/files/ExrPending.cpp
  src/files/OrfPending.cpp
)
