/*
 * Holds the base settings to one exact JSON text, used by all three tests. The first compares it
 * with a saved config file, the other two with the spec serialized in memory, so a changed
 * setting, key order or indentation must be matched in that constant.
 */
#include "pkg/owspec/owspec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/pkg/ocispec/generator.h"
#include "tests/support/testing.h"

namespace ow::owspec {
namespace {

namespace specs = lib::ocirt::specs;

// The bundle's config.json of a container made from the base settings alone.
constexpr std::string_view kBaseConfig = R"({
	"ociVersion": "1.0.2-dev",
	"process": {
		"user": {
			"uid": 0,
			"gid": 0
		},
		"args": [
			"sh"
		],
		"env": [
			"TERM=xterm"
		],
		"cwd": "/",
		"rlimits": [
			{
				"type": "RLIMIT_NOFILE",
				"hard": 1024,
				"soft": 1024
			}
		],
		"noNewPrivileges": true
	},
	"root": {
		"path": "/tmp/bundle"
	},
	"mounts": [
		{
			"destination": "/proc",
			"type": "proc",
			"source": "proc"
		},
		{
			"destination": "/dev",
			"type": "tmpfs",
			"source": "tmpfs",
			"options": [
				"nosuid",
				"strictatime",
				"mode=755",
				"size=65536k"
			]
		},
		{
			"destination": "/dev/pts",
			"type": "devpts",
			"source": "devpts",
			"options": [
				"nosuid",
				"noexec",
				"newinstance",
				"ptmxmode=0666",
				"mode=0620",
				"gid=5"
			]
		},
		{
			"destination": "/dev/shm",
			"type": "tmpfs",
			"source": "shm",
			"options": [
				"nosuid",
				"nodev",
				"mode=1777"
			]
		},
		{
			"destination": "/dev/mqueue",
			"type": "mqueue",
			"source": "mqueue",
			"options": [
				"nosuid",
				"noexec",
				"nodev"
			]
		},
		{
			"destination": "/sys",
			"type": "sysfs",
			"source": "sysfs",
			"options": [
				"nosuid",
				"noexec",
				"nodev",
				"ro"
			]
		},
		{
			"destination": "/sys/fs/cgroup",
			"type": "cgroup",
			"source": "cgroup",
			"options": [
				"nosuid",
				"noexec",
				"nodev",
				"relatime",
				"ro"
			]
		}
	],
	"linux": {
		"resources": {
			"devices": [
				{
					"allow": false,
					"access": "rwm"
				}
			]
		},
		"namespaces": [
			{
				"type": "pid"
			},
			{
				"type": "ipc"
			},
			{
				"type": "mount"
			}
		],
		"maskedPaths": [
			"/proc/acpi",
			"/proc/asound",
			"/proc/kcore",
			"/proc/keys",
			"/proc/latency_stats",
			"/proc/timer_list",
			"/proc/timer_stats",
			"/proc/sched_debug",
			"/sys/firmware",
			"/proc/scsi"
		],
		"readonlyPaths": [
			"/proc/bus",
			"/proc/fs",
			"/proc/irq",
			"/proc/sys",
			"/proc/sysrq-trigger"
		]
	}
})";

// Covers the path through the generator to disk, including the file's mode. The comparison is on
// raw text, so even a trailing newline would fail it.
TEST(DefaultTest, ConfigFileIsByteExact) {
  specs::Spec spec;
  Default(spec);
  ow::testing::TempDir dir;
  auto gen = ocispec::Generator::New(&spec);
  ASSERT_TRUE(gen.SaveToFile(dir / "config.json"));
  EXPECT_EQ(ow::testing::ReadFile(dir / "config.json"), kBaseConfig);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "config.json").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so
  // the file must be readable and writable by its owner and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Starts from a spec with values in fields that Default does not assign itself, such as the
// hostname and the capabilities. One left behind would show up as extra JSON.
TEST(DefaultTest, OverwritesEverythingThatWasThere) {
  specs::Spec spec;
  spec.hostname = "old";
  spec.annotations["a"] = "b";
  // If the old list were kept, the result would hold eight mounts instead of seven.
  spec.mounts.push_back({"/x", "bind", "/y", {"bind"}});
  spec.process.emplace().capabilities.emplace().bounding = {"CAP_SYS_ADMIN"};
  spec.linux.emplace().cgroups_path = "/somewhere";
  Default(spec);
  EXPECT_EQ(specs::ToIndentedJson(spec), kBaseConfig);
}

// Changes one result and checks two others: b, made before the changes, would reveal storage
// shared between results, and c, made after them, would reveal a changed common template.
TEST(DefaultTest, ResultsAreIndependent) {
  specs::Spec a, b;
  Default(a);
  Default(b);
  a.mounts.push_back({"/extra", "tmpfs", "tmpfs", {}});
  // Index 1 is /dev, whose options grow from four to five here; the mount appended above went to
  // index 7.
  a.mounts[1].options.push_back("noexec");
  a.linux->masked_paths.push_back("/more");
  a.process->env.push_back("X=1");
  specs::Spec c;
  Default(c);
  EXPECT_EQ(specs::ToIndentedJson(b), kBaseConfig);
  EXPECT_EQ(specs::ToIndentedJson(c), kBaseConfig);
}

}  // namespace
}  // namespace ow::owspec
