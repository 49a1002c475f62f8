/*
 * Reads whole files and the mount table, and turns errno values into errors with a kind. ReadFile
 * passes its failures through PathError, which keeps the cause wrapped so that its kind can still
 * be matched. ReadMountInfo builds on ReadFile, cuts each line into fields by consuming a
 * string_view from the front, and undoes the octal escapes.
 */
#include "lib/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lib/base/unique_fd.h"
#include "lib/gocompat/text/text.h"

namespace ow {

Error ErrnoError(int err) {
  Error e(lib::gocompat::ErrnoText(err));
  switch (err) {
    case ENOENT:
      return std::move(e).WithKind(kErrNotExist);
    case EEXIST:
    case ENOTEMPTY:
      return std::move(e).WithKind(kErrExist);
    case EACCES:
    case EPERM:
      return std::move(e).WithKind(kErrPermission);
    default:
      return e;
  }
}

Error PathError(std::string_view op, std::string_view path, Error cause) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += cause.Text();
  return Error(std::move(text), std::move(cause));
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return PathError(op, path, ErrnoError(err));
}

Result<std::string> ReadFile(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Fail(PathError("open", path, errno));
  UniqueFd fd(raw);
  std::string data;
  struct stat st;
  // The size is only a hint: files in /proc and /sys report 0 or too little.
  std::size_t cap = 512;
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One byte more than the size leaves room for the read that returns 0: 100 bytes are read into
    // 101, with no doubling.
    cap = static_cast<std::size_t>(st.st_size) + 1;
  }
  data.resize(cap);
  std::size_t len = 0;
  while (true) {
    // A full buffer must grow first, since a read of 0 bytes returns 0 and would pass for the end
    // of the file.
    if (len == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(fd.Get(), data.data() + len, data.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  data.resize(len);
  return data;
}

std::string UnescapeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool octal = true;
      for (std::size_t j = 1; j <= 3; ++j) {
        const char c = s[i + j];
        if (c < '0' || c > '7') octal = false;
        v = v * 8 + (c - '0');
      }
      // \040 gives 4 * 8 = 32, a space; \477 gives 319, more than a byte holds, and stays as
      // written.
      if (octal && v <= 0xff) {
        out += static_cast<char>(v);
        // The loop's own ++i passes the fourth character, and a decoded backslash is not read as
        // the start of a new escape.
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

namespace {

// Splits off the next space-separated field of `line`.
std::string_view NextField(std::string_view& line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  const std::size_t end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  // The separating space stays in `line` for the next call to skip; an empty field means that the
  // line is used up.
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

}  // namespace

std::vector<MountInfo> ReadMountInfo(const std::string& path) {
  std::vector<MountInfo> mounts;
  auto text = ReadFile(path);
  if (!text) return mounts;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // id parent major:minor root point options [optional...] - fstype source super-options
    MountInfo m;
    m.id = std::atoi(std::string(NextField(line)).c_str());
    m.parent = std::atoi(std::string(NextField(line)).c_str());
    m.device = std::string(NextField(line));
    m.root = UnescapeMountField(NextField(line));
    m.point = UnescapeMountField(NextField(line));
    // A blank line, or one with fewer than five fields, is skipped.
    if (m.point.empty()) continue;
    m.options = NextField(line);
    // There may be none or several optional fields; the empty field also ends the loop on a line
    // without "-".
    for (std::string_view f = NextField(line); !f.empty() && f != "-"; f = NextField(line)) {
    }
    m.fstype = UnescapeMountField(NextField(line));
    m.source = UnescapeMountField(NextField(line));
    m.super_options = UnescapeMountField(NextField(line));
    mounts.push_back(std::move(m));
  }
  return mounts;
}

}  // namespace ow
