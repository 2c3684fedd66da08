#include "pairs/whitelist_writer.h"

#include <climits>
#include <cstdlib>

#include "sys/fs.h"
#include "utils/json.h"

namespace morvik::pairs {

namespace {

constexpr std::string_view kWhitelistKey = "\"pair_whitelist\"";

std::vector<std::string_view> splitLines(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(content.substr(start));
      return lines;
    }
    lines.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool onlyBlanks(std::string_view s) {
  for (char c : s) {
    if (!isBlank(c)) return false;
  }
  return true;
}

// Where the whitelist's array sits in the file, found by reading its tokens.
struct ArraySpan {
  size_t keyLine = 0;
  size_t openCol = 0;   // column of '[' on the key line
  size_t closeLine = 0;
  size_t closeCol = 0;  // column of ']' on closeLine
};

// Reads from just after '[' to the matching ']': only strings, commas, blanks and
// comments may come in between (what a whitelist holds). Anything else means the
// layout is not understood, and the caller refuses rather than guess.
bool findArrayEnd(const std::vector<std::string_view>& lines, ArraySpan& span) {
  size_t line = span.keyLine;
  size_t col = span.openCol + 1;
  bool inBlockComment = false;
  while (line < lines.size()) {
    std::string_view text = lines[line];
    while (col < text.size()) {
      char c = text[col];
      if (inBlockComment) {
        if (c == '*' && col + 1 < text.size() && text[col + 1] == '/') {
          inBlockComment = false;
          col += 2;
        } else {
          ++col;
        }
        continue;
      }
      if (isBlank(c) || c == ',') {
        ++col;
      } else if (c == '"') {
        ++col;
        bool closed = false;
        while (col < text.size()) {
          if (text[col] == '\\') {
            col += 2;
          } else if (text[col] == '"') {
            ++col;
            closed = true;
            break;
          } else {
            ++col;
          }
        }
        if (!closed) return false;  // JSON strings never span lines
      } else if (c == '/' && col + 1 < text.size() && text[col + 1] == '/') {
        col = text.size();
      } else if (c == '/' && col + 1 < text.size() && text[col + 1] == '*') {
        inBlockComment = true;
        col += 2;
      } else if (c == ']') {
        span.closeLine = line;
        span.closeCol = col;
        return true;
      } else {
        return false;
      }
    }
    ++line;
    col = 0;
  }
  return false;
}

// Column of the '[' that opens the whitelist on the key line, or npos.
size_t findOpenBracket(std::string_view keyLine) {
  size_t i = keyLine.find(kWhitelistKey);
  if (i == std::string_view::npos) return std::string_view::npos;
  i += kWhitelistKey.size();
  while (i < keyLine.size() && isBlank(keyLine[i])) ++i;
  if (i >= keyLine.size() || keyLine[i] != ':') return std::string_view::npos;
  ++i;
  while (i < keyLine.size() && isBlank(keyLine[i])) ++i;
  if (i >= keyLine.size() || keyLine[i] != '[') return std::string_view::npos;
  return i;
}

// True when nothing but blanks or a line comment follows '[' on the key line.
bool keyLineEndsAfterBracket(std::string_view keyLine, size_t openCol) {
  std::string_view rest = keyLine.substr(openCol + 1);
  size_t i = 0;
  while (i < rest.size() && isBlank(rest[i])) ++i;
  return i == rest.size() || rest.substr(i, 2) == "//";
}

std::string_view leadingIndent(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return line.substr(0, i);
}

}  // namespace

sys::Result<std::string> RewritePairWhitelist(std::string_view content,
                                              const std::vector<std::string>& pairs,
                                              std::string_view path) {
  std::vector<std::string_view> lines = splitLines(content);
  ArraySpan span;
  bool found = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(kWhitelistKey) != std::string_view::npos) {
      span.keyLine = i;
      found = true;
      break;
    }
  }
  if (!found) return sys::Errorf("pair_whitelist not found in {}", path);

  std::string_view keyLine = lines[span.keyLine];
  span.openCol = findOpenBracket(keyLine);
  if (span.openCol == std::string_view::npos || !findArrayEnd(lines, span)) {
    return sys::Errorf("pair_whitelist closing bracket not found in {}", path);
  }

  std::string_view indent = leadingIndent(keyLine);
  // New lines follow the key line's ending, so a CRLF file stays CRLF throughout.
  std::string_view eol = (!keyLine.empty() && keyLine.back() == '\r') ? "\r" : "";
  std::string_view closeLine = lines[span.closeLine];
  // The usual layout keeps the key line and the closing line as they are; an array that
  // shares a line with other text is split so that it opens and closes on lines of its own.
  bool usualLayout = span.closeLine > span.keyLine && keyLineEndsAfterBracket(keyLine, span.openCol) &&
                     onlyBlanks(closeLine.substr(0, span.closeCol));

  std::string out;
  out.reserve(content.size() + pairs.size() * 32 + 64);
  auto appendLine = [&out](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out += a;
    out += b;
    out += c;
    out += '\n';
  };
  for (size_t i = 0; i < span.keyLine; ++i) appendLine(lines[i]);
  if (usualLayout) {
    appendLine(keyLine);
  } else {
    appendLine(keyLine.substr(0, span.openCol + 1), eol);
  }
  if (pairs.empty()) {
    appendLine(indent, "    ", eol);
  } else {
    for (size_t i = 0; i < pairs.size(); ++i) {
      std::string item(indent);
      item += "    ";
      utils::AppendJSONString(item, pairs[i]);
      if (i + 1 < pairs.size()) item += ',';
      appendLine(item, eol);
    }
  }
  if (usualLayout) {
    out += closeLine;
  } else {
    out += indent;
    out += closeLine.substr(span.closeCol);
  }
  for (size_t i = span.closeLine + 1; i < lines.size(); ++i) {
    out += '\n';
    out += lines[i];
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

sys::Status WritePairsToJSON(const std::string& path, const std::vector<std::string>& pairs) {
  auto content = sys::ReadFile(path);
  if (!content.ok()) return content.error();
  auto updated = RewritePairWhitelist(*content, pairs, path);
  if (!updated.ok()) return updated.error();
  // Replace the file a symlink points at, not the link itself.
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  return sys::WriteFileAtomic(target, *updated, 0644);
}

}  // namespace morvik::pairs
