// mkcat: compiles message tables into the binary catalogue file read by nlscat.cpp, and
// writes what the program knows of its messages without the file: the header of named
// message ids that the code reports with, and the program's own copy of the table.
// A host build tool, not part of the library: `mkcat [-h HEADER] [-t SOURCE] OUTPUT TABLE...`.
// Table lines are "<set> <number> <text>" or "<set> <number> {<Name>} <text>" (one blank
// or tab after the number and after the name; the text runs to the end of the line and is
// stored as written, its backslash escapes being undone by the reader); empty lines and
// lines starting with '#' are skipped. Refused, with the table's name and line: sets of
// 256 and above, numbers above 2^32 - 1, duplicate (set, number) pairs or names, names
// that are not identifiers, texts longer than 4094 bytes or ending in a lone backslash,
// and texts whose arguments cannot be told (an argument that no conversion names, or one
// named with two types: nothing could read it). Entries are written sorted by set and
// number; nothing is written on error. The header declares kMsg<Name> for every named
// message, typed with the C types of its arguments (NlsMsg, cmn/msgid.h), so that a call
// with other arguments does not build; it is rewritten only when its contents change, so
// that an edited text rebuilds no code. The source holds every text as the reader gives
// it (nlsBuiltInTexts, cat/nlscat.h), from which packing reads a message's arguments.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmn/cat/nlscat.h"
#include "cmn/cmnsrc.h"

CMN_SOURCE_ID("lib/cmn/cat/mkcat.cpp");

namespace {

constexpr uint32_t kMagic = 0xEAEBFCFDu;
constexpr uint32_t kMaxSet = 255;
constexpr size_t kMaxText = 4094;

struct Place {
  std::string file;
  int line;
};

using Key = std::pair<uint32_t, uint32_t>;

// A name: a capital letter, then letters and digits.
bool IsName(const std::string& name) {
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  for (const char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

bool ReadNumber(const std::string& s, size_t& pos, uint64_t& value) {
  const size_t start = pos;
  value = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    value = value * 10 + static_cast<uint64_t>(s[pos] - '0');
    if (value > 0xFFFFFFFFull) return false;
    ++pos;
  }
  return pos > start;
}

// A text may not end in an unpaired backslash: the reader would drop it.
bool EndsInLoneBackslash(const std::string& text) {
  size_t run = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '\\'; ++it) ++run;
  return run % 2 == 1;
}

// The text as the catalogue reader gives it (NlsUnescape): unescaping never lengthens it.
std::string Unescape(const std::string& text) {
  std::string out(text.size() + 1, '\0');
  out.resize(NlsUnescape(text.data(), text.size(), out.data(), out.size()));
  return out;
}

// Why the arguments of a text cannot be read, or null when each has one type.
const char* UnreadableArguments(const std::string& text, int* argument) {
  NlsFormatScan scan;
  NlsScanFormat(text.c_str(), &scan);
  *argument = scan.readable + 1;
  if (scan.readable == scan.argCount) return nullptr;
  return scan.type[scan.readable] == NLS_ARG_NONE ? "is named by no conversion"
                                                  : "is named with two types";
}

bool ReadTable(const std::string& file, std::map<Key, std::string>& out,
               std::map<Key, Place>& places, std::map<std::string, Key>& names) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    fprintf(stderr, "mkcat: cannot read %s\n", file.c_str());
    return false;
  }
  bool ok = true;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto fail = [&](const char* why) {
      fprintf(stderr, "%s:%d: %s\n", file.c_str(), number, why);
      ok = false;
    };
    size_t pos = 0;
    uint64_t set = 0;
    uint64_t msg = 0;
    if (!ReadNumber(line, pos, set) || pos >= line.size() ||
        (line[pos] != ' ' && line[pos] != '\t')) {
      fail("expected \"<set> <number> <text>\"");
      continue;
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (!ReadNumber(line, pos, msg) ||
        (pos < line.size() && line[pos] != ' ' && line[pos] != '\t')) {
      fail("expected \"<set> <number> <text>\"");
      continue;
    }
    std::string name;
    if (pos + 1 < line.size() && line[pos + 1] == '{') {
      const size_t close = line.find('}', pos + 2);
      name = close == std::string::npos ? std::string() : line.substr(pos + 2, close - pos - 2);
      if (!IsName(name) ||
          (close + 1 < line.size() && line[close + 1] != ' ' && line[close + 1] != '\t')) {
        fail("expected \"{<Name>}\" with a name of letters and digits, starting with a capital");
        continue;
      }
      pos = close + 1;
    }
    std::string text = pos < line.size() ? line.substr(pos + 1) : std::string();
    if (set > kMaxSet) {
      fail("set number must be below 256");
      continue;
    }
    if (text.size() > kMaxText) {
      fail("text longer than 4094 bytes");
      continue;
    }
    if (text.find('\0') != std::string::npos) {
      fail("text holds a NUL");
      continue;
    }
    if (EndsInLoneBackslash(text)) {
      fail("text ends in a lone backslash");
      continue;
    }
    int argument = 0;
    if (const char* why = UnreadableArguments(Unescape(text), &argument)) {
      fprintf(stderr, "%s:%d: argument %d of the text %s: no call could pass it\n", file.c_str(),
              number, argument, why);
      ok = false;
      continue;
    }
    const auto key = std::make_pair(static_cast<uint32_t>(set), static_cast<uint32_t>(msg));
    if (const auto it = places.find(key); it != places.end()) {
      fprintf(stderr, "%s:%d: duplicate message %u/%u (first at %s:%d)\n", file.c_str(), number,
              key.first, key.second, it->second.file.c_str(), it->second.line);
      ok = false;
      continue;
    }
    if (!name.empty()) {
      if (const auto it = names.find(name); it != names.end()) {
        fprintf(stderr, "%s:%d: the name %s is given to %u/%u already\n", file.c_str(), number,
                name.c_str(), it->second.first, it->second.second);
        ok = false;
        continue;
      }
      names[name] = key;
    }
    places[key] = Place{file, number};
    out[key] = std::move(text);
  }
  return ok;
}

void Put32(std::vector<unsigned char>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Writes `contents` to `path` through a temporary file and a rename; a file that holds
// them already is left alone.
bool WriteFile(const std::string& path, const std::string& contents, bool keepSame) {
  if (keepSame) {
    std::ifstream old(path, std::ios::binary);
    std::string held((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (old && held == contents) return true;
  }
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) {
      fprintf(stderr, "mkcat: cannot write %s\n", temporary.c_str());
      return false;
    }
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    perror("mkcat: rename");
    remove(temporary.c_str());
    return false;
  }
  return true;
}

const char* TypeName(int32_t type) {
  switch (type) {
    case NLS_ARG_INT:
      return "NLS_ARG_INT";
    case NLS_ARG_LONG:
      return "NLS_ARG_LONG";
    case NLS_ARG_DOUBLE:
      return "NLS_ARG_DOUBLE";
    case NLS_ARG_STRING:
      return "NLS_ARG_STRING";
    default:
      return "NLS_ARG_POINTER";
  }
}

std::string Header(const std::map<std::string, Key>& names,
                   const std::map<Key, std::string>& messages) {
  std::map<Key, std::string> ordered;
  for (const auto& [name, key] : names) ordered[key] = name;
  std::string out =
      "// Named catalogue messages, generated by mkcat from the message table\n"
      "// (src/lib/cmn/cat/messages.txt): do not edit. Each id is typed with the C types of\n"
      "// its text's arguments, in order. Report with ERH_REPORT_MSG or pack with NlsPackId.\n"
      "#pragma once\n\n#include \"cmn/msgid.h\"\n\n";
  for (const auto& [key, name] : ordered) {
    NlsFormatScan scan;
    NlsScanFormat(Unescape(messages.at(key)).c_str(), &scan);
    std::string types;
    for (int i = 0; i < scan.argCount; ++i)
      types += std::string(i ? ", " : "") + TypeName(scan.type[i]);
    out += "inline constexpr NlsMsg<" + types + "> kMsg" + name + " = {" +
           std::to_string(key.first) + ", " + std::to_string(key.second) + "};\n";
  }
  return out;
}

// A C string literal of `text`: printable ASCII as it is, any other byte, '"' and '\' as
// a three-digit octal escape (which no following character can extend).
std::string Literal(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += ch;
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    }
  }
  return out + "\"";
}

std::string Source(const std::map<Key, std::string>& messages) {
  std::string out =
      "// The program's own copy of the message table, generated by mkcat from\n"
      "// src/lib/cmn/cat/messages.txt: do not edit. Ordered by set and number.\n"
      "#include \"cmn/cat/nlscat.h\"\n\n"
      "extern \"C\" {\n\n"
      "const NlsBuiltInText nlsBuiltInTexts[] = {\n";
  for (const auto& [key, text] : messages)
    out += "    {" + std::to_string(key.first) + "u, " + std::to_string(key.second) + "u, " +
           Literal(Unescape(text)) + "},\n";
  out += "};\n\nconst size_t nlsBuiltInTextCount = " + std::to_string(messages.size()) +
         ";\n\n}  // extern \"C\"\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string header;
  std::string source;
  int first = 1;
  while (argc - first > 2 && argv[first][0] == '-') {
    const std::string flag = argv[first];
    if (flag == "-h") {
      header = argv[first + 1];
    } else if (flag == "-t") {
      source = argv[first + 1];
    } else {
      break;
    }
    first += 2;
  }
  if (argc - first < 2 || argv[first][0] == '-') {
    fprintf(stderr, "usage: mkcat [-h HEADER] [-t SOURCE] OUTPUT TABLE...\n");
    return 2;
  }
  std::map<Key, std::string> messages;
  std::map<Key, Place> places;
  std::map<std::string, Key> names;
  bool ok = true;
  for (int i = first + 1; i < argc; ++i) ok = ReadTable(argv[i], messages, places, names) && ok;
  if (!ok) return 1;

  std::vector<unsigned char> file;
  Put32(file, kMagic);
  Put32(file, static_cast<uint32_t>(messages.size()));
  Put32(file, 0);
  std::vector<unsigned char> strings;
  for (const auto& [key, text] : messages) {  // std::map: ordered by set, then number
    Put32(file, key.first);
    Put32(file, key.second);
    Put32(file, static_cast<uint32_t>(strings.size()));
    strings.insert(strings.end(), text.begin(), text.end());
    strings.push_back('\0');
  }
  file.insert(file.end(), strings.begin(), strings.end());

  if (!header.empty() && !WriteFile(header, Header(names, messages), true)) return 1;
  if (!source.empty() && !WriteFile(source, Source(messages), true)) return 1;
  const std::string contents(file.begin(), file.end());
  return WriteFile(argv[first], contents, false) ? 0 : 1;
}
