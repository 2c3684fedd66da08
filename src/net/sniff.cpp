// Content-type guessing from a body's first bytes, for replies whose handler named no type.
// Follows the browsers' sniffing rules for the common cases. Pure; safe from any thread.
#include <cctype>
#include <cstring>

#include "net/http.h"

namespace morvik::net {
namespace {

// Only the first 512 bytes are examined. A longer body is cut to this length before any check, so
// a marker beyond it is never seen.
constexpr size_t kSniffLen = 512;

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// An HTML tag signature: case-insensitive, followed by a space or '>'.
bool matchesTag(std::string_view data, std::string_view tag) {
  // The tag needs one byte after it for the terminator, so data that is exactly "<HTML" with
  // nothing after it does not match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    // Tags are stored in upper case and only the data byte is upcased, so "<html>" matches
    // "<HTML".
    if (std::toupper(static_cast<unsigned char>(data[i])) != tag[i]) return false;
  }
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

struct Magic {
  std::string_view prefix;
  const char* type;
};

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  static constexpr Magic kExact[] = {
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
      {"OggS\x00", "application/ogg"},
  };

  // HTML and XML signatures are tested after skipping leading white space and before the binary
  // signatures, so "  <p>hi" is HTML. The exact signatures below use the untrimmed data.
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWhitespace(static_cast<unsigned char>(data[firstNonWS]))) {
    ++firstNonWS;
  }
  std::string_view trimmed = data.substr(firstNonWS);
  static constexpr std::string_view kHTMLTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : kHTMLTags) {
    if (matchesTag(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";

  // Entries are tried in table order, and the first matching prefix wins.
  for (const auto& m : kExact) {
    if (data.starts_with(m.prefix)) return m.type;
  }
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP") {
    return "image/webp";
  }

  // This scan is reached only when no signature matched. Empty data has no bytes to reject and
  // comes out as plain text.
  for (unsigned char c : data) {
    // Bytes that never appear in text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace morvik::net
