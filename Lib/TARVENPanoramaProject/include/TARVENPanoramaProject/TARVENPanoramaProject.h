#pragma once
// The panorama library in one include: the worker pool, the project with its records, tiles,
// brackets, path and images, and the notification receiver.
#include "TARVENPanoramaProject/Notify.h"
#include "TARVENPanoramaProject/PanoramaImage.h"
#include "TARVENPanoramaProject/Project.h"
#include "TARVENPanoramaProject/Records.h"
#include "TARVENPanoramaProject/ThreadPool.h"
#include "TARVENPanoramaProject/Tiles.h"
#include "TARVENPanoramaProject/XPScript.h"
