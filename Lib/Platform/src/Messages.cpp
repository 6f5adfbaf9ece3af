#include "Platform/Messages.h"
