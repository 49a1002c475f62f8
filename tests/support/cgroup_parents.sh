#!/bin/sh
# The OCI runtime makes the "orbweave" parent of a container's cgroup in every hierarchy and
# never removes it. Tests run side by side, and a test removing an empty parent could do so
# between another test's runtime making the parent and making the cgroup below it. So under
# ctest the parents go once: "record" runs before the first test that may start containers and
# notes the parents that are absent, "remove" runs after the last and removes those (when empty).
set -eu
list=$2
case $1 in
record)
  : >"$list"
  for h in /sys/fs/cgroup /sys/fs/cgroup/*/; do
    p=${h%/}/orbweave
    [ -e "$p" ] || echo "$p" >>"$list"
  done
  ;;
remove)
  [ -f "$list" ] || exit 0
  while read -r p; do
    [ -d "$p" ] || continue
    rmdir "$p" 2>/dev/null || echo "left in place, not empty: $p"
  done <"$list"
  rm -f "$list"
  ;;
*)
  echo "usage: $0 record|remove LIST" >&2
  exit 2
  ;;
esac
