# Built-in node families of the image graph, one source file per family (for example
# ValueNodes.cpp, StringNodes.cpp, FileNodes.cpp). List each new file here and add its kinds
# to the registration list in src/BuiltinKinds.cpp.
set(IMAGEGRAPH_NODE_SOURCES
  ToneNodes.cpp
  HistogramNodes.cpp
  FilterNodes.cpp
  ResampleNodes.cpp
  GeometryNodes.cpp
  MaskNodes.cpp
  ValueNodes.cpp
  StringNodes.cpp
  ShellQuote.cpp
  FileNodes.cpp
  ListNodes.cpp
  FuseNode.cpp
  RasterImageFuse.cpp
)
list(TRANSFORM IMAGEGRAPH_NODE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
