# SPDX-License-Identifier: BSD-3-Clause
# shellcheck shell=bash
# Sourced (bash): stand-in remote machines for GNU parallel's --sshlogin.
# Each host is a Debian root unpacked in a scratch folder, with its own
# sshd on a loopback address (127.0.0.2, 127.0.0.3, ...), started by
# unshare in a mount and PID namespace of its own and chrooted into the
# root: the sshd is the namespace's first process, so killing it by its PID
# ends every process of that host at once, as a machine that dies would,
# and the namespace's mounts go with it; the sshd is killed too when the
# shell that started it ends, however it ends. The client reaches the hosts only
# through the ssh configuration file $hosts_ssh_config (PARALLEL_SSH=
# "ssh -F $hosts_ssh_config"); nothing is written to this machine's ~/.ssh.
# Needs root.
#   hosts_init SCRATCH          the client key and the ssh configuration;
#                               lines written to $hosts_scratch/client/extra
#                               follow the hosts' entries there
#   host_make NAME TARBALL TOOL unpacks a root for NAME and installs TOOL
#                               there: a build folder (cmake --install), a
#                               .deb, or - for none
#   host_start NAME [SHARED]    starts NAME's sshd, with this machine's folder
#                               SHARED at the same path there if given;
#                               host_pid[NAME] is the sshd's PID
#   host_kill NAME              kills NAME's sshd, and so all of NAME
#   host_logins NAME            how many ssh logins NAME has accepted
#   host_leftovers NAME         lists what NAME's home holds that it did not
#                               when made
#   hosts_close_masters         stops the ssh connection masters that the
#                               configuration's ControlPersist keeps, by PID
#   hosts_stop                  closes the masters, kills every host started
#                               and removes the roots

declare -A host_root=() host_addr=() host_pid=() host_unshare=()
hosts_scratch=
hosts_ssh_config=
hosts_next_addr=2

hosts_init() {
  hosts_scratch=$1
  mkdir -p "$hosts_scratch/client"
  ssh-keygen -q -t ed25519 -N '' -f "$hosts_scratch/client/id" -C hosts
  hosts_ssh_config=$hosts_scratch/client/ssh_config
  : >"$hosts_ssh_config"
  : >"$hosts_scratch/client/extra"
}

host_make() {
  local name=$1 tarball=$2 tool=$3 root
  root=$hosts_scratch/$name
  mkdir -p "$root"
  tar -xf "$tarball" -C "$root"
  case $tool in
    -) ;;
    *.deb) dpkg-deb -x "$tool" "$root" ;;
    *) cmake --install "$tool" --prefix "$root/usr/local" >/dev/null ;;
  esac
  host_root[$name]=$root
  mkdir -p "$root/root/.ssh" "$root/run/sshd"
  chmod 700 "$root/root/.ssh"
  cp "$hosts_scratch/client/id.pub" "$root/root/.ssh/authorized_keys"
  rm -f "$root"/etc/ssh/ssh_host_*
  ssh-keygen -q -t ed25519 -N '' -f "$root/etc/ssh/ssh_host_ed25519_key" -C "$name"
  host_addr[$name]=127.0.0.$((hosts_next_addr++))
  # sshd's own defaults otherwise (MaxSessions 10, MaxStartups 10:30:100),
  # as on a machine nobody tuned; no PAM, whose session modules a chroot
  # cannot serve.
  cat >"$root/etc/ssh/sshd_config" <<EOF
ListenAddress ${host_addr[$name]}
HostKey /etc/ssh/ssh_host_ed25519_key
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PidFile none
LogLevel VERBOSE
EOF
  host_home_listing "$name" >"$hosts_scratch/$name.home"
}

host_home_listing() {
  (cd "${host_root[$1]}/root" && find . -mindepth 1 | sort)
}

# A free port on ADDR, asked of the kernel.
hosts_free_port() {
  python3 -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$1"
}

host_start() {
  local name=$1 shared=${2:-} root=${host_root[$1]} addr=${host_addr[$1]} port unshare_pid _
  if [ -n "$shared" ]; then
    mkdir -p "$root$shared"
    # The mount point, wherever this machine's folder is (in root's home
    # too), and the folders made for it are not the host's leftovers.
    local dir=$shared
    while [[ $dir == /root/* ]]; do
      echo ".${dir#/root}"
      dir=$(dirname "$dir")
    done | sort -u - "$hosts_scratch/$name.home" -o "$hosts_scratch/$name.home"
  fi
  for _ in 1 2 3 4 5; do
    port=$(hosts_free_port "$addr")
    : >"$root/var/log/sshd.log"
    # shellcheck disable=SC2016
    setpriv --pdeathsig KILL unshare --kill-child --mount --propagation private --pid --fork --mount-proc="$root/proc" \
      sh -c 'mount -t tmpfs -o mode=755 dev "$1/dev" &&
        mknod -m 666 "$1/dev/null" c 1 3 && mknod -m 666 "$1/dev/zero" c 1 5 &&
        mknod -m 666 "$1/dev/random" c 1 8 && mknod -m 666 "$1/dev/urandom" c 1 9 &&
        mknod -m 666 "$1/dev/tty" c 5 0 &&
        { [ -z "$3" ] || mount --bind "$3" "$1$3"; } &&
        exec chroot "$1" /usr/sbin/sshd -D -p "$2" -E /var/log/sshd.log' sh "$root" "$port" "$shared" \
      2>>"$hosts_scratch/$name.unshare.log" &
    unshare_pid=$!
    # The sshd: unshare's child, the first process of the new namespace.
    for _ in $(seq 100); do
      host_pid[$name]=$(awk '{ print $1 }' "/proc/$unshare_pid/task/$unshare_pid/children" 2>/dev/null)
      [ -n "${host_pid[$name]}" ] && grep -q 'Server listening' "$root/var/log/sshd.log" && break
      kill -0 "$unshare_pid" 2>/dev/null || break
      sleep 0.1
    done
    if grep -q 'Server listening' "$root/var/log/sshd.log"; then
      host_unshare[$name]=$unshare_pid
      cat >"$hosts_scratch/client/$name.config" <<EOF
Host $name
  HostName $addr
  Port $port
  User root
  IdentityFile $hosts_scratch/client/id
  IdentitiesOnly yes
  UserKnownHostsFile /dev/null
  StrictHostKeyChecking no
  BatchMode yes
  LogLevel ERROR
EOF
      cat "$hosts_scratch/client/"*.config "$hosts_scratch/client/extra" 2>/dev/null >"$hosts_ssh_config"
      return 0
    fi
    kill "$unshare_pid" 2>/dev/null
    wait "$unshare_pid" 2>/dev/null
  done
  echo "error: $name's sshd did not start: $(cat "$root/var/log/sshd.log")" >&2
  return 1
}

host_kill() {
  local name=$1
  [ -n "${host_unshare[$name]:-}" ] || return 0
  kill -KILL "${host_pid[$name]}" 2>/dev/null || true
  wait "${host_unshare[$name]}" 2>/dev/null || true
  unset "host_unshare[$name]"
}

host_logins() {
  grep -c 'Accepted publickey' "${host_root[$1]}/var/log/sshd.log" || true
}

host_leftovers() {
  host_home_listing "$1" | comm -13 "$hosts_scratch/$1.home" -
}

hosts_close_masters() {
  local name pid
  for name in "${!host_root[@]}"; do
    pid=$(ssh -F "$hosts_ssh_config" -O check "$name" 2>&1 | sed -n 's/^Master running (pid=\([0-9]*\)).*/\1/p') || true
    [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  done
}

hosts_stop() {
  local name
  set +e
  [ -z "$hosts_ssh_config" ] || hosts_close_masters
  for name in "${!host_root[@]}"; do
    host_kill "$name"
    rm -rf "${host_root[$name]}"
  done
}
