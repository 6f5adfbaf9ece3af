#include "Platform/Files.h"
