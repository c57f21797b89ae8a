// Every catalogue message that the code names has a text in the message table
// (src/lib/cmn/cat/messages.txt), and the staged catalogue holds exactly that table.
//
// The scanner reads every .c/.cpp/.h file below src/ with comments and string literals
// blanked out and looks at the calls that name a message:
//   NlsPackMessage(set, number, ...), NlsPackMessageVA, NlsPackMessageNested(VA),
//   NlsGetMessage, NlsGetMessageVA,
//   NlsGetFormat, NlsGetCatalogStringEx, NlsGetCheckedFormat      set and number
//   NlsGetLiteral(n), NlsPackLiteral(n)                             set 11
//   NlsGetLiteralEn(n)                                              set 149
//   ERH_MARK(code, ...), ErhMarkM, ERH_PROMOTE(code), ErhPromoteErrorM   set 12
// An argument that is an integer literal is checked. One that is a constant name (upper
// case, digits and '_', or 'k' and a capital) must resolve to a number defined as
// "NAME = n" (an enumerator or constant) or "#define NAME n", in the same file first,
// else anywhere in the tree (where it must have one value); an unknown constant fails. Any other
// argument (a variable, an expression) is computed at run time and cannot be checked here; the
// messages the library computes are listed in kComputed below.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmn/cat/nlscat.h"

namespace {

namespace fs = std::filesystem;

const std::string kSourceDir = VEXA_SOURCE_DIR;
const std::string kTable = kSourceDir + "/src/lib/cmn/cat/messages.txt";
const std::string kPeerList = kSourceDir + "/tests/cmn/peer_messages.txt";
const std::string kStagedCatalogue = std::string(VEXA_STAGE_ROOT) + "/opt/vexa/lib/nls/C/vexa.cat";

using Key = std::pair<long, long>;

struct Ref {
  long set;
  long number;
  std::string where;
};

struct CallPattern {
  const char* name;
  int setArg;  // argument holding the set, or -1 for a fixed set
  long fixedSet;
  int numberArg;
  bool errorCode;  // a marked error code: 1000 and above
};

const CallPattern kPatterns[] = {
    {"NlsPackMessage", 0, 0, 1, false},
    {"NlsPackMessageVA", 0, 0, 1, false},
    {"NlsPackMessageNested", 0, 0, 1, false},
    {"NlsPackMessageNestedVA", 0, 0, 1, false},
    {"NlsGetMessage", 0, 0, 1, false},
    {"NlsGetMessageVA", 0, 0, 1, false},
    {"NlsGetFormat", 0, 0, 1, false},
    {"NlsGetCatalogStringEx", 0, 0, 1, false},
    {"NlsGetCheckedFormat", 0, 0, 1, false},
    {"NlsGetLiteral", -1, 11, 0, false},
    {"NlsPackLiteral", -1, 11, 0, false},
    {"NlsGetLiteralEn", -1, 149, 0, false},
    {"ERH_MARK", -1, 12, 0, true},
    {"ErhMarkM", -1, 12, 0, true},
    {"ERH_PROMOTE", -1, 12, 0, true},
    {"ErhPromoteErrorM", -1, 12, 0, true},
};

// Messages the library names through computed numbers.
std::vector<Key> Computed() {
  std::vector<Key> keys = {{12, 1}, {12, 2}, {12, 3}, {12, 5}, {12, 6}, {12, 7}, {12, 8}};
  for (long level = 0; level <= 4; ++level) {
    keys.push_back({11, 2000 + level});  // report level names of the header
    keys.push_back({149, 2000 + level});
  }
  for (long code = 3001; code <= 3038; ++code) keys.push_back({12, code});  // IPC errors
  return keys;
}

// The message table: "<set> <number> [{<Name>}] <text>" lines (mkcat's rules); `names`,
// when given, gets the generated id of every named message ("kMsg" and the name).
std::map<Key, std::string> ReadTable(const std::string& path,
                                     std::map<std::string, Key>* names = nullptr) {
  std::map<Key, std::string> table;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.back() == '\r') line.pop_back();
    size_t pos = 0;
    auto number = [&]() {
      long value = 0;
      while (pos < line.size() && isdigit(static_cast<unsigned char>(line[pos])))
        value = value * 10 + (line[pos++] - '0');
      return value;
    };
    const long set = number();
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const long message = number();
    if (pos + 1 < line.size() && line[pos + 1] == '{') {
      const size_t close = line.find('}', pos);
      if (names && close != std::string::npos)
        (*names)["kMsg" + line.substr(pos + 2, close - pos - 2)] = {set, message};
      pos = close == std::string::npos ? line.size() : close + 1;
    }
    table[{set, message}] = pos < line.size() ? line.substr(pos + 1) : "";
  }
  return table;
}

// Comments and the contents of string and character literals become blanks; newlines
// stay, so offsets give line numbers.
std::string Strip(const std::string& src) {
  std::string out = src;
  size_t i = 0;
  while (i < out.size()) {
    if (out.compare(i, 2, "//") == 0) {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
    } else if (out.compare(i, 2, "/*") == 0) {
      const size_t end = out.find("*/", i + 2);
      const size_t stop = end == std::string::npos ? out.size() : end + 2;
      for (; i < stop; ++i)
        if (out[i] != '\n') out[i] = ' ';
    } else if (out[i] == '"' || out[i] == '\'') {
      const char quote = out[i++];
      while (i < out.size() && out[i] != quote && out[i] != '\n') {
        if (out[i] == '\\' && i + 1 < out.size()) out[i++] = ' ';
        out[i++] = ' ';
      }
      ++i;
    } else {
      ++i;
    }
  }
  return out;
}

bool IsIdent(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

bool IsNumber(const std::string& s, long* value) {
  if (s.empty()) return false;
  char* end = nullptr;
  const long v = strtol(s.c_str(), &end, 0);
  if (*end == 'u' || *end == 'U' || *end == 'l' || *end == 'L') ++end;
  if (*end != '\0' || !isdigit(static_cast<unsigned char>(s[0]))) return false;
  *value = v;
  return true;
}

// Constant names: upper case, digits and '_' (ERH_NO_MEMORY), or 'k' and a capital
// (kMsgHeader).
bool IsConstantName(const std::string& s) {
  if (s.size() >= 2 && s[0] == 'k' && isupper(static_cast<unsigned char>(s[1]))) {
    for (const char c : s)
      if (!IsIdent(c)) return false;
    return true;
  }
  if (s.empty() || !isupper(static_cast<unsigned char>(s[0]))) return false;
  for (const char c : s)
    if (!(isupper(static_cast<unsigned char>(c)) || isdigit(static_cast<unsigned char>(c)) ||
          c == '_'))
      return false;
  return true;
}

// Constant definitions: name -> the number or constant name it is defined as. A name
// defined two different ways is ambiguous.
struct Constants {
  std::map<std::string, std::string> defs;
  std::set<std::string> ambiguous;
};

// "NAME = value" (enumerators and constants, anywhere on a line) and "#define NAME value"
// where the value is a number or another constant name.
void CollectConstants(const std::string& text, Constants& out) {
  auto add = [&](const std::string& name, const std::string& value) {
    long v = 0;
    if (!IsConstantName(name) || (!IsNumber(value, &v) && !IsConstantName(value))) return;
    const auto it = out.defs.find(name);
    if (it != out.defs.end() && it->second != value) out.ambiguous.insert(name);
    out.defs[name] = value;
  };
  size_t i = 0;
  while (i < text.size()) {
    if (!IsIdent(text[i]) || (i > 0 && IsIdent(text[i - 1]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && IsIdent(text[j])) ++j;
    const std::string word = text.substr(i, j - i);
    size_t k = j;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    const bool define = word == "define" && i > 0 && text[i - 1] == '#';
    if (define || (k + 1 < text.size() && text[k] == '=' && text[k + 1] != '=')) {
      const size_t nameStart = define ? k : i;
      size_t nameEnd = define ? k : j;
      if (define)
        while (nameEnd < text.size() && IsIdent(text[nameEnd])) ++nameEnd;
      size_t v = define ? nameEnd : k + 1;
      while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
      size_t ve = v;
      while (ve < text.size() && IsIdent(text[ve])) ++ve;
      size_t after = ve;
      while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
      if (after >= text.size() || strchr(",};\n", text[after]))
        add(text.substr(nameStart, nameEnd - nameStart), text.substr(v, ve - v));
    }
    i = j;
  }
}

// The value of a constant: the file's own definitions first, then the tree's; aliases
// are followed a few steps.
bool Resolve(const std::string& name, const Constants& local, const Constants& tree, long* value) {
  std::string current = name;
  for (int step = 0; step < 8; ++step) {
    const std::string* def = nullptr;
    if (const auto it = local.defs.find(current);
        it != local.defs.end() && !local.ambiguous.count(current))
      def = &it->second;
    else if (const auto it2 = tree.defs.find(current);
             it2 != tree.defs.end() && !tree.ambiguous.count(current))
      def = &it2->second;
    if (!def) return false;
    if (IsNumber(*def, value)) return true;
    current = *def;
  }
  return false;
}

struct ScanResult {
  std::vector<Ref> refs;
  std::vector<std::string> problems;  // unknown constants, codes below 1000
};

// Splits the arguments of the call whose '(' is at `open`; false when it is not closed.
bool Arguments(const std::string& text, size_t open, std::vector<std::string>& args) {
  int depth = 0;
  std::string current;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(' || c == '[' || c == '{') {
      if (depth++ > 0) current += c;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) {
        args.push_back(Trim(current));
        return true;
      }
      current += c;
    } else if (c == ',' && depth == 1) {
      args.push_back(Trim(current));
      current.clear();
    } else {
      current += c;
    }
  }
  return false;
}

// The generated ids (kMsg<Name>) of the table, which the code names messages with.
const std::map<std::string, Key>& NamedIds() {
  static const std::map<std::string, Key> ids = [] {
    std::map<std::string, Key> names;
    ReadTable(kTable, &names);
    return names;
  }();
  return ids;
}

void ScanText(const std::string& name, const std::string& source, const Constants& tree,
              ScanResult& result) {
  const std::string text = Strip(source);
  // Every generated id the code names is a reference to its message.
  for (size_t at = text.find("kMsg"); at != std::string::npos; at = text.find("kMsg", at + 1)) {
    if (at > 0 && IsIdent(text[at - 1])) continue;
    size_t end = at;
    while (end < text.size() && IsIdent(text[end])) ++end;
    const auto it = NamedIds().find(text.substr(at, end - at));
    if (it == NamedIds().end()) continue;
    result.refs.push_back(
        {it->second.first, it->second.second,
         name + ":" + std::to_string(std::count(text.begin(), text.begin() + at, '\n') + 1) + ": " +
             it->first});
  }
  Constants local;
  CollectConstants(text, local);
  for (const CallPattern& p : kPatterns) {
    const size_t length = strlen(p.name);
    for (size_t at = text.find(p.name); at != std::string::npos; at = text.find(p.name, at + 1)) {
      if ((at > 0 && IsIdent(text[at - 1])) || IsIdent(text[at + length])) continue;
      size_t open = at + length;
      while (open < text.size() && isspace(static_cast<unsigned char>(text[open]))) ++open;
      std::vector<std::string> args;
      if (open >= text.size() || text[open] != '(' || !Arguments(text, open, args)) continue;
      const std::string where =
          name + ":" + std::to_string(std::count(text.begin(), text.begin() + at, '\n') + 1);
      auto resolve = [&](int index, long* value) -> bool {
        if (index >= static_cast<int>(args.size())) return false;
        const std::string& arg = args[index];
        if (IsNumber(arg, value)) return true;
        if (!IsConstantName(arg)) return false;  // computed at run time
        if (Resolve(arg, local, tree, value)) return true;
        result.problems.push_back(where + ": " + p.name + " names the unknown constant " + arg);
        return false;
      };
      long set = p.fixedSet;
      long number = 0;
      if ((p.setArg >= 0 && !resolve(p.setArg, &set)) || !resolve(p.numberArg, &number)) continue;
      if (p.errorCode && number < 1000) {
        result.problems.push_back(where + ": error code " + std::to_string(number) +
                                  " is below 1000");
        continue;
      }
      result.refs.push_back({set, number, where + ": " + p.name});
    }
  }
}

ScanResult ScanTree(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    files.emplace_back(fs::relative(entry.path(), kSourceDir).string(), data.str());
  }
  Constants tree;
  for (const auto& [name, text] : files) CollectConstants(Strip(text), tree);
  ScanResult result;
  for (const auto& [name, text] : files) ScanText(name, text, tree, result);
  return result;
}

std::vector<std::string> Missing(const ScanResult& scan, const std::map<Key, std::string>& table) {
  std::vector<std::string> missing;
  for (const Ref& r : scan.refs)
    if (!table.count({r.set, r.number}))
      missing.push_back(r.where + " uses " + std::to_string(r.set) + "/" +
                        std::to_string(r.number));
  return missing;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

TEST(CatalogueRefs, EveryReferencedMessageHasAText) {
  const auto table = ReadTable(kTable);
  ASSERT_FALSE(table.empty()) << kTable;
  const ScanResult scan = ScanTree(kSourceDir + "/src");
  EXPECT_TRUE(scan.problems.empty()) << Join(scan.problems);
  std::cout << "references checked: " << scan.refs.size() << "\n";
  const auto missing = Missing(scan, table);
  EXPECT_TRUE(missing.empty()) << "messages without a text in " << kTable << ":\n" << Join(missing);
  for (const Key& k : Computed())
    EXPECT_TRUE(table.count(k)) << "computed message " << k.first << "/" << k.second;
}

TEST(CatalogueRefs, ScannerCatchesLiteralsConstantsAndUnknownNames) {
  const std::string source =
      "enum { MY_CODE = 4711, MY_SET = 81 };\n"
      "constexpr int kMsgLocal = 15;\n"
      "#define MY_ALIAS MY_CODE\n"
      "void f() {\n"
      "  NlsPackMessage(81, 13, host);\n"
      "  NlsPackMessage(MY_SET,\n      14, host);\n"
      "  ERH_MARK(MY_CODE, errno, fn, 3);\n"
      "  ERH_MARK(ERH_NO_SUCH_THING, 0, fn, 1);\n"
      "  ErhMarkM(999, 0, fn, 1, rcsId, __LINE__);\n"
      "  // NlsPackMessage(1, 2, in a comment);\n"
      "  Trace(\"NlsGetMessage(3, 4)\");\n"
      "  NlsGetLiteral(level + 2000);\n"
      "  MyNlsGetFormat(5, 6);\n"
      "  NlsGetLiteralEn(0x7D0);\n"
      "  NlsGetMessage(MY_SET, kMsgLocal, x);\n"
      "  NlsGetMessage(MY_SET, kMsgNowhere, x);\n"
      "  ERH_PROMOTE(MY_ALIAS);\n"
      "}\n";
  Constants tree;
  CollectConstants(Strip(source), tree);
  ScanResult scan;
  ScanText("x.cpp", source, tree, scan);
  std::set<Key> found;
  for (const Ref& r : scan.refs) found.insert({r.set, r.number});
  EXPECT_EQ(found, (std::set<Key>{{81, 13}, {81, 14}, {12, 4711}, {149, 2000}, {81, 15}}));
  ASSERT_EQ(scan.problems.size(), 3u) << Join(scan.problems);
  for (const char* problem : {"ERH_NO_SUCH_THING", "below 1000", "kMsgNowhere"}) {
    EXPECT_TRUE(std::any_of(scan.problems.begin(), scan.problems.end(),
                            [&](const std::string& p) { return p.find(problem) != p.npos; }))
        << problem << "\n"
        << Join(scan.problems);
  }
  const auto missing = Missing(scan, {{{81, 13}, "x"}, {{149, 2000}, "Warning"}});
  EXPECT_EQ(missing.size(), 4u) << Join(missing);  // 81/14, 81/15 and 12/4711 twice
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      out += s[i] == 'n' ? '\n' : s[i] == 't' ? '\t' : s[i];
    } else {
      out += s[i];
    }
  }
  return out;
}

// The messages a peer knows, "<set>/<number>" lines; `sets` gets every set they cover.
std::set<Key> ReadPeerList(const std::string& path, std::set<long>* sets) {
  std::set<Key> ids;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    long set = 0, number = 0;
    char slash = 0;
    std::istringstream fields(line);
    if (fields >> set >> slash >> number && slash == '/') {
      ids.insert({set, number});
      sets->insert(set);
    }
  }
  return ids;
}

// Reports reach the session manager, which formats them from its own catalogue: in the sets
// it knows, the code names only its messages, and the table holds no others.
TEST(CatalogueRefs, MessagesInThePeersSetsAreThePeersOwn) {
  std::set<long> sets;
  const std::set<Key> known = ReadPeerList(kPeerList, &sets);
  ASSERT_GT(known.size(), 100u) << kPeerList;
  const ScanResult scan = ScanTree(kSourceDir + "/src");
  std::vector<std::string> foreign;
  for (const Ref& r : scan.refs)
    if (sets.count(r.set) && !known.count({r.set, r.number}))
      foreign.push_back(r.where + " uses " + std::to_string(r.set) + "/" +
                        std::to_string(r.number));
  for (const auto& [key, text] : ReadTable(kTable))
    if (sets.count(key.first) && !known.count(key))
      foreign.push_back(kTable + " defines " + std::to_string(key.first) + "/" +
                        std::to_string(key.second));
  EXPECT_TRUE(foreign.empty()) << "messages the session manager does not know:\n" << Join(foreign);
}

// The code names its messages by the ids generated from the table, never by numbers it keeps
// itself: every kMsg... name in src/ is a generated one.
TEST(CatalogueRefs, CodeNamesMessagesByTheirGeneratedIds) {
  std::vector<std::string> handKept;
  for (const auto& entry : fs::recursive_directory_iterator(kSourceDir + "/src")) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
    const std::string name = fs::relative(entry.path(), kSourceDir).string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    const std::string text = Strip(data.str());
    for (size_t at = text.find("kMsg"); at != std::string::npos; at = text.find("kMsg", at + 1)) {
      if (at > 0 && IsIdent(text[at - 1])) continue;
      size_t end = at;
      while (end < text.size() && IsIdent(text[end])) ++end;
      const std::string id = text.substr(at, end - at);
      if (!NamedIds().count(id))
        handKept.push_back(name + ":" +
                           std::to_string(std::count(text.begin(), text.begin() + at, '\n') + 1) +
                           ": " + id);
    }
  }
  EXPECT_TRUE(handKept.empty()) << "message ids that the table does not name:\n" << Join(handKept);
}

TEST(CatalogueRefs, StagedCatalogueHoldsTheTable) {
  const auto table = ReadTable(kTable);
  const int d = KZ2_catopen(kStagedCatalogue.c_str());
  ASSERT_GE(d, 0) << kStagedCatalogue;
  for (const auto& [key, text] : table)
    EXPECT_EQ(KZ2_catgets(d, static_cast<int>(key.first), static_cast<int>(key.second), "<none>"),
              Unescape(text))
        << key.first << "/" << key.second;
  EXPECT_EQ(KZ2_catclose(d), 0);
}

TEST(CatalogueRefs, LibraryMessagesTakeTheArgumentsTheirCallersPass) {
  const auto table = ReadTable(kTable);
  const struct {
    long number;
    int argCount;
    NlsArgType types[6];
  } expected[] = {
      {1,
       6,
       {NLS_ARG_STRING, NLS_ARG_STRING, NLS_ARG_STRING, NLS_ARG_STRING, NLS_ARG_STRING,
        NLS_ARG_STRING}},
      {2, 1, {NLS_ARG_STRING}},
      {3, 1, {NLS_ARG_STRING}},
      {5, 2, {NLS_ARG_STRING, NLS_ARG_INT}},
      {6, 2, {NLS_ARG_STRING, NLS_ARG_STRING}},
      {7, 0, {}},
      {8, 0, {}},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.number);
    NlsFormatScan scan;
    NlsScanFormat(Unescape(table.at({12, e.number})).c_str(), &scan);
    ASSERT_EQ(scan.argCount, e.argCount);
    EXPECT_EQ(scan.readable, e.argCount);
    for (int i = 0; i < e.argCount; ++i) EXPECT_EQ(scan.type[i], e.types[i]) << i;
  }
}

}  // namespace
