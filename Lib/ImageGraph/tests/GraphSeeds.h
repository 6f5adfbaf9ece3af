#pragma once
// Graph images made by the writer itself, for the graph-file fuzz target (its code seeds) and
// the tests that read every graph both ways: a value node with parameters of every stored
// kind, a nested graph with external pins and records, the value, text and file nodes with
// the pins their texts make, and the three plug-in modules' nodes.
#include <cstdint>
#include <vector>

#include "ImageGraph/IFString.h"
#include "ImageGraph/PluginHost.h"
#include "Platform/Module.h"
#include "TestSupport.h"

namespace igtest {

inline constexpr uint32_t kContrastKind = 0x80000001u, kKeypointKind = 0xFFFFF001u, kScaleSpaceKind = 0xFFFFF000u;

// The kinds of RegisterKinds and the plug-in modules' node kinds, once per process. Each
// plug-in module is also held by a reference that is never released (as RTLD_NODELETE would
// keep it): libFuzzer scans the coverage counters of every instrumented module it has seen, so
// a module must never be unloaded, also not when the host refuses it.
inline void RegisterKindsWithPlugins() {
  static const bool registered = [] {
    RegisterKinds();
    static auto* kept = new std::vector<platform::Module>(3);  // never destroyed
    const wchar_t* const names[] = {L"ContrastModule.so", L"KeypointModule.so", L"ScaleSpaceModule.so"};
    for (size_t i = 0; i < 3; ++i)
      if ((*kept)[i].Load(names[i])) LoadPictureProcessPlugin(names[i]);
    return true;
  }();
  (void)registered;
}

// Appends the images (RegisterKindsWithPlugins first).
inline void MakeGraphSeeds(std::vector<std::vector<uint8_t>>& seeds) {
  PictureProcessMaster g;
  g.AddProcess(kBareNode);
  g.AddProcess(kValueNode);
  g.AddProcess(1);
  auto* inner = static_cast<PictureProcessMaster*>(g.GetProcess(2));
  inner->AddProcess(kValueNode);
  inner->AddProcess(kValueNode);
  inner->Connect(0, 0, 1, 0);
  inner->SetExternalInput(0, 1);
  inner->SetExternalOutput(1, 1);
  g.Connect(1, 1, 2, 1);
  MemBlockDesc block;
  g.SaveToMem(&block);
  seeds.push_back(Bytes(block));

  // The value, text and file nodes with their text parameters and the pins their texts make:
  // File List (a mask with counter pins) -> String (a format with a data pin) -> Saver, a
  // Splitter and a Multiplier. Read only: nothing runs.
  PictureProcessMaster nodes;
  const uint32_t kinds[] = {0x00010009u, 0x7FFF0006u, 0x00010002u, 0x00010005u, 0x7FFF0003u, 0x7FFF0007u};
  for (uint32_t kind : kinds) nodes.AddProcess(kind);
  IFString mask, format, extension;
  mask.Set(L"img/p{cnt0??}_{cnt1?}.tif", 0);
  format.Set(L"{str <out/>*}_{int ???}{\"-\"rpl\"+\"}", 0);
  extension.Set(L"exr", 0);
  IFDWord split;
  split.value = 64;
  IFDouble factor;
  factor.value = 2.5;
  nodes.GetProcess(0)->SetParameter(0, DataType::String, &mask);
  nodes.GetProcess(1)->SetParameter(0, DataType::String, &format);
  nodes.GetProcess(2)->SetParameter(2, DataType::String, &extension);
  nodes.GetProcess(3)->SetParameter(0, DataType::DWord, &split);
  nodes.GetProcess(4)->SetParameter(0, DataType::Double, &factor);
  nodes.Connect(0, 0, 1, 1);
  nodes.Connect(0, 3, 4, 0);
  nodes.Connect(0, 1, 5, 0);
  nodes.Connect(1, 0, 2, 2);
  MemBlockDesc fileNodes;
  nodes.SaveToMem(&fileNodes);
  seeds.push_back(Bytes(fileNodes));

  // The plug-in nodes with their parameters, the contrast output feeding both keypoint inputs
  // and the scale-space input, inside a graph whose external pins reach them.
  PictureProcessMaster plugins;
  for (uint32_t kind : {kContrastKind, kKeypointKind, kScaleSpaceKind})
    if (!plugins.AddProcess(kind)) return;
  IFDWord value;
  value.value = 7;
  for (uint32_t node = 0; node < 3; ++node)
    for (uint32_t p = 0; p < plugins.GetProcess(node)->GetParameterCnt(); ++p)
      if (plugins.GetProcess(node)->GetParameterType(p) == DataType::DWord)
        plugins.GetProcess(node)->SetParameter(p, DataType::DWord, &value);
  plugins.Connect(0, 0, 1, 0);
  plugins.Connect(0, 0, 1, 1);
  plugins.Connect(0, 0, 2, 0);
  plugins.SetExternalInput(0, 0);
  plugins.SetExternalOutput(1, 4);
  MemBlockDesc withPlugins;
  plugins.SaveToMem(&withPlugins);
  seeds.push_back(Bytes(withPlugins));
}

}  // namespace igtest
