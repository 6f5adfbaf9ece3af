// The registration list. A new built-in node kind gets one line in kProcessKinds, at the
// place of its kind in the enumeration order; nothing else in the core changes.
#include "BuiltinKinds.h"

#include <iterator>

#include "ImageGraph/FileNodes.h"
#include "ImageGraph/FilterNodes.h"
#include "ImageGraph/GeometryNodes.h"
#include "ImageGraph/HistogramNodes.h"
#include "ImageGraph/IFData.h"
#include "ImageGraph/ListNodes.h"
#include "ImageGraph/MaskNodes.h"
#include "ImageGraph/ResampleNodes.h"
#include "ImageGraph/StringNodes.h"
#include "ImageGraph/ToneNodes.h"
#include "ImageGraph/ValueNodes.h"

namespace imagegraph {

namespace {

// Each row ties a kind number to the factory that makes its objects. The number travels with its
// row, so a row's place affects only the order in which the registry is filled. The table has no
// end marker: readers depend on the length that BuiltinDataKinds hands out with it.
const BuiltinDataKind kDataKinds[] = {
    {DataType::Byte, new_IFByte},
    {DataType::Word, new_IFWord},
    {DataType::DWord, new_IFDWord},
    {DataType::QWord, new_IFQWord},
    {DataType::Float, new_IFFloat},
    {DataType::Double, new_IFDouble},
    {DataType::String, new_IFString},
    {DataType::Color8, new_IFColor8},
    {DataType::Color16, new_IFColor16},
    {DataType::ColorLD, new_IFColorLD},
    {DataType::PointInt, new_IFPointInt},
    {DataType::PointDbl, new_IFPointDbl},
    {DataType::Line, new_IFLine},
    {DataType::Circle, new_IFCircle},
    {DataType::Ellipse, new_IFEllipse},
    {DataType::Feature, new_IFFeature},
    {DataType::Image, new_IFImage},
    {DataType::Histogram8, new_IFHistogram8},
    {DataType::Histogram16, new_IFHistogram16},
    {DataType::LUT8, new_IFLUT8},
    {DataType::ImageList, new_IFImageList},
    {DataType::List, new_IFList},
    {DataType::Matrix, new_IFMatrix},
};

// Node kinds in enumeration order. The graph comes first; the node families (src/nodes/)
// add their kinds here as they are built.
const BuiltinProcessKind kProcessKinds[] = {
    {0x00000001u, new_PictureProcessMaster},
    {0x00010001u, new_PictureProcessLoad},
    {0x00010002u, new_PictureProcessSave},
    {0x00010003u, new_PictureProcessGetFileCount},
    {0x00010004u, new_PictureProcessGetFile},
    {0x00010005u, new_PictureProcessSplit},
    {0x00010006u, new_PictureProcessSelectImage},
    {0x00010008u, new_PictureProcessDuplicate},
    {0x0001FFFFu, new_PictureProcessDelete},
    {0x00010009u, new_PictureProcessGetFileList},
    {0x0001000Au, new_PictureProcessPreload},
    {0x0001000Du, new_PictureProcessGetDirList},
    {0x00020001u, new_PictureProcessAmplifier},
    {0x00020002u, new_PictureProcessAGC},
    {0x00020006u, new_PictureProcessEqualizer},
    {0x00020003u, new_PictureProcessLookUp},
    {0x00020004u, new_PictureProcessSaturation},
    {0x00020005u, new_PictureProcessTreshold},
    {0x00020101u, new_PictureProcessHistogram8},
    {0x00020102u, new_PictureProcessHist8toImg},
    {0x00020103u, new_PictureProcessHistogramMatching},
    {0x00030001u, new_PictureProcessDespeckle},
    {0x00030002u, new_PictureProcessMiddle},
    {0x00030004u, new_PictureProcessAbsDifference},
    {0x00030005u, new_PictureProcessCrop},
    {0x00030007u, new_PictureProcessDerivate},
    {0x00030009u, new_PictureProcessMaskOut},
    {0x0003000Au, new_PictureProcessSolidFill},
    {0x0002000Au, new_PictureProcessNormalMap},
    {0x00030101u, new_PictureProcessLowPassBox},
    {0x00030102u, new_PictureProcessLowPassTent},
    {0x00030103u, new_PictureProcessLowPassGaussian},
    {0x00030105u, new_PictureProcessLowPassLanczos},
    {0x00030107u, new_PictureProcessLowPassMedian},
    {0x00030201u, new_PictureProcessResampleBox},
    {0x00030202u, new_PictureProcessResampleTent},
    {0x00030203u, new_PictureProcessResampleGaussian},
    {0x00030205u, new_PictureProcessResampleLanczos},
    {0x7FFF0001u, new_PictureProcessTypecast},
    {0x7FFF0003u, new_PictureProcessMultiplier},
    {0x7FFF0004u, new_PictureProcessSubtractor},
    {0x7FFF0006u, new_PictureProcessString},
    {0x7FFF0007u, new_PictureProcessSelect},
    {0x7FFF0008u, new_PictureProcessSaveString},
    {0x7FFF0009u, new_PictureProcessShell},
};

}  // namespace

// The pointer refers to a constant array with static storage, so it stays valid for the life of
// the program and the caller must not free it. Whatever count held before is overwritten.
const BuiltinDataKind* BuiltinDataKinds(size_t& count) {
  // std::size takes the row count from the array's type, 23 rows here and not their size in bytes,
  // so a row added to the table is counted without a second edit.
  count = std::size(kDataKinds);
  return kDataKinds;
}

// Rows come back in table order, which is not numeric order: 0x0001FFFF stands before 0x00010009,
// and 0x0002000A stands between 0x0003000A and 0x00030101. A search by kind therefore cannot
// assume sorted numbers, and sorting the table would change the order in which hosts see the node
// kinds.
const BuiltinProcessKind* BuiltinProcessKinds(size_t& count) {
  // This must name the same table as the return below; the length of the other table would make
  // callers stop early or read past the end.
  count = std::size(kProcessKinds);
  return kProcessKinds;
}

}  // namespace imagegraph
