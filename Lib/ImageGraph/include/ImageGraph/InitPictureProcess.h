#pragma once
// Registration of the built-in kinds. A host calls InitPictureProcess once before it builds,
// loads or runs any graph or makes any value by identifier, then registers the node kinds of
// the plug-ins it loads. Until then no value and no node can be made by identifier.
#include "ImageGraph/ImageGraphExport.h"

// Registers the 23 built-in data kinds and then the built-in node kinds in their fixed order
// (also the order hosts enumerate node kinds in). Kinds registered already are left as they
// are, so a second call changes nothing. True.
IMAGEGRAPH_EXPORT bool InitPictureProcess();
