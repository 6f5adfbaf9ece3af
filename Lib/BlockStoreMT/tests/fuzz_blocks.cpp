// Fuzz target for the readers of outside bytes: the stream reads of MemBlockDesc (values,
// wide strings, copies into other blocks) and CMemoryBlock::ReadDump. The first byte picks a
// storage (memory, swapped, view); the next bytes drive a sequence of reads over the rest.
#include "BlockStoreMT/MemBlockDesc.h"
#include "BlockStoreMT/MemoryBlock.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

class DumpItem : public CMemoryItem {
 public:
  bool ReadDump(MemBlockDesc* block) override {
    int64_t pos = 0;
    wchar_t name[32];
    if (!block->Read(pos, name, 32)) return false;
    m_Value = block->Read(pos, 0.0);
    return true;
  }
  double m_Value = 0;
};

class DumpList : public CMemoryBlock {
 public:
  CMemoryItem* CreateItem() override { return new DumpItem; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 3;
  const size_t opCount = data[1] % 16;
  if (size < 2 + opCount) return 0;
  const uint8_t* ops = data + 2;
  const uint8_t* payload = ops + opCount;
  const size_t payloadSize = size - 2 - opCount;

  MemBlockDesc owner;
  MemBlockDesc block;
  if (mode == 2) {
    owner.Create(payload, static_cast<int64_t>(payloadSize));
    block.m_pData = owner.m_pData;  // a view
    block.m_Size = owner.m_Size;
  } else {
    if (mode == 1) block.Swap(0);
    block.Create(payload, static_cast<int64_t>(payloadSize));
  }

  int64_t pos = 0;
  wchar_t text[64];
  MemBlockDesc target;
  for (size_t i = 0; i < opCount; ++i) {
    switch (ops[i] % 10) {
      case 0: block.Read(pos, uint8_t{0}); break;
      case 1: block.Read(pos, uint16_t{0}); break;
      case 2: block.Read(pos, uint32_t{0}); break;
      case 3: block.Read(pos, int64_t{0}); break;
      case 4: block.Read(pos, 0.0); break;
      case 5: block.Read(pos, text, 64); break;
      case 6: {
        // A size taken from the data, as a serialised image's pixel count is.
        const int64_t n = block.Read(pos, int64_t{0});
        if (n >= 0 && n <= 0xFFFFFFFFll) block.Read(target, pos, static_cast<uint32_t>(n));
        break;
      }
      case 7: {
        // Negative and absurd sizes must fail without allocating; a careful caller checks
        // other sizes against the bytes that follow, as done here.
        const int64_t n = block.Read(pos, int64_t{-1});
        if (n < 0 || n > (int64_t{1} << 50) || n <= block.m_Size - pos) {
          target.ReSize(n);
          target.Create(n, true);
        }
        break;
      }
      case 8: {
        DumpList list;
        list.ReadDump(&block);
        break;
      }
      default: {
        uint8_t buffer[16];
        block.Read(buffer, pos, ops[i] % 17);
      }
    }
  }
  if (mode == 2) {
    block.m_pData = nullptr;  // the view lets go before the owner dies
    block.m_Size = 0;
  }
  return 0;
}

void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>& seeds) {
  // A list dump with two items (a wide string and a double each), read as a list.
  MemBlockDesc item;
  item.Add(L"item");
  item.Add(2.5);
  MemBlockDesc dump;
  dump.Add(uint32_t{2});
  for (int i = 0; i < 2; ++i) {
    dump.Add(static_cast<uint32_t>(item.m_Size));
    dump.AddPart(item);
  }
  for (uint8_t mode = 0; mode < 3; ++mode) {
    std::vector<uint8_t> seed = {mode, 4, 8, 2, 5, 6};
    seed.insert(seed.end(), dump.m_pData, dump.m_pData + dump.m_Size);
    seeds.push_back(seed);
  }
  // A serialised image head: u32, u32, u8, u8 0, i64 byte count, bytes.
  MemBlockDesc image;
  image.Add(uint32_t{2});
  image.Add(uint32_t{2});
  image.Add(uint8_t{0x31});
  image.Add(uint8_t{0});
  image.Add(int64_t{4});
  image.Add(uint32_t{0x01020304});
  std::vector<uint8_t> seed = {0, 5, 2, 2, 0, 0, 6};
  seed.insert(seed.end(), image.m_pData, image.m_pData + image.m_Size);
  seeds.push_back(seed);
}
