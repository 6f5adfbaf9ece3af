// Value nodes: TypeCast, Multiplier, Subtractor, SelectItem.
#include "ImageGraph/ValueNodes.h"

#include <algorithm>
#include <new>

#include "Convert.h"
#include "ImageGraph/IFList.h"
#include "ImageGraph/IFString.h"
#include "NodeUtil.h"

using imagegraph::BusyScope;

namespace {

// The integer kinds listed here are the ones the arithmetic nodes calculate in 64-bit unsigned
// form.
bool IsInteger(uint32_t kind) {
  return kind == DataType::Byte || kind == DataType::Word || kind == DataType::DWord || kind == DataType::QWord;
}
bool IsFloating(uint32_t kind) { return kind == DataType::Float || kind == DataType::Double; }
bool IsNumber(uint32_t kind) { return IsInteger(kind) || IsFloating(kind); }

// Leaves the conversion from the value's own type to IFQWord::Copy, so callers need not know which
// type they hold.
uint64_t AsUnsigned(IFData* value) {
  IFQWord q;
  q.Copy(value);
  return q.value;
}

// Counterpart of AsUnsigned for calculations in floating point.
double AsDouble(IFData* value) {
  IFDouble d;
  d.Copy(value);
  return d.value;
}

// Pin index and pin array checks shared by the nodes' SetInputInterface.
bool PinExists(PictureProcess& node, uint32_t pin) { return node.m_Inputs && pin < node.m_InputCount; }

template <class T>
PictureProcess* Make() {
  // Yields null when the node itself cannot be allocated. The caller owns the result.
  return new (std::nothrow) T();
}

}  // namespace

// --- TypeCast ------------------------------------------------------------------------------

PictureProcessTypecast::PictureProcessTypecast() {
  m_InputCount = 1;
  m_Inputs = new_IFStruct(1);
  m_OutputCount = 6;
  m_Outputs = new_IFStruct(6);
  m_Inputs[0] = {DataType::Double, nullptr, L"source value"};
  // The six outputs point at members, so they keep their addresses for the life of the node while
  // Proceed rewrites the values.
  m_Outputs[0] = {DataType::Byte, &m_Byte, L"byte"};
  m_Outputs[1] = {DataType::Word, &m_Word, L"word"};
  m_Outputs[2] = {DataType::DWord, &m_DWord, L"dword"};
  m_Outputs[3] = {DataType::QWord, &m_QWord, L"qword"};
  m_Outputs[4] = {DataType::Float, &m_Float, L"float"};
  m_Outputs[5] = {DataType::Double, &m_Double, L"double"};
}

PictureProcessTypecast::~PictureProcessTypecast() { ExitAsyncProceedLoop(false, true); }

// Strings are accepted besides numbers, as the conversion is done by the outputs' Copy. Connecting
// None detaches the data but keeps the pin's kind, and a refused kind leaves the pin unchanged.
uint64_t PictureProcessTypecast::SetInputInterface(uint32_t pin, IFStruct connection) {
  if (!PinExists(*this, pin)) return ProcessResultBadIndex;
  if (connection.kind == DataType::None) {
    m_Inputs[pin].data = nullptr;
  } else if (IsNumber(connection.kind) || connection.kind == DataType::String) {
    m_Inputs[pin].kind = connection.kind;
    m_Inputs[pin].data = connection.data;
  } else {
    return ProcessResultBadType;
  }
  return RouteInputs();
}

uint64_t PictureProcessTypecast::Proceed() {
  BusyScope busy(m_Busy);
  RouteInputs();
  IFData* source = m_Inputs ? m_Inputs[0].data : nullptr;
  // The cast happens here: each output converts the one source value to its own type. With nothing
  // connected the source is null and is still handed to Copy.
  for (uint32_t i = 0; i < m_OutputCount; ++i) m_Outputs[i].data->Copy(source);
  return 0;
}

const wchar_t* PictureProcessTypecast::GetName() { return L"TypeCast"; }
uint32_t PictureProcessTypecast::GetID() { return 0x7FFF0001u; }

// --- Multiplier and Subtractor -------------------------------------------------------------

PictureProcessArithmetic::PictureProcessArithmetic(const wchar_t* input0, const wchar_t* input1,
                                                   const wchar_t* output, double coefficient) {
  // The subclasses pass the neutral value of their operation, 1.0 for the product and 0.0 for the
  // difference. With input 0 alone connected, the node passes that value through.
  m_Coefficient.value = coefficient;
  m_ParameterCount = 1;
  m_InputCount = 2;
  m_Inputs = new_IFStruct(2);
  m_OutputCount = 1;
  m_Outputs = new_IFStruct(1);
  m_Inputs[0] = {DataType::Double, nullptr, input0};
  // Input 1 starts out connected to the node's own coefficient, which is what makes the parameter
  // act as the default second operand.
  m_Inputs[1] = {DataType::Double, &m_Coefficient, input1};
  m_Outputs[0] = {DataType::Double, nullptr, output};
  SetOutputKind(DataType::Double);
}

PictureProcessArithmetic::~PictureProcessArithmetic() = default;

// Kind and value object have to change together, since readers of the pin take the kind as the
// description of the data. The data can be null, which Proceed of both subclasses checks.
void PictureProcessArithmetic::SetOutputKind(uint32_t kind) {
  m_Outputs[0].kind = kind;
  m_Outputs[0].data = imagegraph::ValueOfKind(m_OutputValues, kind);
}

uint32_t PictureProcessArithmetic::GetParameterType(uint32_t index) {
  return index == 0 && index < m_ParameterCount ? DataType::Double : DataType::None;
}

IFStruct PictureProcessArithmetic::GetParameter(uint32_t index) {
  return IFStruct{GetParameterType(index), index == 0 ? &m_Coefficient : nullptr, nullptr};
}

uint64_t PictureProcessArithmetic::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index != 0 || index >= m_ParameterCount) return ProcessResultBadIndex;
  if (!m_Coefficient.Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  // A virtual call, so the subclass decides what the new kind on pin 1 means for the output kind.
  // It also replaces whatever was connected to pin 1.
  SetInputInterface(1, IFStruct{kind, &m_Coefficient, nullptr});
  return 0;
}

PictureProcessMultiplier::PictureProcessMultiplier()
    : PictureProcessArithmetic(L"coefficient 1", L"coefficient 2", L"product", 1.0) {}

PictureProcessMultiplier::~PictureProcessMultiplier() { ExitAsyncProceedLoop(false, true); }

// The output takes the kind of the pin connected last, whichever of the two it is. Detaching a pin
// leaves the output kind alone.
uint64_t PictureProcessMultiplier::SetInputInterface(uint32_t pin, IFStruct connection) {
  if (!PinExists(*this, pin)) return ProcessResultBadIndex;
  if (connection.kind == DataType::None) {
    m_Inputs[pin].data = nullptr;
  } else if (IsNumber(connection.kind)) {
    m_Inputs[pin].kind = connection.kind;
    m_Inputs[pin].data = connection.data;
    SetOutputKind(connection.kind);
  } else {
    return ProcessResultBadType;
  }
  return PictureProcess::RouteInputs();
}

// The kind of input 0 chooses the arithmetic: 64-bit unsigned for integers, double otherwise. The
// output's Copy then converts the result to the output kind.
uint64_t PictureProcessMultiplier::Proceed() {
  BusyScope busy(m_Busy);
  RouteInputs();
  IFData* a = m_Inputs[0].data;
  IFData* b = m_Inputs[1].data;
  if (!a) return 0;
  // Tries to supply an output value from input 0's kind when there is none yet. If that fails too,
  // the run ends without a result.
  if (!m_Outputs[0].data) SetOutputKind(m_Inputs[0].kind);
  IFData* out = m_Outputs[0].data;
  if (!out) return 0;
  // Without a second operand the first is passed on unchanged.
  if (!b) {
    out->Copy(a);
    return 0;
  }
  if (IsInteger(m_Inputs[0].kind)) {
    IFQWord product;
    const uint64_t x = AsUnsigned(a);
    if (IsFloating(m_Inputs[1].kind)) {
      // Multiplied in double first and cut to an integer afterwards, so the fraction of the factor
      // counts: 3 * 2.5 is 7.5 and becomes 7, whereas cutting the factor first would give 6.
      product.value = imagegraph::TruncToUInt64Bits(static_cast<double>(x) * AsDouble(b));
    } else {
      product.value = x * AsUnsigned(b);  // wraps modulo 2^64
    }
    out->Copy(&product);
  } else {
    // Integers are read as 64-bit unsigned before they become double, the same reading as in the
    // branch above.
    const double y = IsInteger(m_Inputs[1].kind) ? static_cast<double>(AsUnsigned(b)) : AsDouble(b);
    IFDouble product;
    product.value = AsDouble(a) * y;
    out->Copy(&product);
  }
  return 0;
}

const wchar_t* PictureProcessMultiplier::GetName() { return L"Multiplier"; }
uint32_t PictureProcessMultiplier::GetID() { return 0x7FFF0003u; }

PictureProcessSubtractor::PictureProcessSubtractor()
    : PictureProcessArithmetic(L"minuend 1", L"subtrahend 2", L"difference", 0.0) {}

PictureProcessSubtractor::~PictureProcessSubtractor() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessSubtractor::SetInputInterface(uint32_t pin, IFStruct connection) {
  if (!PinExists(*this, pin)) return ProcessResultBadIndex;
  if (connection.kind == DataType::None) {
    m_Inputs[pin].data = nullptr;
  } else if (IsNumber(connection.kind) || connection.kind == DataType::Matrix) {
    m_Inputs[pin].kind = connection.kind;
    m_Inputs[pin].data = connection.data;
    // Follows input 0 even when pin 1 is the one being connected, so the difference has the
    // minuend's kind. Attaching a Matrix as subtrahend to a Double minuend keeps a Double output.
    SetOutputKind(m_Inputs[0].kind);
  } else {
    return ProcessResultBadType;
  }
  return PictureProcess::RouteInputs();
}

namespace {

// minuend := minuend - subtrahend over the union of both index blocks. Outside its block a
// matrix reads 0, so only the subtrahend's block can change the minuend: walking it alone
// gives the union's result without visiting the (possibly vast) space between two blocks.
void SubtractMatrix(IFMatrix& minuend, IFMatrix& subtrahend) {
  if (subtrahend.width <= 0 || subtrahend.height <= 0) return;
  // The bounds are 64-bit because a block may end at the top of the 32-bit range: xmin =
  // 2147483647 with width 1 gives x1 = 2147483648, which an int32_t loop could not reach without
  // overflow.
  const int64_t x0 = subtrahend.xmin, y0 = subtrahend.ymin;
  const int64_t x1 = x0 + subtrahend.width, y1 = y0 + subtrahend.height;
  for (int64_t y = y0; y < y1; ++y)
    for (int64_t x = x0; x < x1; ++x) {
      const auto xi = static_cast<int32_t>(x), yi = static_cast<int32_t>(y);
      minuend.Set(xi, yi, minuend.Get(xi, yi) - subtrahend.Get(xi, yi));
    }
}

}  // namespace

// Copies the minuend to the output first and subtracts there, after bringing the subtrahend to the
// output's kind. Both operands then have one type, and the input objects are not written to.
uint64_t PictureProcessSubtractor::Proceed() {
  BusyScope busy(m_Busy);
  RouteInputs();
  IFData* a = m_Inputs[0].data;
  IFData* b = m_Inputs[1].data;
  IFData* out = m_Outputs[0].data;
  if (!a || !out) return 0;
  if (!b) {
    out->Copy(a);
    return 0;
  }
  out->Copy(a);
  const uint32_t kind = m_Outputs[0].kind;
  // A temporary owned by this call, which holds the converted subtrahend. Where no object can be
  // built for the kind, the numeric branches subtract 0.
  std::unique_ptr<IFData> subtrahend(PictureProcessMaster::ConstructDataType(kind));
  if (subtrahend) subtrahend->Copy(b);
  if (IsInteger(kind)) {
    IFQWord difference;
    // Unsigned subtraction wraps: 3 - 5 gives 2^64 - 2 before the output's Copy brings it to the
    // output kind.
    difference.value = AsUnsigned(out) - (subtrahend ? AsUnsigned(subtrahend.get()) : 0);
    out->Copy(&difference);
  } else if (IsFloating(kind)) {
    IFDouble difference;
    difference.value = AsDouble(out) - (subtrahend ? AsDouble(subtrahend.get()) : 0.0);
    out->Copy(&difference);
  } else if (kind == DataType::Matrix) {
    auto* m = dynamic_cast<IFMatrix*>(out);
    auto* s = dynamic_cast<IFMatrix*>(subtrahend.get());
    if (m && s) SubtractMatrix(*m, *s);
  }
  m_Status = L"successful";
  return 0;
}

const wchar_t* PictureProcessSubtractor::GetName() { return L"Subtractor"; }
uint32_t PictureProcessSubtractor::GetID() { return 0x7FFF0004u; }

// --- SelectItem ----------------------------------------------------------------------------

PictureProcessSelect::PictureProcessSelect() {
  m_InputCount = 2;
  m_Inputs = new_IFStruct(2);
  m_OutputCount = 1;
  m_Outputs = new_IFStruct(1);
  m_Inputs[0] = {DataType::List, nullptr, L"list"};
  m_Inputs[1] = {DataType::DWord, nullptr, L"index"};
  // The item's kind is unknown until a list is connected, so the output starts without type and
  // data. RouteInputs fills in both.
  m_Outputs[0] = {DataType::None, nullptr, L"item"};
}

PictureProcessSelect::~PictureProcessSelect() { ExitAsyncProceedLoop(false, true); }

// Adapts the output to the kind of the list's items. The value object is looked up again when the
// kind differs, so the output pointer stays the same between lists of one kind. Without a list the
// previous output remains.
uint64_t PictureProcessSelect::RouteInputs() {
  auto* list = dynamic_cast<IFList*>(m_Inputs[0].data);
  if (list && list->itemKind != m_Outputs[0].kind) {
    m_Outputs[0].data = imagegraph::ValueOfKind(m_ItemValues, list->itemKind);
    m_Outputs[0].kind = list->itemKind;
  }
  return 0;
}

// RouteInputs has to run before the copy, so that the output object matches the current list's
// item kind.
uint64_t PictureProcessSelect::Proceed() {
  BusyScope busy(m_Busy);
  RouteInputs();
  m_Progress = 0;
  auto* list = dynamic_cast<IFList*>(m_Inputs[0].data);
  // The index must be an actual IFDWord. Another number type gives null here and ends in the same
  // branch as a missing input.
  auto* index = dynamic_cast<IFDWord*>(m_Inputs[1].data);
  if (list && index) {
    // Valid indices are 0 to count - 1, so index 3 in a list of 3 is out of range. The output then
    // still holds the item selected before.
    if (index->value < list->count) {
      // A list without an item array passes null to Copy, as Reset does to clear the output.
      if (IFData* item = m_Outputs[0].data) item->Copy(list->items ? list->items[index->value] : nullptr);
      m_Status = L"successful";
    } else {
      m_Status = L"out of range";
    }
    m_Progress = 1000;
  } else {
    m_Status = L"empty inputs";
  }
  return 0;
}

// Clears the item's value but keeps its object and kind, so the output pin stays connected to the
// same address.
void PictureProcessSelect::Reset() {
  if (IFData* item = m_Outputs[0].data) item->Copy(nullptr);
  m_Progress = 0;
  m_Status = L"waiting";
  m_Abort = false;
}

const wchar_t* PictureProcessSelect::GetName() { return L"SelectItem"; }
uint32_t PictureProcessSelect::GetID() { return 0x7FFF0007u; }

PictureProcess* new_PictureProcessTypecast() { return Make<PictureProcessTypecast>(); }
PictureProcess* new_PictureProcessMultiplier() { return Make<PictureProcessMultiplier>(); }
PictureProcess* new_PictureProcessSubtractor() { return Make<PictureProcessSubtractor>(); }
PictureProcess* new_PictureProcessSelect() { return Make<PictureProcessSelect>(); }
