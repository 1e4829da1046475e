# Installs Debian packages the way scripts/setup does; sourced by
# scripts/setup and fuzz/run.
#
#   velmora_missing_packages PACKAGE...
#     sets the array velmora_missing to those of the packages that dpkg does
#     not have installed, in the order given (one dpkg query for all).
#
#   velmora_install_packages WHO PACKAGE...
#     installs the packages: when another package manager holds its lock
#     (automatic updates often run right after boot) it waits for it, saying
#     so, at most VELMORA_SETUP_LOCK_WAIT seconds (default 600) in all; updates
#     the package lists once, then installs. Messages start with "WHO: ". On
#     failure it names the packages and the command that installs them on
#     standard error and returns 1.

velmora_missing_packages() {
  velmora_missing=()
  [ "$#" -gt 0 ] || return 0
  # A line "<name> <status>" for each package dpkg knows ("ii": installed);
  # a package it has never heard of has no line.
  local -A installed=()
  local name status
  while read -r name status; do
    if [ "${status:0:2}" = ii ]; then installed["$name"]=1; fi
  done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "$@" 2>/dev/null || true)
  for name in "$@"; do
    [ -n "${installed[$name]:-}" ] || velmora_missing+=("$name")
  done
}

# The files another package manager holds while it works; apt would stop at
# once with "Could not get lock".
velmora_package_lock_files=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)

# Whether any of the lock files is locked now: the kernel lists every lock
# with its file's device and inode in /proc/locks, readable without root.
velmora_package_manager_busy() {
  local file ids=()
  for file in "${velmora_package_lock_files[@]}"; do
    [ -e "$file" ] || continue
    ids+=("$(stat -L -c '%Hd %Ld %i' "$file" | { read -r major minor inode; printf '%02x:%02x:%s' "$major" "$minor" "$inode"; })")
  done
  [ "${#ids[@]}" -gt 0 ] || return 1
  local id
  for id in "${ids[@]}"; do
    grep -q " $id " /proc/locks 2>/dev/null && return 0
  done
  return 1
}

velmora_install_packages() {
  local who="$1"
  shift
  local lock_wait="${VELMORA_SETUP_LOCK_WAIT:-600}"
  local deadline=$(($(date +%s) + lock_wait))
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # What is left of the bound, for apt's own wait on the dpkg lock.
  _velmora_remaining() { local now; now=$(date +%s); echo $((deadline > now ? deadline - now : 0)); }
  # Waits, saying so, until no package manager holds a lock, at most until
  # the deadline. apt-get install waits for the dpkg lock by itself
  # (DPkg::Lock::Timeout, silent under -qq), but apt-get update does not wait
  # for the lists' lock at all: it stops at once.
  _velmora_await_package_manager() {
    velmora_package_manager_busy || return 0
    echo "$who: waiting up to $((deadline - $(date +%s))) s for another package manager to finish..."
    while velmora_package_manager_busy && [ "$(date +%s)" -lt "$deadline" ]; do sleep 1; done
  }
  local installed_ok=1
  # Another package manager may take the lists' lock again between the wait
  # and apt's start: then it is waited for once more, within the bound.
  until _velmora_await_package_manager && "${sudo_cmd[@]}" apt-get -o "DPkg::Lock::Timeout=$(_velmora_remaining)" update -qq; do
    if ! velmora_package_manager_busy || [ "$(_velmora_remaining)" -eq 0 ]; then
      installed_ok=0
      break
    fi
  done
  if [ "$installed_ok" -eq 1 ]; then
    _velmora_await_package_manager
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o "DPkg::Lock::Timeout=$(_velmora_remaining)" install -y -qq --no-install-recommends \
      "$@" >/dev/null || installed_ok=0
  fi
  if [ "$installed_ok" -eq 0 ]; then
    echo "$who: could not install these system packages: $*" >&2
    if velmora_package_manager_busy; then
      echo "$who: another package manager still holds its lock after ${lock_wait} s; let it finish and run this again." >&2
    fi
    echo "$who: install them with: sudo apt-get update && sudo apt-get install $*" >&2
    return 1
  fi
}
