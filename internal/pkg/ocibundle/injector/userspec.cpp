/*
 * Turns passwd and group text into entries and resolves a user spec against them to a uid, a gid
 * and supplementary gids. The text is split into views over the caller's string, and the two
 * parsers copy the fields into entries that own them. Ids stay 64 bits wide through parsing and
 * matching, and pass the range check only when one is taken into the result. An out-of-range id in
 * a file therefore fails just the specs that select it.
 */
#include "internal/pkg/ocibundle/injector/userspec.h"

#include <charconv>
#include <limits>

namespace ow::ocibundle::injector {
namespace {

constexpr int64_t kMinId = 0;
constexpr int64_t kMaxId = std::numeric_limits<int32_t>::max();

// Returns at least one part, so parts[0] exists even for an empty string; "a::b" gives three
// parts, the middle one empty. The parts are views and last only as long as the text behind s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(ws);
  // A line of nothing but whitespace becomes empty, which ForLines skips.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A decimal number as Go's Atoi reads it; nullopt for anything else.
std::optional<int64_t> Atoi(std::string_view s) {
  // from_chars accepts a minus sign but no plus, so one plus is taken off first: "+5" reads as 5,
  // while "++5" is no number.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12ab" stops at "a" and is refused, as is a value beyond 64
  // bits.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Fields that are no number count as 0, as the runtimes' parsers have it; a number beyond 64 bits
// keeps its sign and stays out of range (Go's Atoi gives the nearest bound), so that the range
// check refuses it rather than letting it pass as 0.
int64_t Number(std::string_view s) {
  if (auto v = Atoi(s)) return *v;
  std::string_view digits = s;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  // Atoi has already failed, so text made of digits alone can only have overflowed.
  // "-99999999999999999999" gives the lowest value, while "abc" and "" give 0.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

template <class F>
void ForLines(std::string_view content, F&& f) {
  for (std::string_view line : Split(content, '\n')) {
    line = Trim(line);
    if (line.empty()) continue;
    f(Split(line, ':'));
  }
}

// Lines may have fewer fields than the format; a missing one reads as empty, and as 0 where a
// number is wanted.
std::string_view Field(const std::vector<std::string_view>& f, std::size_t i) {
  return i < f.size() ? f[i] : std::string_view();
}

Error RangeError() {
  return Error("uids and gids must be in range " + std::to_string(kMinId) + "-" +
               std::to_string(kMaxId));
}

// An id from the image's files or the spec, checked before it becomes 32 bits.
Result<uint32_t> Id(int64_t id) {
  if (id < kMinId || id > kMaxId) return Fail(RangeError());
  return static_cast<uint32_t>(id);
}

}  // namespace

std::vector<PasswdEntry> ParsePasswd(std::string_view content) {
  std::vector<PasswdEntry> entries;
  ForLines(content, [&](const std::vector<std::string_view>& f) {
    entries.push_back(PasswdEntry{std::string(Field(f, 0)), std::string(Field(f, 1)),
                                  Number(Field(f, 2)), Number(Field(f, 3)),
                                  std::string(Field(f, 4)), std::string(Field(f, 5)),
                                  std::string(Field(f, 6))});
  });
  return entries;
}

std::vector<GroupEntry> ParseGroup(std::string_view content) {
  std::vector<GroupEntry> entries;
  ForLines(content, [&](const std::vector<std::string_view>& f) {
    GroupEntry g{std::string(Field(f, 0)), std::string(Field(f, 1)), Number(Field(f, 2)), {}};
    // An empty list must not be split, as Split would return one empty part and so a member
    // without a name.
    if (std::string_view list = Field(f, 3); !list.empty()) {
      for (auto m : Split(list, ',')) g.members.emplace_back(m);
    }
    entries.push_back(std::move(g));
  });
  return entries;
}

Result<ExecUser> ResolveUserSpec(std::string_view spec, const std::optional<std::string>& passwd,
                                 const std::optional<std::string>& group) {
  auto parts = Split(spec, ':');
  std::string_view user_arg = parts[0];
  std::optional<std::string_view> group_arg;
  // Parts after the second are ignored.
  if (parts.size() > 1) group_arg = parts[1];

  ExecUser result;
  const auto users = passwd ? ParsePasswd(*passwd) : std::vector<PasswdEntry>{};
  const auto user_num = Atoi(user_arg);
  const PasswdEntry* matched = nullptr;
  for (const auto& u : users) {
    // An empty user means uid 0, and a number is compared with uids only, not with names. The
    // first hit wins, so a later entry with the same name has no effect.
    bool hit = user_arg.empty() ? u.uid == 0 : (user_num ? u.uid == *user_num : u.name == user_arg);
    if (hit) {
      matched = &u;
      break;
    }
  }
  if (matched != nullptr) {
    auto uid = Id(matched->uid);
    if (!uid) return std::unexpected(uid.error());
    auto gid = Id(matched->gid);
    if (!gid) return std::unexpected(gid.error());
    result.uid = *uid;
    result.gid = *gid;
  } else if (user_num) {
    // A uid without an entry stands as given, and the gid stays 0 unless a group part sets it.
    auto uid = Id(*user_num);
    if (!uid) return std::unexpected(uid.error());
    result.uid = *uid;
  } else if (!user_arg.empty()) {
    return Fail("unable to find user " + std::string(user_arg) +
                ": no matching entries in passwd file");
  }

  if (!group_arg && matched == nullptr) return result;
  const auto groups = group ? ParseGroup(*group) : std::vector<GroupEntry>{};
  if (group_arg) {
    const auto group_num = Atoi(*group_arg);
    const GroupEntry* hit = nullptr;
    for (const auto& g : groups) {
      if (group_num ? g.gid == *group_num : g.name == *group_arg) {
        hit = &g;
        break;
      }
    }
    // An unknown numeric group is taken as it stands; an unknown name is an error.
    if (hit != nullptr || group_num) {
      auto gid = Id(hit != nullptr ? hit->gid : *group_num);
      if (!gid) return std::unexpected(gid.error());
      result.gid = *gid;
    } else {
      return Fail("unable to find group " + std::string(*group_arg) +
                  ": no matching entries in group file");
    }
    return result;
  }
  // Reached only with a matched entry and no group part, so matched is not null. Membership goes
  // by name, even if the spec was a uid; the break adds a group once though it may list the name
  // twice.
  for (const auto& g : groups) {
    for (const auto& m : g.members) {
      if (m == matched->name) {
        auto gid = Id(g.gid);
        if (!gid) return std::unexpected(gid.error());
        result.sgids.push_back(*gid);
        break;
      }
    }
  }
  return result;
}

}  // namespace ow::ocibundle::injector
