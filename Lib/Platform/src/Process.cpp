#include "Platform/Process.h"
