/*
 * Decides whether a user may use the channel and finds that user's home directory. authorizedUser
 * asks the cache first; on a miss it runs the sudo test, then fetches the home directory from the
 * local user database or, with mountns, from getent output that parseUserEntry takes apart. The
 * result is stored only when both steps succeed, so a refused user is tested again at the next
 * attempt. UserCache takes its own lock in each method, so callers hold none.
 */
#include "internal/pkg/sshserver/users.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "lib/gocompat/gocompat.h"

namespace ow::sshserver {

std::optional<std::string> UserCache::Lookup(const std::string& user) const {
  std::shared_lock lock(cacheLock_);
  auto it = users_.find(user);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

void UserCache::Store(const std::string& user, const std::string& home) {
  std::unique_lock lock(cacheLock_);
  users_[user] = home;
}

UserCache& userCache() {
  static UserCache cache;
  return cache;
}

Result<std::string> parseUserEntry(std::string_view output) {
  const std::string_view line = output.substr(0, output.find('\n'));
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t colon = line.find(':', start);
    // The last field runs to the end of the line: with no colon left, npos as the length takes the
    // rest. Empty fields count too, so six colons always give seven fields.
    fields.push_back(line.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Joining the fields again gives the line back.
  if (fields.size() != 7) return Fail("no valid user entry found: got " + std::string(line));
  return std::string(fields[5]);
}

Result<std::string> LookupHome(const std::string& user) {
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  // Doubles the buffer while the entry does not fit, from 16384 up to 1048576 bytes; ERANGE at
  // that last size leaves the loop and is reported as an error.
  while ((rc = ::getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) {
    return Fail("user: lookup username " + user + ": " + lib::gocompat::ErrnoText(rc));
  }
  // An unknown name is no error to getpwnam_r: it returns 0 and only the null result tells.
  if (found == nullptr) return Fail("user: unknown user " + user);
  // pw_dir points into buf, so the text is copied before buf is destroyed.
  return std::string(entry.pw_dir);
}

Result<std::string> authorizedUser(const std::string& user, bool mountns) {
  return authorizedUser(user, mountns, userCache(), UserLookup{});
}

Result<std::string> authorizedUser(const std::string& user, bool mountns, UserCache& cache,
                                   const UserLookup& lookup) {
  if (auto home = cache.Lookup(user)) return *home;
  std::string home;
  if (!mountns) {
    if (auto r = lookup.run({"sudo", {"-l", "-U", user, "scp"}}); !r) {
      return Fail(
          Error("while checking " + user + " sudo permissions: " + r.error().Text(), r.error()));
    }
    auto h = lookup.home(user);
    if (!h) {
      return Fail(
          Error("while retrieving " + user + " information: " + h.error().Text(), h.error()));
    }
    home = *h;
  } else {
    const pid_t parent = lookup.parent_pid ? lookup.parent_pid() : ::getppid();
    const std::string p = std::to_string(parent);
    if (auto r = lookup.run({"nsenter", {"-t", p, "-m", "sudo", "-l", "-U", user, "scp"}}); !r) {
      return Fail(
          Error("while checking " + user + " sudo permissions: " + r.error().Text(), r.error()));
    }
    auto out = lookup.run({"nsenter", {"-t", p, "-m", "getent", "passwd", user}});
    if (!out) {
      return Fail(
          Error("while retrieving " + user + " information: " + out.error().Text(), out.error()));
    }
    auto h = parseUserEntry(*out);
    if (!h) return Fail(Wrap("while parsing user entry", h.error()));
    home = *h;
  }
  cache.Store(user, home);
  return home;
}

}  // namespace ow::sshserver
