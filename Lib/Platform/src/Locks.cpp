#include "Platform/Locks.h"
