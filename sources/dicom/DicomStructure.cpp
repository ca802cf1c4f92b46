/*
 * Walks a DICOM stream recursively with one shared byte offset, reading tags and lengths, passing
 * over the values, and stopping at the first inconsistency. Run checks the preamble, has DataSet
 * walk the file meta group, then sets the encoding from the transfer syntax found there and walks
 * the rest. DataSet hands each tag to Element, which skips the value or goes into its items
 * through Sequence (defined length) or Items (undefined length); both come back to DataSet one
 * level deeper. A false return unwinds the whole walk.
 */
#include "sources/dicom/DicomStructure.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

constexpr uint32_t kUndefined = 0xFFFFFFFFu;
// Bounds the recursion through Element, Sequence or Items, and DataSet, so nesting in a file
// cannot exhaust the stack.
constexpr int kMaxDepth = 16;

class Walker {
 public:
  Walker(std::istream& in, long long size) : m_In(in), m_Size(size) {}

  bool Run(std::string* fault);
  // The items of a sequence's value of defined length, from here to end.
  bool Sequence(long long end, int depth);
  void SetImplicitLittleEndian() { m_Explicit = false; m_Big = false; }
  const std::string& Fault() const { return m_Fault; }
  const std::string& TransferSyntax() const { return m_TransferSyntax; }
  const std::vector<DicomFragment>& Fragments() const { return m_Fragments; }
  const DicomNativePixels& Native() const { return m_Native; }

 private:
  // Later calls keep the first fault; the false result lets a caller return it in one expression.
  bool Fail(const std::string& what) {
    if (m_Fault.empty()) m_Fault = what + " at byte " + std::to_string(m_At);
    return false;
  }
  // Seeks before each read because Skip moves only m_At, not the stream's position.
  bool Bytes(void* into, size_t count) {
    if (m_At + static_cast<long long>(count) > m_Size) return Fail("file ends inside an element");
    m_In.seekg(m_At);
    if (!m_In.read(static_cast<char*>(into), static_cast<std::streamsize>(count))) return Fail("read failed");
    m_At += static_cast<long long>(count);
    return true;
  }
  uint16_t U16(const unsigned char* p) const { return m_Big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); }
  uint32_t U32(const unsigned char* p) const {
    return m_Big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                 : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
  }
  // The sum is 64-bit, so a length near 4 GiB cannot wrap round and pass the check.
  bool Skip(uint32_t length) {
    if (m_At + length > m_Size) return Fail("element longer than the file");
    m_At += length;
    return true;
  }
  // Elements until end (a byte offset), or until an item delimiter when end is -1.
  bool DataSet(long long end, int depth, bool meta);
  // The items of a sequence (or the fragments of encapsulated pixel data) of undefined length.
  bool Items(int depth, bool fragments, bool keep = false);
  bool Element(uint16_t group, uint16_t element, int depth, bool* delimiter);

  std::istream& m_In;
  const long long m_Size;
  long long m_At = 0;
  bool m_Explicit = true;
  bool m_Big = false;
  std::string m_TransferSyntax;
  std::string m_Fault;
  std::vector<DicomFragment> m_Fragments;
  DicomNativePixels m_Native;
  // Set by the first top-level pixel data, native or encapsulated, so a second one does not
  // replace or add to what was recorded.
  bool m_PixelDataSeen = false;
};

// GDCM reads an element of any other value representation as implicit, and asserts on some.
bool KnownVr(const char vr[2]) {
  static const char* const kKnown[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO",
                                       "LT", "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SQ",
                                       "SS", "ST", "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
  for (const char* name : kKnown)
    if (vr[0] == name[0] && vr[1] == name[1]) return true;
  return false;
}

// Tells the two explicit header layouts apart: in little endian, OW 00 00 10 00 00 00 has length
// 16 and US 02 00 has length 2. Taking one for the other would put the offsets that follow out.
bool LongLength(const char vr[2]) {
  static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
  for (const char* name : kLong)
    if (vr[0] == name[0] && vr[1] == name[1]) return true;
  return false;
}

bool Walker::Element(uint16_t group, uint16_t element, int depth, bool* delimiter) {
  *delimiter = false;
  unsigned char head[8];
  uint32_t length;
  bool sequence = false;
  bool words = !m_Explicit;  // implicit pixel data is OW
  // Group FFFE elements carry no VR even in explicit data, so they are dealt with before one is
  // read.
  if (group == 0xFFFE) {
    if (!Bytes(head, 4)) return false;
    if (element == 0xE00D) {
      if (U32(head) != 0) return Fail("item delimiter with a length");
      *delimiter = true;
      return true;
    }
    return Fail("item outside a sequence");
  }
  if (m_Explicit) {
    char vr[2];
    if (!Bytes(vr, 2)) return false;
    if (!KnownVr(vr)) return Fail("unknown value representation");
    if (LongLength(vr)) {
      if (!Bytes(head, 6)) return false;
      length = U32(head + 2);
    } else {
      if (!Bytes(head, 2)) return false;
      length = U16(head);
    }
    sequence = vr[0] == 'S' && vr[1] == 'Q';
    words = vr[0] == 'O' && vr[1] == 'W';
    // GDCM asserts on pixel data of any other representation.
    if (group == 0x7FE0 && element == 0x0010 && !(vr[0] == 'O' && (vr[1] == 'B' || vr[1] == 'W')) &&
        !(vr[0] == 'U' && vr[1] == 'N'))
      return Fail("pixel data written as neither OB, OW nor UN");
    if (length == kUndefined && !sequence && !(vr[0] == 'U' && vr[1] == 'N') &&
        !(group == 0x7FE0 && element == 0x0010))
      return Fail("undefined length outside a sequence or pixel data");
  } else {
    if (!Bytes(head, 4)) return false;
    length = U32(head);
  }
  // GDCM asserts on either in the file meta information.
  if (group == 0x0002 && (sequence || length == kUndefined))
    return Fail("sequence or undefined length in the file meta information");
  // GDCM asserts on an odd length inside an item when it takes the item's length.
  if (depth > 0 && length != kUndefined && length % 2 != 0) return Fail("odd length inside an item");
  const bool pixelData = group == 0x7FE0 && element == 0x0010;
  if (length != kUndefined) {
    if (pixelData && depth == 0 && !m_PixelDataSeen) {
      m_PixelDataSeen = true;
      m_Native = DicomNativePixels{m_At, length, words};
    }
    // A defined-length sequence is walked as well: GDCM parses its items.
    if (sequence && depth < kMaxDepth) {
      if (m_At + length > m_Size) return Fail("sequence longer than the file");
      return Sequence(m_At + length, depth);
    }
    // Without a VR a defined-length sequence cannot be told from other values, so in implicit data
    // it is passed over here; CheckSequenceValue can walk such a value from its bytes.
    return Skip(length);
  }
  // An undefined length gives no way to skip the value: its end is found only by walking the
  // items.
  if (depth >= kMaxDepth) return Fail("sequences nested too deep");
  // Only the data set's own pixel data is kept (an icon image has its own, nested).
  const bool keep = pixelData && depth == 0 && !m_PixelDataSeen;
  if (keep) m_PixelDataSeen = true;
  return Items(depth, pixelData, keep);
}

// Items must fill the value exactly: in 20 bytes, one item of length 12 does, with 8 for its
// header. An undefined-length item is not held to end while it is walked, so its overrun shows
// only in the last comparison.
bool Walker::Sequence(long long end, int depth) {
  while (m_At < end) {
    unsigned char item[8];
    if (!Bytes(item, 8)) return false;
    if (U16(item) != 0xFFFE || U16(item + 2) != 0xE000) return Fail("sequence holds something other than items");
    const uint32_t itemLength = U32(item + 4);
    if (itemLength == kUndefined) {
      if (!DataSet(-1, depth + 1, false)) return false;
    } else {
      if (m_At + itemLength > end) return Fail("item runs past its sequence");
      if (!DataSet(m_At + itemLength, depth + 1, false)) return false;
    }
  }
  return m_At == end || Fail("item runs past its sequence");
}

bool Walker::Items(int depth, bool fragments, bool keep) {
  for (;;) {
    unsigned char item[8];
    if (!Bytes(item, 8)) return false;
    const uint16_t group = U16(item), element = U16(item + 2);
    const uint32_t length = U32(item + 4);
    if (group != 0xFFFE) return Fail("sequence holds something other than items");
    // GDCM asserts on a sequence delimiter with a length.
    if (element == 0xE0DD) return length == 0 || Fail("sequence delimiter with a length");
    if (element != 0xE000) return Fail("sequence holds something other than items");
    if (fragments) {
      if (length == kUndefined) return Fail("pixel data fragment of undefined length");
      // Recorded before Skip, while m_At is just past the 8-byte item header, at the fragment's
      // first byte.
      if (keep) m_Fragments.push_back(DicomFragment{m_At, length});
      if (!Skip(length)) return false;
    } else if (length == kUndefined) {
      if (!DataSet(-1, depth + 1, false)) return false;
    } else {
      if (m_At + length > m_Size) return Fail("item longer than the file");
      if (!DataSet(m_At + length, depth + 1, false)) return false;
    }
  }
}

// Ends in one of three ways: at a given end, which must be hit exactly; at an item delimiter when
// end is -1 inside an item; or, for the file meta group, at the first tag of another group or the
// end of the file.
bool Walker::DataSet(long long end, int depth, bool meta) {
  while (end < 0 || m_At < end) {
    if (end < 0 && m_At >= m_Size) return Fail("item not closed");
    if (end >= 0 && m_At + 4 > end) return Fail("element runs past its item");
    unsigned char tag[4];
    const bool big = m_Big;
    if (meta) m_Big = false;
    if (!Bytes(tag, 4)) return false;
    const uint16_t group = U16(tag), element = U16(tag + 2);
    m_Big = big;
    if (meta && group != 0x0002) {
      // Gives the tag back, so the next walk reads it again in the data set's own byte order. A
      // big-endian group 0008, stored as 00 08, reads as 0800 here and still ends the meta group.
      m_At -= 4;
      return true;
    }
    // GDCM takes file meta elements found later as a second meta group and reads the data set by
    // guesswork, allocating whatever lengths it then finds.
    if (!meta && depth == 0 && group == 0x0002) return Fail("file meta element inside the data set");
    const bool wasExplicit = m_Explicit;
    if (meta) m_Explicit = true;
    const long long start = m_At;
    bool delimiter = false;
    if (!Element(group, element, depth, &delimiter)) return false;
    m_Explicit = wasExplicit;
    if (delimiter) {
      if (end >= 0) return Fail("item delimiter in an item of defined length");
      return true;
    }
    if (meta && group == 0x0002 && element == 0x0010) {
      // The transfer syntax: its value is the element's last bytes.
      const long long length = m_At - start - 4;
      if (length > 0 && length < 80) {
        std::vector<char> uid(static_cast<size_t>(length));
        m_In.seekg(m_At - length);
        if (!m_In.read(uid.data(), length)) return Fail("read failed");
        m_TransferSyntax.assign(uid.data(), uid.size());
        // UIDs are padded to an even length: 1.2.840.10008.1.2 has 17 characters and is stored in
        // 18. Run compares whole strings, so the padding has to go.
        while (!m_TransferSyntax.empty() && (m_TransferSyntax.back() == '\0' || m_TransferSyntax.back() == ' '))
          m_TransferSyntax.pop_back();
      }
    }
    if (end < 0 && m_At >= m_Size && depth == 0) return true;
  }
  return end < 0 || m_At == end || Fail("element runs past its item");
}

bool Walker::Run(std::string* fault) {
  unsigned char preamble[132];
  if (!Bytes(preamble, sizeof preamble) || std::memcmp(preamble + 128, "DICM", 4) != 0) {
    *fault = "no DICOM preamble";
    return false;
  }
  bool ok = DataSet(-1, 0, true);
  // GDCM asserts when the file ends right after its file meta information.
  if (ok && m_At >= m_Size) ok = Fail("no data set after the file meta information");
  if (ok && m_TransferSyntax.empty()) ok = Fail("no transfer syntax in the file meta information");
  if (ok) {
    // Implicit little endian and explicit big endian; other syntaxes keep the explicit little
    // endian the walker starts with. This is set only after the meta group, which has its own
    // fixed encoding.
    if (m_TransferSyntax == "1.2.840.10008.1.2") m_Explicit = false;
    if (m_TransferSyntax == "1.2.840.10008.1.2.2") m_Big = true;
    // Deflated data sets are refused by name later; their structure cannot be walked here.
    if (m_TransferSyntax != "1.2.840.10008.1.2.1.99") ok = DataSet(m_Size, 0, false);
  }
  if (!ok) *fault = m_Fault;
  return ok;
}

}  // namespace

// Offsets in a fault count from the start of the value, not of the file. An empty value passes as
// a sequence of no items.
bool CheckSequenceValue(const char* data, size_t size, std::string* fault) {
  std::istringstream in(std::string(data, size));
  Walker walker(in, static_cast<long long>(size));
  walker.SetImplicitLittleEndian();
  if (walker.Sequence(static_cast<long long>(size), 0)) return true;
  *fault = walker.Fault();
  return false;
}

// After a failed walk the outputs still get what was found up to the fault, so fragments may be a
// partial list.
bool CheckDicomStructure(std::istream& in, std::string* transferSyntax, std::string* fault,
                         std::vector<DicomFragment>* fragments, DicomNativePixels* native) {
  // A fail state left by an earlier read would make the seek, and so tellg, fail.
  in.clear();
  in.seekg(0, std::ios::end);
  const long long size = static_cast<long long>(in.tellg());
  if (size < 0) {
    *fault = "not seekable";
    return false;
  }
  Walker walker(in, size);
  const bool ok = walker.Run(fault);
  *transferSyntax = walker.TransferSyntax();
  if (fragments) *fragments = walker.Fragments();
  if (native) *native = walker.Native();
  in.clear();
  in.seekg(0);
  return ok;
}
