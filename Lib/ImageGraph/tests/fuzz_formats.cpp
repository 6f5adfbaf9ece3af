// Fuzz target: text from a graph file as a String node's format (with values on every data
// pin) and as a File List node's mask (its counter pins), without running a search.
#include <cstdint>
#include <string>
#include <vector>

#include "ImageGraph/ListNodes.h"
#include "ImageGraph/StringNodes.h"
#include "Platform/Text.h"
#include "TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (igtest::RegisterKinds(), true);
  (void)registered;
  const std::wstring text = platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
  IFString format;
  if (!text.empty()) format.Set(text.data(), static_cast<uint32_t>(text.size()));

  PictureProcessString node;
  node.SetParameter(0, DataType::String, &format);
  IFString value;
  value.Set(L"a'b\"c{x}", 0);
  IFQWord number;
  number.value = 0x8000000000000007ull;
  IFDouble real;
  real.value = -1.25;
  IFLUT8 table;
  // The pins that the format made, each given a value of its kind (a number pin a Double).
  for (uint32_t pin = 1; pin < node.GetInputInterfaceCnt() && pin < 64; ++pin) {
    const uint32_t kind = node.GetInputInterfaceType(pin);
    IFData* v = kind == DataType::String ? static_cast<IFData*>(&value)
                : kind == DataType::QWord ? static_cast<IFData*>(pin % 2 ? &number : static_cast<IFData*>(&real))
                : kind == DataType::Double ? static_cast<IFData*>(&real)
                                           : static_cast<IFData*>(&table);
    node.SetInputInterface(pin, IFStruct{v->kind, v, nullptr});
  }
  node.Proceed();

  PictureProcessGetFileList list;
  list.SetParameter(0, DataType::String, &format);
  for (uint32_t pin = 0; pin < list.GetOutputInterfaceCnt(); ++pin) list.GetOutputInterface(pin);
  list.Reset();
  return 0;
}
