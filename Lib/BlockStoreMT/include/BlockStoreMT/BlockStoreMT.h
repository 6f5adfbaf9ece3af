#pragma once
// The memory library in one include: byte blocks (MemBlockDesc), item lists (CMemoryItem,
// CMemoryBlock and their guards), the byte queue (DynamicQueue) and the lock classes
// (AccessControl, FuncAccess, CriticalSection), which come from the platform layer.
#include "BlockStoreMT/DynamicQueue.h"
#include "BlockStoreMT/MemBlockDesc.h"
#include "BlockStoreMT/MemoryBlock.h"
#include "Platform/Locks.h"
