#include "Platform/Bitmap.h"
