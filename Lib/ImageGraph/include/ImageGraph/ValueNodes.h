#pragma once
// Nodes that work on single values: a type converter, a multiplier, a subtractor and a list
// item selector. They let a graph compute counts, factors and offsets between image nodes.
//
// Values are converted with the converting Copy of the value kinds. Output values belong to
// the node. Where an output's kind follows an input (Multiplier, Subtractor, SelectItem), the
// node keeps one value per kind it has shown until it is destroyed, so a consumer connected
// to an earlier value never reads freed memory; it reads that value, which no longer changes,
// until it is connected again.
#include <memory>
#include <vector>

#include "ImageGraph/IFData.h"
#include "ImageGraph/PictureProcess.h"

// "TypeCast" (0x7FFF0001): one input of any number kind or String, six outputs Byte, Word,
// DWord, QWord, Float and Double, each the input converted.
class IMAGEGRAPH_EXPORT PictureProcessTypecast : public PictureProcess {
 public:
  PictureProcessTypecast();
  ~PictureProcessTypecast() override;
  // Number kinds and String are taken with their own kind; other kinds ProcessResultBadType.
  uint64_t SetInputInterface(uint32_t pin, IFStruct connection) override;
  uint64_t Proceed() override;  // 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFByte m_Byte;
  IFWord m_Word;
  IFDWord m_DWord;
  IFQWord m_QWord;
  IFFloat m_Float;
  IFDouble m_Double;
};

// Shared by the multiplier and the subtractor: input 1 mirrors the Double coefficient
// (parameter 0); the output value's kind follows the inputs.
class IMAGEGRAPH_EXPORT PictureProcessArithmetic : public PictureProcess {
 public:
  ~PictureProcessArithmetic() override;
  uint32_t GetParameterType(uint32_t index) override;  // Double for 0
  // ProcessResultBadIndex for an index other than 0, ProcessResultBadType when the value does
  // not convert; then input 1 is pointed at the coefficient with the caller's kind.
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;

  IFDouble m_Coefficient;

 protected:
  PictureProcessArithmetic(const wchar_t* input0, const wchar_t* input1, const wchar_t* output,
                           double coefficient);
  // Points the output at the node's value of `kind`.
  void SetOutputKind(uint32_t kind);

  std::vector<std::unique_ptr<IFData>> m_OutputValues;  // one per kind shown
};

// "Multiplier" (0x7FFF0003): coefficient 1 x coefficient 2, in 64-bit integer arithmetic
// (wrapping) when coefficient 1 is an integer kind, else in double precision. The output
// takes the kind of the input set last.
class IMAGEGRAPH_EXPORT PictureProcessMultiplier : public PictureProcessArithmetic {
 public:
  PictureProcessMultiplier();
  ~PictureProcessMultiplier() override;
  uint64_t SetInputInterface(uint32_t pin, IFStruct connection) override;
  uint64_t Proceed() override;  // 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;
};

// "Subtractor" (0x7FFF0004): minuend - subtrahend in the kind of the minuend (integer kinds
// wrap in 64 bits; matrices element by element). Status "successful".
class IMAGEGRAPH_EXPORT PictureProcessSubtractor : public PictureProcessArithmetic {
 public:
  PictureProcessSubtractor();
  ~PictureProcessSubtractor() override;
  // Number kinds and Matrix; the output takes the kind of input 0.
  uint64_t SetInputInterface(uint32_t pin, IFStruct connection) override;
  uint64_t Proceed() override;  // 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;
};

// "SelectItem" (0x7FFF0007): item `index` of a List; the output's kind is the list's item
// kind. Status "successful", "out of range" or "empty inputs".
class IMAGEGRAPH_EXPORT PictureProcessSelect : public PictureProcess {
 public:
  PictureProcessSelect();
  ~PictureProcessSelect() override;
  uint64_t RouteInputs() override;
  uint64_t Proceed() override;  // 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;
  void Reset() override;

  std::vector<std::unique_ptr<IFData>> m_ItemValues;  // one per item kind shown
};

IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessTypecast();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessMultiplier();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessSubtractor();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessSelect();
