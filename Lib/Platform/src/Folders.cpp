#include "Platform/Folders.h"
