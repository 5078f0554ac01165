#!/usr/bin/env bash
# private_dev.sh LOCK CMD [ARG...]: runs CMD, a test that links pseudo-terminals at the
# collector's fixed device names /dev/ttyM0 and /dev/ttyM1, so that such tests can run side
# by side: in a mount namespace of its own, /dev is a fresh tmpfs with the machine's basic
# device nodes bound in and a devpts instance of its own, so the links and terminals of one
# test are invisible to every other. Where no mount namespace can be made (not root, or a
# container that forbids it), CMD runs on the machine's /dev while it holds the lock file
# LOCK, one such test at a time.
#
# Either way CMD does not run while a real device has one of the names on the machine: only
# nothing, or a link into /dev/pts/ that a test or the simulated instrument made, may be
# there. A test inside the private /dev would not see the device, so the check is made here.
#
# private_dev.sh --probe: exit status 0 when the private /dev can be made here.
set -euo pipefail

setup_failed=119 # the private /dev could not be made

# Inside the new mount namespace: the private /dev, then CMD in place of this shell.
if [ "${1:-}" = --inside ]; then
    shift
    {
        old=$(mktemp -d /tmp/private-dev.XXXXXX) &&
            mount --make-rprivate / &&
            mount --rbind /dev "$old" &&
            mount -t tmpfs -o mode=0755,nosuid tmpfs /dev &&
            for n in null zero full random urandom tty kmsg fuse net loop-control; do
                [ -e "$old/$n" ] || continue
                if [ -d "$old/$n" ]; then mkdir -p "/dev/$n"; else touch "/dev/$n"; fi
                mount --bind "$old/$n" "/dev/$n" || exit "$setup_failed"
            done &&
            mkdir -p /dev/pts /dev/shm &&
            mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts /dev/pts &&
            ln -s pts/ptmx /dev/ptmx &&
            mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm &&
            ln -s /proc/self/fd /dev/fd && ln -s /proc/self/fd/0 /dev/stdin &&
            ln -s /proc/self/fd/1 /dev/stdout && ln -s /proc/self/fd/2 /dev/stderr &&
            umount -l "$old" && rmdir "$old"
    } 2>/dev/null || exit "$setup_failed"
    exec "$@"
fi

if [ "${1:-}" = --probe ]; then
    [ "$(id -u)" -eq 0 ] || exit 1
    exec unshare --mount "$0" --inside true
fi

[ $# -ge 2 ] || { echo "usage: private_dev.sh LOCK CMD [ARG...]" >&2; exit 2; }
lock=$1
shift

for path in /dev/ttyM0 /dev/ttyM1; do
    if [ -L "$path" ]; then
        case $(readlink "$path") in
        /dev/pts/* | pts/*) continue ;;
        esac
    elif [ ! -e "$path" ]; then
        continue
    fi
    echo "private_dev.sh: $path exists and is no test's link: a real serial port; the test does not run" >&2
    exit 1
done

if [ "$(id -u)" -eq 0 ] && unshare --mount "$0" --inside true 2>/dev/null; then
    exec unshare --mount "$0" --inside "$@"
fi
exec flock "$lock" "$@"
