#pragma once
// Text nodes: "String" builds a text from a format and the values on its inputs, "String
// Saver" appends a text as a line to a file, "Execute Shell Command" builds its text like the
// String node and runs it with /bin/sh -c.
//
// Format language (the String node's parameter 0, also on input 0):
//  - A tag runs from a "{" not followed by another "{" to the next "}". "{{" and "}}" stand
//    for single braces. Keywords are looked for in the tag without its quoted sections (text
//    between two of the characters " ' < > [ ]).
//  - Data tags make one input pin each, in order: "{str...}" (String; "str" right after the
//    brace; a mask of ? x * <...> [...] picks characters of the value), "int" (QWord, padded
//    with zeros to the length of the first run of "?"), "flt" (Double, six decimals), "lut8"
//    (LUT 8, its listing). A data tag whose pin has no usable value gives nothing.
//  - "rpl" with two quoted texts replaces the first by the second in the text built so far.
//  - Any other braced text stays as written.
// The pins follow the format: setting it makes or removes the data pins (a pin keeps its
// connection when its index and kind stay).
//
// The shell node hands every value that its format's tags put in to /bin/sh as a positional
// parameter and writes a reference to it, quoted for the shell's quoting context at that
// place (also inside $( ), backquotes and here-documents), so a value arrives intact and
// never changes what the command does. The format text itself is the command and stays as
// written: a format fed from data (a String node's output on the shell node's format pin)
// runs that data as shell syntax. Pass values only through tags in the shell node's own
// format. Its output and status show the text as the String node builds it.
#include <string>
#include <vector>

#include "ImageGraph/IFString.h"
#include "ImageGraph/NodeStatusText.h"
#include "ImageGraph/PictureProcess.h"

// "String" (0x7FFF0006).
class IMAGEGRAPH_EXPORT PictureProcessString : public PictureProcess {
 public:
  PictureProcessString();
  ~PictureProcessString() override;
  // Pin range checks; kind 0 clears the pin. A QWord pin, and a Double pin other than pin 0,
  // take any number kind; other pins their own kind only (else ProcessResultBadType). Then
  // RouteInputs.
  uint64_t SetInputInterface(uint32_t pin, IFStruct connection) override;
  // Rebuilds the pins for the current format and the output text; 0.
  uint64_t RouteInputs() override;
  uint32_t GetParameterType(uint32_t index) override;  // String for 0
  // ProcessResultBadIndex unless index 0; ProcessResultBadType when the value is no String or
  // LUT 8; then input 0 is pointed at the format.
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  uint64_t Proceed() override;  // the text is rebuilt and shown as status; 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFString m_Output;  // output 0
  IFString m_Format;  // parameter 0

 protected:
  // Makes one input pin per data tag of the format on pin 0, after pin 0 "format".
  virtual void CreateInputPins();
  // Length of the first run of "?" in text; 0 without one.
  virtual uint32_t GetMinLen(IFString& text);
  // Applies a text tag's mask to a value; true.
  virtual bool FormatStrTag(IFString& tag, IFString& value, IFString& out);

  NodeStatusText m_StatusBuffer;  // a copy of the output text (255 characters at most)
  // The output text and, per character, whether an input value put it in: the shell node
  // makes its command from these.
  std::wstring m_Built;
  std::vector<bool> m_BuiltFromValue;
};

// "Execute Shell Command" (0x7FFF0009): when enabled, runs the text with /bin/sh -c and waits
// for it (its exit status is not looked at), progress 1000; when disabled, status "disabled".
// Status "fatal error" and progress 0, nothing run, when a value cannot arrive intact (it
// would end a quoted here-document, sits in a delimiter or holds a NUL) or the shell cannot
// be started (a value or command beyond the kernel's limit for one argument).
// Security: the format (parameter 0 or input 0) is command text. Connecting data to it, such
// as a String node that put a found file name into its text, runs that data as shell syntax
// (a file named "a.tif; touch X" runs touch); values belong in tags of this node's format.
class IMAGEGRAPH_EXPORT PictureProcessShell : public PictureProcessString {
 public:
  PictureProcessShell();
  ~PictureProcessShell() override;
  uint64_t Proceed() override;  // 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;
};

// "String Saver" (0x7FFF0008): appends input 1 as a line (UTF-8, CR LF) to the file named on
// input 0 (parameter 0). Status "successful", "nothing to do" (no file name) or "fatal error"
// (the file cannot be opened or written).
class IMAGEGRAPH_EXPORT PictureProcessSaveString : public PictureProcess {
 public:
  PictureProcessSaveString();
  ~PictureProcessSaveString() override;
  uint32_t GetParameterType(uint32_t index) override;  // String for 0
  uint64_t SetParameter(uint32_t index, uint32_t kind, void* value) override;
  IFStruct GetParameter(uint32_t index) override;
  uint64_t Proceed() override;  // 0
  const wchar_t* GetName() override;
  uint32_t GetID() override;

  IFString m_FileName;  // parameter 0; after a run the file name that was used
};

IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessString();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessSaveString();
IMAGEGRAPH_EXPORT PictureProcess* new_PictureProcessShell();
