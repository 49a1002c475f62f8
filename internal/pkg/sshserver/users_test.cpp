/*
 * Checks the sudo admission, its cache, the user database lookup and the command runner. The
 * authorizedUser tests replace the outside programs with FakeLookup, which records each command
 * line and returns results that a test can change between calls; they also pass a UserCache of
 * their own, so nothing leaks through the process-wide one. The LookupHome and RunCommand tests
 * use the real user database and real programs, and so depend on the machine they run on.
 */
#include "internal/pkg/sshserver/users.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/pkg/sshserver/process.h"

namespace ow::sshserver {
namespace {

TEST(ParseUserEntry, TakesTheSixthOfExactlySevenFields) {
  auto home = parseUserEntry("root:x:0:0:root:/root:/bin/bash\nother:x:1:1::/home/o:/bin/sh\n");
  ASSERT_TRUE(home) << home.error().Text();
  EXPECT_EQ(*home, "/root");
  // Six colons make seven fields even when the last three are empty, so the entry is valid and the
  // home directory is the empty string.
  EXPECT_EQ(*parseUserEntry("u:x:1:1:::"), "");
  // These have 1, 1, 6, 8 and 1 fields. The error quotes the first line only, so for "\n" nothing
  // follows "got ".
  for (const std::string bad : {"", "\n", "root:x:0:0:root:/root", "a:b:c:d:e:f:g:h", "justtext"}) {
    auto r = parseUserEntry(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "no valid user entry found: got " + bad.substr(0, bad.find('\n')));
  }
}

// A stand-in for the outside programs, recording what ran.
struct FakeLookup {
  // One entry for each command run, the program name first; calls to home are not recorded here.
  std::vector<std::vector<std::string>> ran;
  Result<void> sudo = {};
  Result<std::string> getent = std::string("alice:x:1000:1000:Alice:/home/alice:/bin/sh\n");
  Result<std::string> home = std::string("/home/alice");

  UserLookup Get() {
    UserLookup l;
    // The lambdas hold this, not copies of the results: the FakeLookup must outlive the
    // UserLookup, and a result changed later is seen by the next call.
    l.run = [this](const Command& c) -> Result<std::string> {
      std::vector<std::string> argv{c.name};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      ran.push_back(argv);
      // Under nsenter the arguments are -t, pid, -m, program, so the wrapped program is args[3]; a
      // getent command fails this test and falls through to the getent result.
      const bool is_sudo = c.name == "sudo" || (c.args.size() > 3 && c.args[3] == "sudo");
      if (is_sudo) {
        if (!sudo) return std::unexpected(sudo.error());
        // authorizedUser looks only at whether the sudo command succeeded, so this text does not
        // influence the outcome.
        return std::string("/usr/bin/scp\n");
      }
      return getent;
    };
    l.home = [this](const std::string&) { return home; };
    // A fixed pid makes the expected nsenter command lines predictable.
    l.parent_pid = [] { return pid_t{4242}; };
    return l;
  }
};

TEST(AuthorizedUser, RunsSudoOnceAndCachesTheHome) {
  UserCache cache;
  FakeLookup fake;
  auto home = authorizedUser("alice", false, cache, fake.Get());
  ASSERT_TRUE(home) << home.error().Text();
  EXPECT_EQ(*home, "/home/alice");
  ASSERT_EQ(fake.ran.size(), 1u);
  EXPECT_EQ(fake.ran[0], (std::vector<std::string>{"sudo", "-l", "-U", "alice", "scp"}));
  // Admitted once: no sudo test again, even when the rules have changed since.
  fake.sudo = Fail("exit status 1");
  EXPECT_EQ(*authorizedUser("alice", false, cache, fake.Get()), "/home/alice");
  EXPECT_EQ(fake.ran.size(), 1u);
  EXPECT_EQ(*cache.Lookup("alice"), "/home/alice");
}

TEST(AuthorizedUser, RefusalsAreNotCached) {
  UserCache cache;
  FakeLookup fake;
  fake.sudo = Fail("exit status 1");
  auto r = authorizedUser("bob", false, cache, fake.Get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "while checking bob sudo permissions: exit status 1");
  EXPECT_FALSE(cache.Lookup("bob"));
  (void)authorizedUser("bob", false, cache, fake.Get());
  // Two attempts, two sudo runs: the first refusal left nothing in the cache to answer the second.
  EXPECT_EQ(fake.ran.size(), 2u);

  // Now sudo admits the user but the home lookup fails, which shows that passing the sudo test
  // alone does not fill the cache.
  fake.sudo = {};
  fake.home = Fail("user: unknown user bob");
  r = authorizedUser("bob", false, cache, fake.Get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "while retrieving bob information: user: unknown user bob");
  EXPECT_FALSE(cache.Lookup("bob"));
}

TEST(AuthorizedUser, MountNamespaceRunsBothStepsInTheParentsNamespace) {
  UserCache cache;
  FakeLookup fake;
  auto home = authorizedUser("alice", true, cache, fake.Get());
  ASSERT_TRUE(home) << home.error().Text();
  EXPECT_EQ(*home, "/home/alice");
  // The home directory comes from getent here, so the lookup is a second recorded command, where
  // the local case records only sudo.
  ASSERT_EQ(fake.ran.size(), 2u);
  EXPECT_EQ(fake.ran[0], (std::vector<std::string>{"nsenter", "-t", "4242", "-m", "sudo", "-l",
                                                   "-U", "alice", "scp"}));
  EXPECT_EQ(fake.ran[1],
            (std::vector<std::string>{"nsenter", "-t", "4242", "-m", "getent", "passwd", "alice"}));

  // The first cache already holds alice and would answer before any command ran, so the failure
  // cases need an empty one.
  UserCache fresh;
  // The comment field is left out, which gives six fields instead of seven.
  fake.getent = std::string("alice:x:1000:1000:/home/alice:/bin/sh\n");
  auto r = authorizedUser("alice", true, fresh, fake.Get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "while parsing user entry: no valid user entry found: got "
            "alice:x:1000:1000:/home/alice:/bin/sh");
  // The same cache serves again, since the parse failure before it stored nothing.
  fake.getent = Fail("exit status 2");
  r = authorizedUser("alice", true, fresh, fake.Get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "while retrieving alice information: exit status 2");
  EXPECT_FALSE(fresh.Lookup("alice"));
}

TEST(UserCache, ConcurrentReadersAndWriters) {
  UserCache cache;
  std::atomic<int> found = 0;
  {
    // The jthreads join when this block ends, so the checks after it run with no writer left.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          const std::string user = "u" + std::to_string(i % 50);
          // Even threads write and odd ones read, four of each. With 500 rounds over 50 names,
          // each writer stores every name ten times, always with the same value, so a reader finds
          // either nothing or the full path.
          if (t % 2 == 0) {
            cache.Store(user, "/home/" + user);
          } else if (auto h = cache.Lookup(user)) {
            if (*h == "/home/" + user) ++found;
          }
        }
      });
    }
  }
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(*cache.Lookup("u" + std::to_string(i)), "/home/u" + std::to_string(i));
  EXPECT_GT(found, 0);
}

TEST(LookupHome, ReadsTheUserDatabase) {
  auto root = LookupHome("root");
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_FALSE(root->empty());
  auto none = LookupHome("no-such-user-ow");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "user: unknown user no-such-user-ow");
}

TEST(RunCommand, OutputAndErrorTexts) {
  auto out = runCommand({"printf", {"%s:%s", "a", "b"}});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "a:b");
  // A failure with error output names both, the output trimmed.
  auto failed = runCommand({"ls", {"/no/such/path/ow"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "exit status 2 (command error output: ls: cannot access '/no/such/path/ow': No such "
            "file or directory)");
  // A failure without error output is the failure alone; nothing runs through a shell.
  auto quiet = runCommand({"false", {}});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().Text(), "exit status 1");
  auto literal = runCommand({"printf", {"%s", "$(id); `id` | x"}});
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, "$(id); `id` | x");
  auto missing = runCommand({"no-such-program-ow", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "exec: \"no-such-program-ow\": executable file not found in $PATH");
}

}  // namespace
}  // namespace ow::sshserver
