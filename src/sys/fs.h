// File helpers shared by every concern: whole-file read, plain and atomic writes (temp
// file in the same directory, fsync, rename, original mode kept), status queries that
// tell "does not exist" apart, directory creation with 0755, glob. No locking.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "sys/error.h"

namespace morvik::sys {

// Named error for a status query on a missing path; Is(err, kErrNotExist).
extern const Error kErrNotExist;

struct FileInfo {
  bool isDir = false;
  bool isRegular = false;
  mode_t mode = 0;  // permission bits
  off_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

Result<FileInfo> Stat(const std::string& path);  // follows symlinks
Result<FileInfo> Lstat(const std::string& path);
bool Exists(const std::string& path);
bool IsDir(const std::string& path);

Result<std::string> ReadFile(const std::string& path);
// Creates or truncates; mode applies when the file is created.
Status WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644);
// Replaces path whole through a temporary file in the same directory and a rename; keeps
// the existing file's mode (or uses mode for a new file). A crash leaves old or new, never half.
Status WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode = 0644);
Status MkdirAll(const std::string& path, mode_t mode = 0755);
Status RemoveAll(const std::string& path);
Status Remove(const std::string& path);
Status Rename(const std::string& from, const std::string& to);

// Matches in dir of a shell pattern (only '*' and '?' and [...] as fnmatch), sorted by name.
std::vector<std::string> Glob(const std::string& dir, const std::string& pattern);

// "open x: no such file or directory" style text for errno.
Error ErrnoError(const std::string& op, const std::string& path, int err);

}  // namespace morvik::sys
