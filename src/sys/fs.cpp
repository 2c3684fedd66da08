/*
 * POSIX file helpers whose failures are built by ErrnoError as "op path: reason", with missing
 * paths identifiable as kErrNotExist. WriteFileAtomic replaces a file through a temporary file,
 * sync and rename. MkdirAll creates parents first. Glob lists one directory with fnmatch.
 */
#include "sys/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "sys/path.h"

namespace morvik::sys {

const Error kErrNotExist = Error::New("file does not exist");

Error ErrnoError(const std::string& op, const std::string& path, int err) {
  std::string msg = fmt::format("{} {}: {}", op, path, std::strerror(err));
  // Go spells ENOENT "no such file or directory"; strerror agrees, lower-case it.
  if (!msg.empty()) {
    // Example: "open /x: No such file or directory" becomes "open /x: no such file or directory".
    size_t colon = msg.rfind(": ");
    if (colon != std::string::npos && colon + 2 < msg.size()) {
      msg[colon + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[colon + 2])));
    }
  }
  Error e = Error::New(std::move(msg));
  // The text is unchanged, but Is(e, kErrNotExist) now holds for ENOENT and ENOTDIR.
  if (err == ENOENT || err == ENOTDIR) return Error::WithMessage(e.Message(), kErrNotExist);
  return e;
}

namespace {
FileInfo toInfo(const struct stat& st) {
  FileInfo fi;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  // Keeps permission, setuid, setgid and sticky bits, and drops the file type.
  fi.mode = st.st_mode & 07777;
  fi.size = st.st_size;
  fi.mtimeSec = st.st_mtim.tv_sec;
  fi.mtimeNsec = st.st_mtim.tv_nsec;
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  return fi;
}

Status writeAll(int fd, const std::string& data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // Partial writes advance p and loop; EINTR retries the same write.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}
}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
  return toInfo(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ErrnoError("lstat", path, errno);
  return toInfo(st);
}

bool Exists(const std::string& path) { return Stat(path).ok(); }

bool IsDir(const std::string& path) {
  auto st = Stat(path);
  return st.ok() && st->isDir;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string out;
  struct stat st {};
  // The size from fstat is only a reservation hint; reading continues until read returns 0.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return ErrnoError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path, errno);
  Status st = writeAll(fd, data, path);
  if (::close(fd) != 0 && st.ok()) return ErrnoError("close", path, errno);
  return st;
}

Status WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  // An existing file's mode overrides the mode argument, which applies only to a new file.
  if (auto st = Stat(path); st.ok()) mode = st->mode;
  std::string dir = DirPath(path);
  // Example: "/cfg/config.json" gives "/cfg/.config.json.tmp-XXXXXX", whose X's mkostemp replaces.
  // Staying in the same directory keeps the rename within one file system.
  std::string tmpl = JoinPath({dir, "." + BasePath(path) + ".tmp-XXXXXX"});
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("create temp file in", dir, errno);
  std::string tmp(name.data());
  Status st = writeAll(fd, data, tmp);
  if (st.ok() && ::fchmod(fd, mode) != 0) st = ErrnoError("chmod", tmp, errno);
  // Syncing before the rename makes the new bytes durable before the name points at them.
  if (st.ok() && ::fsync(fd) != 0) st = ErrnoError("sync", tmp, errno);
  if (::close(fd) != 0 && st.ok()) st = ErrnoError("close", tmp, errno);
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = ErrnoError("rename", tmp, errno);
  // On any failure the temporary file is removed and the target is left as it was.
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  auto st = Stat(path);
  if (st.ok()) {
    if (st->isDir) return Ok();
    // Because ErrnoError maps ENOTDIR this way, an existing non-directory also reports as
    // kErrNotExist.
    return ErrnoError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirPath(path);
  // Recursion stops at ".", "/" or a path that is its own parent.
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s.ok()) return s;
  }
  // EEXIST counts as success, so a directory created between the Stat and here is accepted.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", path, errno);
  return Ok();
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // std::filesystem::remove_all treats a missing path as success.
  if (ec) return Errorf("remove {}: {}", path, ec.message());
  return Ok();
}

Status Remove(const std::string& path) {
  if (::remove(path.c_str()) != 0) return ErrnoError("remove", path, errno);
  return Ok();
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename", from, errno);
  return Ok();
}

std::vector<std::string> Glob(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  // An unreadable directory gives an empty list, not an error.
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // With flags 0 a leading dot is not special, so "*" also matches hidden names.
    if (::fnmatch(pattern.c_str(), n.c_str(), 0) == 0) names.push_back(n);
  }
  ::closedir(d);
  // Names are sorted before joining, so the result is in byte order of the names.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (auto& n : names) out.push_back(JoinPath({dir, n}));
  return out;
}

}  // namespace morvik::sys
