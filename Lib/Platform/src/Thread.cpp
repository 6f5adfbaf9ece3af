#include "Platform/Thread.h"
