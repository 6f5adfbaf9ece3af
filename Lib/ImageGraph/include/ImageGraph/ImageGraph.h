#pragma once
// Everything of the image graph core in one include.
#include "ImageGraph/IFData.h"
#include "ImageGraph/IFList.h"
#include "ImageGraph/IFString.h"
#include "ImageGraph/LineSync.h"
#include "ImageGraph/PictureProcess.h"
#include "ImageGraph/PictureProcessMaster.h"
