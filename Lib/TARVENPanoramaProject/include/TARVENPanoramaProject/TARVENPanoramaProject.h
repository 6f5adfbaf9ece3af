#pragma once
// The panorama library in one include: the worker pool, the project with its records, tiles,
// brackets, path and images, the notification receiver, and the stitcher.
#include "TARVENPanoramaProject/Notify.h"
#include "TARVENPanoramaProject/PanoramaImage.h"
#include "TARVENPanoramaProject/Project.h"
#include "TARVENPanoramaProject/Records.h"
#include "TARVENPanoramaProject/Stitcher.h"
#include "TARVENPanoramaProject/ThreadPool.h"
#include "TARVENPanoramaProject/Tiles.h"
#include "TARVENPanoramaProject/XPScript.h"
