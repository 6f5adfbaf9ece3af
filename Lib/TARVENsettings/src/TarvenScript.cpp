// CTarvenScript: the operation list and its text file.
#include "TARVENsettings/TarvenScript.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <string_view>

#include "Platform/Text.h"

// A 32-bit word in a value slot lies in its low half, which is its first four bytes here.
static_assert(std::endian::native == std::endian::little);

// The script appends at the end, clears, or swaps the whole list; inserting or erasing in the
// middle would break the address promise even with a deque.
struct CTarvenScript::Ops {
  std::deque<op> list;  // a deque keeps the addresses of its records when it grows
};

namespace {

using op = CTarvenScript::op;
using value = CTarvenScript::value;

constexpr std::string_view kMagic = "TARVENSCRIPT";
constexpr size_t kChunk = 1 << 16;

// The named forms: a keyword, its kind and the type of each of its four slots.
enum Slot : uint8_t { kNone, kAngle, kCount };
struct Form {
  const char* keyword;
  uint32_t kind;
  Slot slots[4];
};
// One table drives both directions: AppendOp looks rows up by kind, ParseOp by keyword. The slot
// order is also the order of the words on the line, so changing a row changes which files can be
// read.
constexpr Form kForms[] = {
    {"PAN", CTarvenScript::kind_pan, {kAngle, kNone, kNone, kNone}},
    {"TILT", CTarvenScript::kind_tilt, {kAngle, kNone, kNone, kNone}},
    {"SHOOT", CTarvenScript::kind_shoot, {kNone, kNone, kNone, kNone}},
    {"PANTILT", CTarvenScript::kind_pan_tilt, {kAngle, kAngle, kNone, kNone}},
    {"ROW", CTarvenScript::kind_row, {kNone, kCount, kAngle, kNone}},
    {"HELIX", CTarvenScript::kind_helix, {kNone, kCount, kCount, kAngle}},
    {"SEQUENCE_START", CTarvenScript::kind_sequence_start, {kNone, kCount, kAngle, kNone}},
    {"SEQUENCE_SHOT", CTarvenScript::kind_sequence_shot, {kNone, kNone, kNone, kNone}},
};

// Lets the table loops reach the four separate members by number: index 0 is value1, index 3 is
// value4. The index is not checked, so callers stay within 0 to 3.
value* Slots(op& o, int i) {
  value* slots[4] = {&o.value1, &o.value2, &o.value3, &o.value4};
  return slots[i];
}

const Form* FormOfKind(uint32_t kind) {
  for (const Form& f : kForms)
    if (f.kind == kind) return &f;
  return nullptr;
}

const Form* FormOfKeyword(std::string_view word) {
  for (const Form& f : kForms)
    if (platform::CompareNoCase(word, f.keyword) == 0) return &f;
  return nullptr;
}

// Whether the named form holds the record whole: unnamed slots 0, counts without a high
// half, angles finite.
bool NamedFormHolds(const Form& form, op& o) {
  for (int i = 0; i < 4; ++i) {
    const value& v = *Slots(o, i);
    switch (form.slots[i]) {
      case kNone:
        // Tests the bits, not the double: -0.0 compares equal to 0 but has its sign bit set, and
        // the named form would lose it.
        if (v.bits != 0) return false;
        break;
      case kCount:
        // Only the low word is printed for a count; 0x100000004 would be saved as 4.
        if (v.bits >> 32) return false;
        break;
      case kAngle:
        if (!std::isfinite(v.d)) return false;
        break;
    }
  }
  return true;
}

// Without a precision, to_chars gives the shortest text that reads back to the same double,
// whatever the locale: 0.1 stays "0.1" and negative zero becomes "-0".
void AppendDouble(std::string& out, double d) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

// The width pads hexadecimal only: 4 with width 8 gives 0x00000004. The buffer is large enough for
// the longest cases used, 20 decimal or 16 hexadecimal digits.
void AppendUnsigned(std::string& out, uint64_t u, int base, int width) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, u, base);
  const std::string_view digits(buf, size_t(r.ptr - buf));
  if (base == 16) {
    out += "0x";
    for (size_t n = digits.size(); n < size_t(width); ++n) out += '0';
    for (char c : digits) out += char(c >= 'a' ? c - 'a' + 'A' : c);
  } else {
    out += digits;
  }
}

void AppendOp(std::string& out, op& o) {
  const Form* form = FormOfKind(o.kind);
  if (form && NamedFormHolds(*form, o)) {
    out += form->keyword;
    for (int i = 0; i < 4; ++i) {
      if (form->slots[i] == kNone) continue;
      out += ' ';
      if (form->slots[i] == kAngle)
        AppendDouble(out, Slots(o, i)->d);
      else
        AppendUnsigned(out, Slots(o, i)->u, 10, 0);
    }
  } else {
    out += "OP ";
    AppendUnsigned(out, o.kind, 16, 8);
    // Trailing zero slots are dropped, since ParseOp starts from a zeroed record. Zeros before the
    // last used slot must stay because position tells the slot: with only value2 set, last is 2
    // and value1 is written as zero.
    int last = 4;
    while (last > 0 && Slots(o, last - 1)->bits == 0) --last;
    for (int i = 0; i < last; ++i) {
      out += ' ';
      AppendUnsigned(out, Slots(o, i)->bits, 16, 16);
    }
  }
  out += '\n';
}

// --- Reading ---------------------------------------------------------------------------------

bool ParseAngle(std::string_view token, double& d) {
  const auto r = std::from_chars(token.data(), token.data() + token.size(), d);
  // from_chars stops at the first character it cannot use and accepts "nan" and "inf", so all
  // three tests are needed: "10x" leaves the x unread, "1e999" is out of range, and "inf" parses
  // but is not finite.
  return r.ec == std::errc() && r.ptr == token.data() + token.size() && std::isfinite(d);
}

// Decimal, or hexadecimal with "0x"; no sign.
bool ParseUnsigned(std::string_view token, uint64_t& u, bool allowDecimal) {
  int base = 10;
  // A bare "0x" is too short to count as hexadecimal; read as decimal, it stops at the x and is
  // refused.
  if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    token.remove_prefix(2);
    base = 16;
  } else if (!allowDecimal) {
    return false;
  }
  if (token.empty()) return false;
  const auto r = std::from_chars(token.data(), token.data() + token.size(), u, base);
  return r.ec == std::errc() && r.ptr == token.data() + token.size();
}

// The blank-separated words of a line before its comment; a line of more words than any
// form has keeps one word too many, which no form accepts.
struct Words {
  static constexpr size_t kMax = 7;
  std::string_view word[kMax];
  size_t count = 0;
  bool empty() const { return count == 0; }
  size_t size() const { return count; }
  std::string_view operator[](size_t i) const { return word[i]; }
};

// Cuts the comment off before splitting, so a "#" ends a word even without a blank before it.
// Carriage return counts as a blank, which is how CR LF lines are read. The words are views into
// the caller's line and die when that line changes.
Words Tokens(std::string_view line) {
  const size_t hash = line.find('#');
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  Words words;
  size_t i = 0;
  while (i < line.size() && words.count < Words::kMax) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.word[words.count++] = line.substr(start, i - start);
  }
  return words;
}

// One operation line into a record; false when it is not one.
bool ParseOp(const Words& tokens, op& o) {
  // Clears the slots the line does not mention as well as the high halves of counts, as the caller
  // passes an uninitialised record. On failure the record may be half filled and must be dropped.
  std::memset(&o, 0, sizeof o);
  if (platform::CompareNoCase(tokens[0], "OP") == 0) {
    if (tokens.size() < 2 || tokens.size() > 6) return false;
    uint64_t kind;
    if (!ParseUnsigned(tokens[1], kind, true) || kind > UINT32_MAX) return false;
    o.kind = uint32_t(kind);
    // Values must carry the 0x prefix, while the kind may be decimal: "OP 32" is read, "OP 1 12"
    // is refused.
    for (size_t i = 2; i < tokens.size(); ++i)
      if (!ParseUnsigned(tokens[i], Slots(o, int(i - 2))->bits, false)) return false;
    return true;
  }
  const Form* form = FormOfKeyword(tokens[0]);
  if (!form) return false;
  o.kind = form->kind;
  // Walks slots and words side by side. For "ROW 4 80" slot 0 is skipped, 4 goes to value2 and 80
  // to value3, leaving next at 3, the word count. "PAN 1 2" ends with next at 2 of 3 words and is
  // refused.
  size_t next = 1;
  for (int i = 0; i < 4; ++i) {
    if (form->slots[i] == kNone) continue;
    if (next >= tokens.size()) return false;
    value& v = *Slots(o, i);
    if (form->slots[i] == kAngle) {
      if (!ParseAngle(tokens[next], v.d)) return false;
    } else {
      uint64_t count;
      if (!ParseUnsigned(tokens[next], count, true) || count > UINT32_MAX) return false;
      v.u = uint32_t(count);
    }
    ++next;
  }
  return next == tokens.size();
}

// Reads lines from the stream and parses them; false with the line at fault.
class Reader {
 public:
  explicit Reader(dyn_stream* stream) : m_Stream(stream) {}

  bool Run(std::deque<op>& ops, uint32_t& errorLine) {
    std::string line;
    bool header = false;
    while (NextLine(line)) {
      // Blank and comment lines count too, so reported numbers match a text editor.
      ++m_LineNumber;
      const Words tokens = Tokens(line);
      if (tokens.empty()) continue;
      if (!header) {
        if (tokens.size() != 2 || platform::CompareNoCase(tokens[0], kMagic) != 0 || tokens[1] != "1")
          return Fail(errorLine, m_LineNumber);
        header = true;
        continue;
      }
      op o;
      // The limit is tested before the operation is added, so a list of exactly kMaxOps passes,
      // and further blank or comment lines do no harm.
      if (ops.size() >= CTarvenScript::kMaxOps || !ParseOp(tokens, o)) return Fail(errorLine, m_LineNumber);
      ops.push_back(o);
    }
    if (m_Failed) return Fail(errorLine, m_LineNumber + (m_TooLong ? 1 : 0));
    if (!header) return Fail(errorLine, 0);
    errorLine = 0;
    return true;
  }

 private:
  static bool Fail(uint32_t& errorLine, uint32_t line) {
    errorLine = line;
    return false;
  }

  // The next line without its end; false at the end of the text, after a read error
  // (m_Failed) or at a line that is too long (m_Failed and m_TooLong).
  bool NextLine(std::string& line) {
    line.clear();
    for (;;) {
      if (m_Pos == m_Buffer.size()) {
        // A last line without LF is still delivered; the next call finds nothing more and ends the
        // loop.
        if (m_End) return !line.empty();
        m_Buffer.resize(kChunk);
        const size_t n = dyn_fread(m_Buffer.data(), 1, kChunk, m_Stream);
        m_Buffer.resize(n);
        m_Pos = 0;
        // A short read means end or error, so the stream is not read again. A text of exactly
        // kChunk bytes needs one more read, which returns 0.
        if (n < kChunk) {
          m_End = true;
          if (dyn_ferror(m_Stream)) {
            m_Failed = true;
            return false;
          }
        }
        continue;
      }
      const char c = m_Buffer[m_Pos++];
      if (c == '\n') return true;
      // The LF is tested first and not counted, so kMaxLine bytes plus LF pass. A carriage return
      // does count.
      if (line.size() >= CTarvenScript::kMaxLine) {
        m_Failed = m_TooLong = true;
        return false;
      }
      line += c;
    }
  }

  dyn_stream* m_Stream;
  std::string m_Buffer;
  size_t m_Pos = 0;
  bool m_End = false;
  bool m_Failed = false;
  bool m_TooLong = false;
  uint32_t m_LineNumber = 0;
};

}  // namespace

CTarvenScript::CTarvenScript() : m_Ops(new Ops) {}

CTarvenScript::~CTarvenScript() { delete m_Ops; }

CTarvenScript::op* CTarvenScript::AddOp() {
  if (m_Ops->list.size() >= kMaxOps) return nullptr;
  try {
    op& o = m_Ops->list.emplace_back();
    std::memset(&o, 0, sizeof o);
    return &o;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void CTarvenScript::ClearOps() { m_Ops->list.clear(); }

CTarvenScript::op* CTarvenScript::GetOp(uint32_t index) {
  return index < m_Ops->list.size() ? &m_Ops->list[index] : nullptr;
}

uint32_t CTarvenScript::GetOpCnt() const { return uint32_t(m_Ops->list.size()); }

bool CTarvenScript::Load(dyn_stream* stream, uint32_t* errorLine) {
  uint32_t line = 0;
  bool ok = false;
  if (stream) {
    try {
      // Parsing fills a separate list that is swapped in only on success, so a failure leaves the
      // script and its record addresses intact. After the swap this list holds the old records and
      // frees them, ending pointers obtained earlier.
      std::deque<op> ops;
      Reader reader(stream);
      ok = reader.Run(ops, line);
      if (ok) m_Ops->list.swap(ops);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  if (errorLine) *errorLine = line;
  return ok;
}

bool CTarvenScript::Save(dyn_stream* stream) {
  if (!stream) return false;
  try {
    std::string text = std::string(kMagic) + " 1\n";
    for (op& o : m_Ops->list) {
      AppendOp(text, o);
      // Writing in pieces keeps the text in memory near kChunk however long the script is. A later
      // failure leaves the earlier pieces in the stream.
      if (text.size() >= kChunk) {
        if (dyn_fwrite(text.data(), 1, text.size(), stream) != text.size()) return false;
        text.clear();
      }
    }
    return dyn_fwrite(text.data(), 1, text.size(), stream) == text.size();
  } catch (const std::bad_alloc&) {
    return false;
  }
}
