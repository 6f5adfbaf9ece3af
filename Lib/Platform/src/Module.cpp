#include "Platform/Module.h"
