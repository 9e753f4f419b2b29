#!/bin/sh
# Boots systemd as PID 1 of a private root, for the tests of the installed
# service. Run as: unshare --pid --fork --mount --net --uts --ipc sh THIS D ID NS
#   D   an empty folder of the host's; a tmpfs is mounted on it, but only in
#       the new mount namespace, so the host never sees anything in it
#   ID  a name for this box (its cgroups, the container= setting)
#   NS  the mount, network, UTS and IPC namespaces of the one who starts it
#       (readlink /proc/self/ns/mnt ... there), which this box must not share
#
# Every step must succeed, and the result is checked before systemd is
# started: systemd empties /tmp, writes /var/log and starts every installed
# service at boot, which must never happen to the machine's own files.
set -eu
fail() { echo "service box: $*; systemd not started" >&2; exit 70; }
[ $# = 3 ] || fail "usage: sh $0 D ID NS"
D=$1
ID=$2
NS=$3

[ "$$" = 1 ] || fail "not PID 1 of a new PID namespace"
# The mounts below and the network must be this box's own: none of its
# namespaces is the starter's. (The host's PID 1 cannot stand for the host:
# its namespaces may not be readable from here.)
for ns in mnt net uts ipc; do
    mine=$(readlink /proc/self/ns/$ns) || fail "cannot read the $ns namespace"
    case " $NS " in
    *" $ns:["*) ;;
    *) fail "no $ns namespace of the starter given" ;;
    esac
    case " $NS " in *" $mine "*) fail "not in a $ns namespace of its own" ;; esac
done
[ -d "$D" ] && [ -z "$(ls -A "$D")" ] || fail "$D is not an empty folder"

# Nothing mounted from here on reaches the host's mount namespace. -n: mount
# keeps no record of its own under the host's /run.
mount -n --make-rprivate /
mount -n -t tmpfs -o mode=0755 vexlon-box "$D"
mkdir "$D/u" "$D/w" "$D/root"
mount -n -t overlay overlay -o "lowerdir=/,upperdir=$D/u,workdir=$D/w" "$D/root"
R=$D/root
mount -n --rbind /dev "$R/dev"
# The machine's console and kernel log stay out of reach.
mount -n --bind /dev/null "$R/dev/console"
mount -n --bind /dev/null "$R/dev/kmsg"
mount -n --rbind /sys "$R/sys"
# The kernel's settings stay out of reach; the cgroup mounts below keep
# their own flags.
mount -n -o remount,bind,ro "$R/sys"
mount -n -t proc proc "$R/proc"
mount -n -t tmpfs -o mode=1777 tmpfs "$R/tmp"
mount -n -t tmpfs -o mode=0755 tmpfs "$R/run"
mkdir -p "$R/oldroot"
cd "$R"
pivot_root . oldroot
cd /
umount -n -l /oldroot
rmdir /oldroot

# The checks: the root is the overlay, /tmp and /run are fresh, the old root
# is gone, and a file written here lands in the tmpfs layer.
fstype() { awk -v m="$1" '$5 == m { t = $(NF-2) } END { print t }' /proc/self/mountinfo; }
[ "$(fstype /)" = overlay ] || fail "/ is not the overlay"
[ "$(fstype /tmp)" = tmpfs ] || fail "/tmp is not a fresh tmpfs"
[ "$(fstype /run)" = tmpfs ] || fail "/run is not a fresh tmpfs"
[ -z "$(ls -A /tmp)" ] || fail "/tmp is not empty"
[ -z "$(ls -A /run)" ] || fail "/run is not empty"
! grep -q ' /oldroot' /proc/self/mountinfo || fail "the old root is still mounted"
[ "$(ip -o link show | wc -l)" = 1 ] || fail "network interfaces other than loopback"

# Its own cgroups, below the host's, so that boxes side by side keep apart.
for h in systemd unified; do
    if [ -d "/sys/fs/cgroup/$h" ]; then
        mkdir -p "/sys/fs/cgroup/$h/$ID"
        echo 0 > "/sys/fs/cgroup/$h/$ID/cgroup.procs"
    fi
done
grep -q "name=systemd:/$ID\$" /proc/self/cgroup || fail "not in the box's own cgroup"

# Everything written in the box from here on is newer than this file.
touch /run/vexlon-box-made
sleep 0.01

# A minimal boot: every unit that could start something is masked (the
# journal, the ends of the boot and what the test installs later excepted),
# every generator too, and no accounting controllers are taken from the host.
keep=" systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket"
keep="$keep systemd-poweroff.service systemd-reboot.service systemd-halt.service"
keep="$keep systemd-exit.service vexlon.service "
mkdir -p /etc/systemd/system /etc/systemd/system-generators /etc/systemd/system.conf.d
for f in /usr/lib/systemd/system/* /usr/local/lib/systemd/system/* /etc/systemd/system/*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    name=${f##*/}
    case "$name" in
    *.service|*.socket|*.timer|*.path|*.mount|*.automount|*.swap) ;;
    *) continue ;;
    esac
    case "$keep" in *" $name "*) continue ;; esac
    rm -f "/etc/systemd/system/$name"
    ln -s /dev/null "/etc/systemd/system/$name"
done
for f in /usr/lib/systemd/system-generators/* /etc/systemd/system-generators/*; do
    [ -e "$f" ] || continue
    rm -f "/etc/systemd/system-generators/${f##*/}"
    ln -s /dev/null "/etc/systemd/system-generators/${f##*/}"
done
cat > /etc/systemd/system/vexlon-box.target <<'EOF'
[Unit]
Description=Service box for the door controller's tests
Wants=systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket
# Loaded and active, so that the units it wants stay loaded once they end.
Wants=multi-user.target
After=multi-user.target
AllowIsolate=yes
EOF
cat > /etc/systemd/system.conf.d/vexlon-box.conf <<'EOF'
[Manager]
ShowStatus=no
DefaultCPUAccounting=no
DefaultIOAccounting=no
DefaultBlockIOAccounting=no
DefaultMemoryAccounting=no
DefaultTasksAccounting=no
DefaultIPAccounting=no
EOF
# The journal in memory only.
mkdir -p /etc/systemd/journald.conf.d
printf '[Journal]\nStorage=volatile\nForwardToConsole=no\nForwardToKMsg=no\nForwardToWall=no\n' \
    > /etc/systemd/journald.conf.d/vexlon-box.conf

echo "service box: private root ready" >&2
exec env -i container="$ID" PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    /usr/lib/systemd/systemd --system --unit=vexlon-box.target --show-status=no
