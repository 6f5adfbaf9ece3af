// Text nodes: String, String Saver, Execute Shell Command.
#include "ImageGraph/StringNodes.h"

#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ImageGraph/IFData.h"
#include "NodeUtil.h"
#include "ShellQuote.h"
#include "Platform/Files.h"
#include "Platform/Process.h"
#include "Platform/Text.h"

using imagegraph::BusyScope;
using imagegraph::SetText;
using imagegraph::TextOf;

namespace {

// The kinds a QWord or Double pin of the String node takes. RouteInputs copies the connected
// number into the type its tag needs, so the kinds need not match.
bool IsNumber(uint32_t kind) {
  return kind == DataType::Byte || kind == DataType::Word || kind == DataType::DWord ||
         kind == DataType::QWord || kind == DataType::Float || kind == DataType::Double;
}

// Text, Integer, Floating and Table tags each own an input pin. A Replace tag edits the text built
// before it, and a None tag stays in the text as written.
enum class TagKind { None, Text, Integer, Floating, Table, Replace };

// What a tag is, judged on the tag without its quoted sections.
TagKind Classify(IFString& tag) {
  IFString outside;
  // With the quoted sections gone, a replacement such as "int" inside quotes cannot decide the
  // kind. The tests run in order: "{str" counts at the start alone, the other words anywhere, so a
  // tag with both "int" and "flt" is an Integer.
  tag.RemoveSubStrings(outside, 0);
  const std::wstring s = TextOf(outside);
  if (s.compare(0, 4, L"{str") == 0) return TagKind::Text;
  if (s.find(L"int") != std::wstring::npos) return TagKind::Integer;
  if (s.find(L"flt") != std::wstring::npos) return TagKind::Floating;
  if (s.find(L"lut8") != std::wstring::npos) return TagKind::Table;
  if (s.find(L"rpl") != std::wstring::npos) return TagKind::Replace;
  return TagKind::None;
}

struct PinKind {
  uint32_t kind;
  const wchar_t* name;
};

// A kind of DataType::None means the tag gets no pin. DataTags relies on this, and RouteInputs
// must skip the same tags when it counts pins.
PinKind PinOf(TagKind t) {
  switch (t) {
    case TagKind::Text: return {DataType::String, L"String"};
    case TagKind::Integer: return {DataType::QWord, L"QWord"};
    case TagKind::Floating: return {DataType::Double, L"Double"};
    case TagKind::Table: return {DataType::LUT8, L"LUT 8"};
    default: return {DataType::None, nullptr};
  }
}

// The data tags of a format, in order.
std::vector<TagKind> DataTags(IFString& format) {
  std::vector<TagKind> tags;
  IFString tag;
  for (int32_t p = format.FindTag(tag, 0); p >= 0; p = format.FindTag(tag, p + static_cast<int32_t>(tag.length))) {
    const TagKind t = Classify(tag);
    if (PinOf(t).kind != DataType::None) tags.push_back(t);
  }
  return tags;
}

// The text being built, each character marked when it came from an input value, so the
// shell command can quote exactly what the values put in.
class MarkedText {
 public:
  // Both members grow by the same length, so m_FromValue[i] describes m_Text[i]. Whatever edits
  // one has to edit the other.
  void Append(std::wstring_view s, bool fromValue) {
    m_Text.append(s);
    m_FromValue.insert(m_FromValue.end(), s.size(), fromValue);
  }

  // Replaces as IFString::Replace does (equal lengths in place, position by position; other
  // lengths left to right without overlap); a replacement is marked when any character it
  // replaced was. False when nothing was replaced.
  bool Replace(std::wstring_view find, std::wstring_view with) {
    const size_t n = find.size(), m = with.size();
    // An empty search text has to stop here: the loop for unequal lengths would match it at the
    // same position forever.
    if (n == 0 || n > m_Text.size()) return false;
    bool any = false;
    if (n == m) {
      // The scan moves on by one character even after a match, so a replacement can take part in
      // the next match: "ab" to "xa" turns "abb" into "xab" and then "xxa".
      for (size_t p = 0; p + n <= m_Text.size(); ++p) {
        if (m_Text.compare(p, n, find) != 0) continue;
        const bool marked = Marked(p, n);
        m_Text.replace(p, n, with);
        for (size_t i = 0; i < n; ++i) m_FromValue[p + i] = marked;
        any = true;
      }
      return any;
    }
    std::wstring text;
    std::vector<bool> from;
    // A match moves p past the whole found text, so the replacement is not searched again: "{{" to
    // "{" turns "{{{" into "{{".
    for (size_t p = 0; p < m_Text.size();) {
      if (p + n <= m_Text.size() && m_Text.compare(p, n, find) == 0) {
        const bool marked = Marked(p, n);
        text.append(with);
        from.insert(from.end(), m, marked);
        p += n;
        any = true;
      } else {
        text.push_back(m_Text[p]);
        from.push_back(m_FromValue[p]);
        ++p;
      }
    }
    if (any) {
      m_Text.swap(text);
      m_FromValue.swap(from);
    }
    return any;
  }

  const std::wstring& Text() const { return m_Text; }

  const std::vector<bool>& FromValue() const { return m_FromValue; }

 private:
  bool Marked(size_t p, size_t n) const {
    for (size_t i = 0; i < n; ++i)
      if (m_FromValue[p + i]) return true;
    return false;
  }

  std::wstring m_Text;
  std::vector<bool> m_FromValue;
};

// Gives null when the memory cannot be had. The caller owns the node it gets.
template <class T>
PictureProcess* Make() {
  return new (std::nothrow) T();
}

}  // namespace

// --- String --------------------------------------------------------------------------------

PictureProcessString::PictureProcessString() {
  m_ParameterCount = 1;
  m_InputCount = 1;
  m_Inputs = new_IFStruct(1);
  m_OutputCount = 1;
  m_Outputs = new_IFStruct(1);
  // The format pin starts out on the node's own parameter, so the node works before anything is
  // connected to it.
  m_Inputs[0] = {DataType::String, &m_Format, L"format"};
  m_Outputs[0] = {DataType::String, &m_Output, L"string"};
  m_Status = m_StatusBuffer.Set(L"");
}

PictureProcessString::~PictureProcessString() { ExitAsyncProceedLoop(false, true); }

// Null data marks a pin as disconnected. A QWord pin, or a Double pin other than the format pin,
// takes any kind IsNumber knows; other pins want their own kind exactly. Routing at once rebuilds
// the pins and the text, so a pointer into m_Inputs taken before this call may no longer be valid
// after it.
uint64_t PictureProcessString::SetInputInterface(uint32_t pin, IFStruct connection) {
  if (!m_Inputs || pin >= m_InputCount) return ProcessResultBadIndex;
  if (connection.kind == DataType::None) {
    m_Inputs[pin].data = nullptr;
  } else {
    const uint32_t own = m_Inputs[pin].kind;
    const bool anyNumber = own == DataType::QWord || (own == DataType::Double && pin != 0);
    if (!(anyNumber ? IsNumber(connection.kind) : connection.kind == own)) return ProcessResultBadType;
    m_Inputs[pin].data = connection.data;
  }
  return RouteInputs();
}

// Pin 0 is the format and pin k belongs to the k-th data tag. Connections survive by position
// where the kind is unchanged: if the format goes from a text tag and an integer tag to the
// integer tag alone, pin 1 changes from String to QWord and loses its data, and the old pin 2 is
// gone.
void PictureProcessString::CreateInputPins() {
  IFString format;
  if (m_Inputs && m_InputCount > 0) format.Copy(dynamic_cast<IFString*>(m_Inputs[0].data));
  const std::vector<TagKind> tags = DataTags(format);
  const auto count = static_cast<uint32_t>(tags.size() + 1);
  IFStruct* pins = new_IFStruct(count);
  if (!pins) return;  // the old pins stay
  pins[0] = {DataType::String, m_Inputs && m_InputCount > 0 ? m_Inputs[0].data : nullptr, L"format"};
  for (uint32_t k = 1; k < count; ++k) {
    const PinKind pk = PinOf(tags[k - 1]);
    pins[k] = {pk.kind, nullptr, pk.name};
    if (m_Inputs && k < m_InputCount && m_Inputs[k].kind == pk.kind) {
      pins[k].data = m_Inputs[k].data;
      pins[k].name = m_Inputs[k].name;
    }
  }
  // The old array goes last, since the loop above still reads the connections from it.
  delete[] m_Inputs;
  m_Inputs = pins;
  m_InputCount = count;
}

uint32_t PictureProcessString::GetMinLen(IFString& text) {
  const std::wstring s = TextOf(text);
  const size_t first = s.find(L'?');
  if (first == std::wstring::npos) return 0;
  size_t end = first;
  while (end < s.size() && s[end] == L'?') ++end;
  return static_cast<uint32_t>(end - first);
}

bool PictureProcessString::FormatStrTag(IFString& tag, IFString& value, IFString& out) {
  const std::wstring mask = TextOf(tag);
  const std::wstring v = TextOf(value);
  std::wstring result;
  size_t p = 0;
  // The characters between the braces.
  const size_t end = mask.size() >= 2 ? mask.size() - 1 : 0;
  for (size_t i = 1; i < end; ++i) {
    const wchar_t c = mask[i];
    if (c == L'?') {
      if (p < v.size()) result.push_back(v[p++]);
    } else if (c == L'x') {
      if (p < v.size()) ++p;
    } else if (c == L'*') {
      if (p < v.size()) result.append(v, p, std::wstring::npos);
      p = v.size();
    } else if (c == L'<') {
      // Without a closing mark the inserted text runs up to the tag's closing brace.
      for (++i; i < end && mask[i] != L'>'; ++i) result.push_back(mask[i]);
    } else if (c == L'[') {
      for (++i; i < end && mask[i] != L']'; ++i) {
        result.push_back(mask[i]);
        // This can carry p beyond the end of the value, which is why the other branches test p
        // before they read.
        ++p;
      }
    }
  }
  // A mask that yields nothing puts in the whole value; this is how a plain "{str}" works.
  SetText(out, result.empty() ? v : result);
  return true;
}

// Builds the text from left to right: the format between tags is marked as the author's, what a
// pin supplies as a value's. The pins are made first, so that the k-th data tag found here meets
// pin k.
uint64_t PictureProcessString::RouteInputs() {
  CreateInputPins();
  IFString format;
  format.Copy(dynamic_cast<IFString*>(m_Inputs ? m_Inputs[0].data : nullptr));
  MarkedText built;
  IFString tag;
  uint32_t k = 0;
  int32_t done = 0;  // characters of the format consumed
  for (int32_t p = format.FindTag(tag, 0); p >= 0; p = format.FindTag(tag, done)) {
    built.Append(std::wstring_view(format.text + done, static_cast<size_t>(p - done)), false);
    done = p + static_cast<int32_t>(tag.length);
    const TagKind t = Classify(tag);
    // An unknown tag such as "{abc}" is kept, braces included, and takes no pin.
    if (t == TagKind::None) {
      built.Append(TextOf(tag), false);
      continue;
    }
    // Works on the text built so far, so what follows the tag in the format is untouched. The text
    // to find, the word "rpl" and the replacement are looked up in turn, each behind the one
    // before; if one is missing, nothing changes.
    if (t == TagKind::Replace) {
      IFString find, with;
      const int32_t behindFind = tag.FindSubString(find, 0);
      const int32_t word = behindFind >= 0 ? tag.FindLeft(L"rpl", behindFind) : -1;
      if (word >= 0 && tag.FindSubString(with, word + 3) >= 0)
        built.Replace(TextOf(find), TextOf(with));
      continue;
    }
    // Counted before the data is checked, so a tag with an unconnected pin adds nothing but later
    // tags still meet their own pins.
    ++k;
    IFData* data = k < m_InputCount ? m_Inputs[k].data : nullptr;
    if (!data) continue;
    if (t == TagKind::Text) {
      IFString value, out;
      // The whole formatted result counts as a value, including what the mask inserted, so the
      // shell node quotes it as one piece.
      if (value.Copy(data) && FormatStrTag(tag, value, out)) built.Append(TextOf(out), true);
    } else if (t == TagKind::Integer) {
      IFQWord number;
      IFString out;
      if (number.Copy(data) && out.Integer(static_cast<int64_t>(number.value), GetMinLen(tag)))
        built.Append(TextOf(out), true);
    } else if (t == TagKind::Floating) {
      IFDouble number;
      IFString out;
      if (number.Copy(data) && out.Float(number.value)) built.Append(TextOf(out), true);
    } else if (t == TagKind::Table) {
      IFString listing;
      if (listing.Copy(data)) built.Append(TextOf(listing), true);
    }
  }
  if (format.text && static_cast<uint32_t>(done) < format.length)
    built.Append(std::wstring_view(format.text + done, format.length - static_cast<uint32_t>(done)), false);
  // Doubled braces stand for single ones. They are reduced after the last tag, so a replace tag
  // still sees them doubled.
  built.Replace(L"{{", L"{");
  built.Replace(L"}}", L"}");
  SetText(m_Output, built.Text());
  m_Built = built.Text();
  // Kept in step with m_Built, character by character: the shell node passes the two on together.
  m_BuiltFromValue = built.FromValue();
  m_Status = m_StatusBuffer.Set(built.Text());
  return 0;
}

uint32_t PictureProcessString::GetParameterType(uint32_t index) {
  return index == 0 && index < m_ParameterCount ? DataType::String : DataType::None;
}

IFStruct PictureProcessString::GetParameter(uint32_t index) {
  return IFStruct{GetParameterType(index), index == 0 ? &m_Format : nullptr, nullptr};
}

uint64_t PictureProcessString::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index != 0 || index >= m_ParameterCount) return ProcessResultBadIndex;
  if (!m_Format.Copy(static_cast<IFData*>(value))) return ProcessResultBadType;
  // Going through the pin rebuilds pins and text from the new format, and puts the format pin back
  // on the node's own parameter if something else was connected there.
  SetInputInterface(0, IFStruct{kind, &m_Format, nullptr});
  return 0;
}

uint64_t PictureProcessString::Proceed() {
  BusyScope busy(m_Busy);
  // The connected data may have changed since the last routing, so the text is built afresh on
  // each run.
  RouteInputs();  // also points the status at the new text
  return 0;
}

const wchar_t* PictureProcessString::GetName() { return L"String"; }
uint32_t PictureProcessString::GetID() { return 0x7FFF0006u; }

// --- Execute Shell Command -----------------------------------------------------------------

PictureProcessShell::PictureProcessShell() = default;

PictureProcessShell::~PictureProcessShell() { ExitAsyncProceedLoop(false, true); }

uint64_t PictureProcessShell::Proceed() {
  BusyScope busy(m_Busy);
  // Brings m_Built and its marks up to date and leaves the text as the status. It comes before the
  // enabled check, so a disabled node still has a current output string.
  PictureProcessString::Proceed();
  m_Progress = 0;
  if (!IsEnabled()) {
    m_Status = L"disabled";
    return 0;
  }
  // The one place where a command goes through a shell: the node's job is to run the graph
  // author's command line. The values reach it as positional parameters.
  imagegraph::ShellCommand command;
  std::string refusal;
  if (!imagegraph::MakeShellCommand(m_Built, m_BuiltFromValue, command, refusal)) {
    m_Status = L"fatal error";  // a value that cannot arrive intact: nothing runs
    return 0;
  }
  platform::ProcessOptions options;
  options.captureStdout = false;
  options.captureStderr = false;
  platform::Process shell;
  // Names that are not UTF-8 (a Latin-1 file name that File List found) carry their bytes as
  // escaped code points: they go back to the same bytes, so the command names that file.
  std::vector<std::string> argv{"/bin/sh", "-c", platform::WideToUtf8KeepingBytes(command.command), "sh"};
  // The "sh" before these becomes $0, so the first value is $1. A format "ls {str}" with the value
  // "a b" runs ls "${1}" with "a b" as one argument, spaces and all.
  for (const std::wstring& value : command.values) argv.push_back(platform::WideToUtf8KeepingBytes(value));
  // A shell that cannot start (an argument beyond the kernel's limit for one argument, no
  // memory for the process) ran nothing: a failure of the node, not a run.
  if (!shell.Start(argv, options)) {
    m_Status = L"fatal error";
    return 0;
  }
  // The node waits for the command, but its outcome is not looked at: progress goes to 1000 and
  // the status stays the command text.
  shell.Wait(0xFFFFFFFFu);
  m_Progress = 1000;
  return 0;
}

const wchar_t* PictureProcessShell::GetName() { return L"Execute Shell Command"; }
uint32_t PictureProcessShell::GetID() { return 0x7FFF0009u; }

// --- String Saver --------------------------------------------------------------------------

PictureProcessSaveString::PictureProcessSaveString() {
  m_ParameterCount = 1;
  m_InputCount = 2;
  m_Inputs = new_IFStruct(2);
  m_Inputs[0] = {DataType::String, &m_FileName, L"filename"};
  m_Inputs[1] = {DataType::String, nullptr, L"string"};
}

PictureProcessSaveString::~PictureProcessSaveString() { ExitAsyncProceedLoop(false, true); }

uint32_t PictureProcessSaveString::GetParameterType(uint32_t index) {
  return index == 0 && index < m_ParameterCount ? DataType::String : DataType::None;
}

IFStruct PictureProcessSaveString::GetParameter(uint32_t index) {
  return IFStruct{GetParameterType(index), index == 0 ? &m_FileName : nullptr, nullptr};
}

uint64_t PictureProcessSaveString::SetParameter(uint32_t index, uint32_t kind, void* value) {
  if (index >= m_ParameterCount) return ProcessResultBadIndex;
  if (kind != GetParameterType(index)) return ProcessResultBadType;
  if (index != 0) return ProcessResultBadIndex;
  m_FileName.Copy(static_cast<IFData*>(value));
  // Sets the filename pin to the node's own parameter again, in place of whatever was connected.
  SetInputInterface(0, GetParameter(0));
  return 0;
}

uint64_t PictureProcessSaveString::Proceed() {
  BusyScope busy(m_Busy);
  // A copy, because the pin may point at m_FileName, which is written below. That way GetParameter
  // shows the path last used, after ToSlashes.
  std::wstring path = TextOf(m_Inputs[0].data);
  const std::wstring line = TextOf(m_Inputs[1].data);
  imagegraph::ToSlashes(path);
  SetText(m_FileName, path);
  if (path.empty()) {
    m_Status = L"nothing to do";
    return 0;
  }
  // Append mode creates a missing file and keeps the content of an existing one, so each run adds
  // a line.
  FILE* file = platform::OpenFile(std::wstring_view(path), "a+");
  if (!file) {
    m_Status = L"fatal error";
    return 0;
  }
  const std::string bytes = platform::WideToUtf8(line) + "\r\n";
  const bool written = std::fseek(file, 0, SEEK_END) == 0 &&
                       std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // The file is closed even when the write failed. Buffered bytes may reach the disk only now, so
  // a full disk can first show here; that is why the result counts towards the status.
  const bool closed = std::fclose(file) == 0;
  m_Status = written && closed ? L"successful" : L"fatal error";
  return 0;
}

const wchar_t* PictureProcessSaveString::GetName() { return L"String Saver"; }
uint32_t PictureProcessSaveString::GetID() { return 0x7FFF0008u; }

PictureProcess* new_PictureProcessString() { return Make<PictureProcessString>(); }
PictureProcess* new_PictureProcessSaveString() { return Make<PictureProcessSaveString>(); }
PictureProcess* new_PictureProcessShell() { return Make<PictureProcessShell>(); }
