// The registration list. A new built-in node kind gets one line in kProcessKinds, at the
// place of its kind in the enumeration order; nothing else in the core changes.
#include "BuiltinKinds.h"

#include <iterator>

#include "ImageGraph/IFData.h"

namespace imagegraph {

namespace {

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
};

}  // namespace

const BuiltinDataKind* BuiltinDataKinds(size_t& count) {
  count = std::size(kDataKinds);
  return kDataKinds;
}

const BuiltinProcessKind* BuiltinProcessKinds(size_t& count) {
  count = std::size(kProcessKinds);
  return kProcessKinds;
}

}  // namespace imagegraph
