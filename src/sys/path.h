// Path text helpers with Go's path/filepath meaning (Clean, Join, Dir, Base, Abs), and
// the location of the running executable. Pure except Abs/Getwd/ExecutablePath.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace morvik::sys {

std::string CleanPath(std::string_view p);                        // Clean("") == "."
std::string JoinPath(std::initializer_list<std::string_view> parts);  // skips empty parts, cleans
std::string DirPath(std::string_view p);                          // Dir("a") == "."
std::string BasePath(std::string_view p);
std::string ExtPath(std::string_view p);                          // ".json", "" when none
bool IsAbsPath(std::string_view p);
Result<std::string> Getwd();
Result<std::string> AbsPath(std::string_view p);                  // joins to cwd and cleans
Result<std::string> ExecutablePath();                             // absolute, symlinks resolved

}  // namespace morvik::sys
