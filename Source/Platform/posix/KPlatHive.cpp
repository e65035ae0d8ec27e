// KPlatHive.cpp - parsing and writing a hive's REGEDIT4-style text.
//
// The file is outside input: a person may edit it. The parser therefore
// checks every name against the registry's limits, every hex list for whole
// bytes and every string for its closing quote, and gives up on the first
// line it cannot read, saying which line and why. Nothing it reads is
// trusted for a length: data grows only as bytes are actually parsed.
#include "KPlatHive.h"
#include "KPlatRegistry.h"

#include <cstdio>
#include <cstring>

// --- names ----------------------------------------------------------------------

static unsigned char UpperAscii(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// Orders names by their bytes with ASCII letters folded, and puts a prefix before the longer name.
// It agrees with KHiveNameEqual: neither of "Abc" and "aBC" sorts before the other. Bytes from
// 0x80 up compare as unsigned and are not folded.
bool KHiveNameLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = UpperAscii(static_cast<unsigned char>(a[i]));
    unsigned char y = UpperAscii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The length check comes first, which also keeps the index inside b.
bool KHiveNameEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(static_cast<unsigned char>(a[i])) != UpperAscii(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and count
// as control characters.
static bool HasControlCharacter(std::string_view name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

// The backslash separates the parts of a key path, so a name containing one could not be read back
// as a single key.
bool KHiveKeyNameValid(std::string_view name) {
  return !name.empty() && name.size() <= KPLAT_REG_MAX_KEY_NAME && name.find('\\') == std::string_view::npos &&
         !HasControlCharacter(name);
}

// Unlike a key's name, a value's name may be empty: that is the default value, written as @.
bool KHiveValueNameValid(std::string_view name) {
  return name.size() <= KPLAT_REG_MAX_VALUE_NAME && !HasControlCharacter(name);
}

// Searches in stored order, ignoring ASCII case. The result points into values, so do not keep it
// while values are added.
KHiveValue *KHiveKey::FindValue(std::string_view valueName) {
  for (KHiveValue &v : values)
    if (KHiveNameEqual(v.name, valueName)) return &v;
  return nullptr;
}

KHiveKey *KHiveKey::FindSubKey(std::string_view keyName) {
  auto it = subKeys.find(keyName);
  return it == subKeys.end() ? nullptr : it->second.get();
}

// Asking for a key that exists returns it with its first spelling, which lets a section appear
// twice in a file. The name is not checked here; Section does that beforehand.
KHiveKey *KHiveKey::AddSubKey(std::string_view keyName) {
  if (KHiveKey *existing = FindSubKey(keyName)) return existing;
  auto key = std::make_unique<KHiveKey>();
  key->name = std::string(keyName);
  // Taken before the move below, which leaves key empty.
  KHiveKey *raw = key.get();
  subKeys.emplace(key->name, std::move(key));
  return raw;
}

// --- parsing --------------------------------------------------------------------

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && KHiveNameEqual(s.substr(0, prefix.size()), prefix);
}

// Run pulls lines and hands each to Section, which selects the current key, or to Value, which
// stores into it. HexList pulls further lines itself through the same cursor, so Run goes on after
// the list. The first failure ends the parse, and what was read before it stays in the root.
class Parser {
 public:
  Parser(std::string_view text, const char *rootName, KHiveKey *root, KHIVE_PARSE_ERROR *error)
      : m_text(text), m_rootName(rootName), m_root(root), m_error(error) {}

  bool Run() {
    if (m_text.size() > KPLAT_REG_MAX_HIVE_FILE) return Fail("the file is larger than 16 MiB", 0);
    if (m_text.find('\0') != std::string_view::npos) return Fail("the file holds a NUL byte", 0);
    // Editors may put a UTF-8 byte-order mark in front.
    if (m_text.substr(0, 3) == "\xEF\xBB\xBF") m_pos = 3;
    bool headerSeen = false;
    std::string_view line;
    while (NextLine(&line)) {
      std::string_view s = TrimRight(TrimLeft(line));
      if (s.empty() || s.front() == ';') continue;
      if (!headerSeen) {
        // Surrounding blanks are allowed, but the header's case must match exactly. Blank lines
        // and comments may stand before it.
        if (s != "REGEDIT4") return Fail("the first line is not REGEDIT4");
        headerSeen = true;
        continue;
      }
      bool ok = s.front() == '[' ? Section(s) : (s.front() == '"' || s.front() == '@') ? Value(s)
                                                                                         : Fail("the line does not parse");
      if (!ok) return false;
    }
    return true;
  }

 private:
  bool NextLine(std::string_view *line) {
    if (m_pos >= m_text.size()) return false;
    size_t end = m_text.find('\n', m_pos);
    if (end == std::string_view::npos) end = m_text.size();
    std::string_view s = m_text.substr(m_pos, end - m_pos);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    // For a last line without a line feed this lands one past the end, which the >= test at the
    // top catches on the next call.
    m_pos = end + 1;
    ++m_line;
    *line = s;
    return true;
  }

  bool Fail(const char *reason, uint32_t line) {
    m_error->line = line;
    m_error->reason = reason;
    return false;
  }
  bool Fail(const char *reason) { return Fail(reason, m_line); }

  // [ROOT\Part\Part] - opens (creating) the key every following value goes to.
  bool Section(std::string_view s) {
    // The last bracket closes the key, so a name may itself contain "]".
    size_t close = s.rfind(']');
    if (close == std::string_view::npos) return Fail("a key line lacks its closing ]");
    std::string_view path = s.substr(1, close - 1);
    if (!TrimLeft(s.substr(close + 1)).empty()) return Fail("text follows the key's closing ]");
    if (!path.empty() && path.front() == '-') return Fail("a hive file cannot delete keys");
    // The root name must end the path or be followed by a backslash: with a root of "ROOT",
    // "ROOT\A" passes and "ROOTX" does not. ASCII case is ignored.
    size_t rootLength = std::strlen(m_rootName);
    if (!StartsWithNoCase(path, m_rootName) || (path.size() > rootLength && path[rootLength] != '\\'))
      return Fail("the key is not in this hive");
    path.remove_prefix(rootLength);
    KHiveKey *key = m_root;
    uint32_t depth = 0;
    while (!path.empty()) {
      // Each round starts on a backslash: "\A\B" yields "A" and leaves "\B". A doubled or trailing
      // backslash therefore produces an empty part, which the name check refuses.
      path.remove_prefix(1);  // the backslash
      size_t next = path.find('\\');
      std::string_view part = path.substr(0, next);
      if (!KHiveKeyNameValid(part)) return Fail("a key name is empty, too long or holds a control character");
      if (++depth > KPLAT_REG_MAX_DEPTH) return Fail("the key path is nested too deeply");
      key = key->AddSubKey(part);
      path = next == std::string_view::npos ? std::string_view() : path.substr(next);
    }
    // Set only once the whole path has passed.
    m_key = key;
    return true;
  }

  // "text" with \\ and \" - the cursor stands on the opening quote.
  bool QuotedText(std::string_view *s, std::string *out) {
    // Starts after the opening quote. For "a\"b"= the output is a"b, and the view is left at the
    // equals sign for the caller.
    size_t i = 1;
    for (;;) {
      // Plain text up to the next quote or backslash goes over in one piece.
      size_t stop = s->find_first_of("\"\\", i);
      if (stop == std::string_view::npos) return Fail("a string lacks its closing quote");
      out->append(s->data() + i, stop - i);
      i = stop;
      if ((*s)[i] == '"') break;
      // A backslash as the last character has nothing to escape, and reading on would leave the
      // view.
      if (i + 1 >= s->size()) return Fail("a string lacks its closing quote");
      char e = (*s)[i + 1];
      if (e != '\\' && e != '"') return Fail("a string holds an unknown escape (only \\\\ and \\\" are known)");
      out->push_back(e);
      i += 2;
    }
    s->remove_prefix(i + 1);
    return true;
  }

  bool Value(std::string_view s) {
    if (!m_key) return Fail("a value stands before the first key");
    KHiveValue value{};
    // @ leaves the name empty, which is how the default value is stored.
    if (s.front() == '@') {
      s.remove_prefix(1);
    } else {
      if (!QuotedText(&s, &value.name)) return false;
      if (!KHiveValueNameValid(value.name)) return Fail("a value name is too long or holds a control character");
    }
    s = TrimLeft(s);
    if (s.empty() || s.front() != '=') return Fail("a value name is not followed by =");
    s = TrimLeft(s.substr(1));
    if (!Data(s, &value)) return false;
    if (value.data.size() > KPLAT_REG_MAX_DATA) return Fail("a value holds more than 1 MiB");
    // A repeated name replaces the type and data but keeps the earlier place and spelling.
    if (KHiveValue *existing = m_key->FindValue(value.name)) {
      existing->type = value.type;
      existing->data = std::move(value.data);
    } else {
      m_key->values.push_back(std::move(value));
    }
    return true;
  }

  bool Data(std::string_view s, KHiveValue *value) {
    if (!s.empty() && s.front() == '"') {
      value->type = KPLAT_REG_SZ;
      if (!QuotedText(&s, &value->data)) return false;
      // The stored string includes its terminating NUL, which counts towards the size limit.
      // QuotableString and WriteValue expect it there and take it off again.
      value->data.push_back('\0');
      return Rest(s);
    }
    if (StartsWithNoCase(s, "dword:")) {
      s.remove_prefix(6);
      uint32_t number = 0;
      size_t digits = 0;
      for (; digits < s.size() && HexDigit(s[digits]) >= 0; ++digits) {
        // A ninth digit would push the first one out of the 32 bits.
        if (digits == 8) return Fail("a dword has more than 8 hex digits");
        number = number << 4 | static_cast<uint32_t>(HexDigit(s[digits]));
      }
      if (digits == 0) return Fail("a dword has no hex digits");
      value->type = KPLAT_REG_DWORD;
      // Stored lowest byte first whatever the machine's own order: dword:10 becomes 10 00 00 00.
      for (int i = 0; i < 4; ++i) value->data.push_back(static_cast<char>(number >> (8 * i)));
      return Rest(s.substr(digits));
    }
    if (StartsWithNoCase(s, "hex:")) {
      value->type = KPLAT_REG_BINARY;
      return HexList(s.substr(4), &value->data);
    }
    if (StartsWithNoCase(s, "hex(")) {
      s.remove_prefix(4);
      size_t close = s.find("):");
      // close is also the number of type digits, so "hex():" has none, and more than 8 would not
      // fit 32 bits.
      if (close == 0 || close == std::string_view::npos || close > 8) return Fail("a hex(type) has no valid type");
      uint32_t type = 0;
      for (size_t i = 0; i < close; ++i) {
        int d = HexDigit(s[i]);
        if (d < 0) return Fail("a hex(type) has no valid type");
        type = type << 4 | static_cast<uint32_t>(d);
      }
      value->type = type;
      return HexList(s.substr(close + 2), &value->data);
    }
    if (!s.empty() && s.front() == '-') return Fail("a hive file cannot delete values");
    return Fail("a value's data is neither a string, dword: nor hex:");
  }

  // Whatever follows a complete item on its line: blanks, or a comment.
  bool Rest(std::string_view s) {
    s = TrimLeft(s);
    if (!s.empty() && s.front() != ';') return Fail("text follows a value's data");
    return true;
  }

  // Bytes of two hex digits separated by commas; a backslash at the end of a
  // line continues the list on the next.
  bool HexList(std::string_view s, std::string *out) {
    for (;;) {
      s = TrimLeft(s);
      // An empty list is valid and gives a value without data. A comma after the last byte is
      // accepted as well.
      if (s.empty()) return true;
      if (s.front() == '\\' && TrimLeft(s.substr(1)).empty()) {
        std::string_view next;
        // This moves the parser's own cursor and line count, so an error further down names the
        // continued line.
        if (!NextLine(&next)) return Fail("a hex list continues past the end of the file");
        s = TrimRight(next);
        continue;
      }
      int hi = HexDigit(s.front());
      int lo = s.size() > 1 ? HexDigit(s[1]) : -1;
      if (hi < 0) return Fail("a hex list holds something that is not a hex byte");
      // Looking at the third character catches runs such as "123", which would otherwise be read
      // as 12 followed by a stray digit.
      if (lo < 0 || (s.size() > 2 && HexDigit(s[2]) >= 0)) return Fail("a hex list has a byte without exactly two digits");
      // Checked before each byte, so the data cannot grow past the limit even over many continued
      // lines.
      if (out->size() >= KPLAT_REG_MAX_DATA) return Fail("a value holds more than 1 MiB");
      out->push_back(static_cast<char>(hi << 4 | lo));
      s = TrimLeft(s.substr(2));
      // No comma is needed at the end or in front of a continuing backslash; the top of the loop
      // deals with both.
      if (s.empty() || s.front() == '\\') continue;
      if (s.front() != ',') return Fail("the bytes of a hex list are not separated by commas");
      s.remove_prefix(1);
    }
  }

  // A view, not a copy: the caller's text must stay alive while the parser runs.
  std::string_view m_text;
  const char *m_rootName;
  KHiveKey *m_root;
  KHIVE_PARSE_ERROR *m_error;
  // The key that values go to, null until the first key line.
  KHiveKey *m_key = nullptr;
  // Start of the next unread line.
  size_t m_pos = 0;
  // Raised as each line is taken, so the first line counts as 1.
  uint32_t m_line = 0;
};

}  // namespace

// On false the root may already hold the keys and values from before the faulty line, and only
// then is *error written.
bool KHiveParse(std::string_view text, const char *rootName, KHiveKey *root, KHIVE_PARSE_ERROR *error) {
  return Parser(text, rootName, root, error).Run();
}

// --- writing ----------------------------------------------------------------------

static void WriteQuoted(std::string *out, std::string_view text) {
  out->push_back('"');
  // Escapes exactly the two characters QuotedText understands: a\b goes out as "a\\b".
  for (size_t start = 0;;) {
    size_t stop = text.find_first_of("\\\"", start);
    out->append(text.data() + start, (stop == std::string_view::npos ? text.size() : stop) - start);
    if (stop == std::string_view::npos) break;
    out->push_back('\\');
    out->push_back(text[stop]);
    start = stop + 1;
  }
  out->push_back('"');
}

// A string that the quoted form carries unchanged: one NUL, at the end, and
// no line break a line-based file would lose.
static bool QuotableString(const KHiveValue &v) {
  if (v.type != KPLAT_REG_SZ || v.data.empty() || v.data.back() != '\0') return false;
  std::string_view text(v.data.data(), v.data.size() - 1);
  // The explicit length is needed because the set begins with a NUL, at which a plain literal
  // would end.
  return text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

static void WriteHex(std::string *out, const std::string &data) {
  static const char digits[] = "0123456789abcdef";
  // Counts from the last line feed, so that the name and type already written use up room on the
  // first line.
  size_t column = out->size() - out->rfind('\n');
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) {
      out->push_back(',');
      // The break follows the comma and ends in a backslash, the form HexList continues on. The
      // new column of 2 accounts for the indentation.
      if (column > 74) {
        out->append("\\\n  ");
        column = 2;
      }
    }
    unsigned char b = static_cast<unsigned char>(data[i]);
    out->push_back(digits[b >> 4]);
    out->push_back(digits[b & 15]);
    column += 3;
  }
}

static void WriteValue(std::string *out, const KHiveValue &v) {
  if (v.name.empty()) out->push_back('@'); else WriteQuoted(out, v.name);
  out->push_back('=');
  // The readable forms are used only when they lose nothing. A string without its final NUL, or a
  // dword that is not 4 bytes long, goes out as hex, which keeps the type and the exact bytes.
  if (QuotableString(v)) {
    WriteQuoted(out, std::string_view(v.data.data(), v.data.size() - 1));
  } else if (v.type == KPLAT_REG_DWORD && v.data.size() == 4) {
    uint32_t n = 0;
    // Goes from the highest byte down, undoing the lowest-first order of Data.
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(v.data[static_cast<size_t>(i)]);
    char text[16];
    std::snprintf(text, sizeof text, "dword:%08x", n);
    out->append(text);
  } else {
    if (v.type == KPLAT_REG_BINARY) {
      out->append("hex:");
    } else {
      char text[24];
      // The type is written in hex because Data reads it in base 16.
      std::snprintf(text, sizeof text, "hex(%x):", v.type);
      out->append(text);
    }
    WriteHex(out, v.data);
  }
  out->push_back('\n');
}

static void WriteKey(std::string *out, const KHiveKey &key, const std::string &path, bool isRoot) {
  // The root's heading is left out when it has no values. Other keys get theirs even when empty,
  // or an empty key would be lost on the next read.
  if (!isRoot || !key.values.empty()) {
    out->append("\n[").append(path).append("]\n");
    for (const KHiveValue &v : key.values) WriteValue(out, v);
  }
  for (const auto &entry : key.subKeys) WriteKey(out, *entry.second, path + '\\' + entry.second->name, false);
}

// Pass KHiveParse the same root name to read the text back, because each heading starts with it.
std::string KHiveWrite(const KHiveKey &root, const char *rootName) {
  std::string out = "REGEDIT4\n";
  WriteKey(&out, root, rootName, true);
  return out;
}

// Stricter than the lookups: the case of names and the order of values count as well. The size
// checks at the top let both loops walk the two keys in step.
bool KHiveEqual(const KHiveKey &a, const KHiveKey &b) {
  if (a.name != b.name || a.values.size() != b.values.size() || a.subKeys.size() != b.subKeys.size()) return false;
  for (size_t i = 0; i < a.values.size(); ++i) {
    const KHiveValue &x = a.values[i], &y = b.values[i];
    if (x.name != y.name || x.type != y.type || x.data != y.data) return false;
  }
  for (auto i = a.subKeys.begin(), j = b.subKeys.begin(); i != a.subKeys.end(); ++i, ++j)
    if (!KHiveEqual(*i->second, *j->second)) return false;
  return true;
}
