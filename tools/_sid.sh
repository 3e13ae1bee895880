# Sourced by _env.sh: the interpreters that this machine lacks, from Debian's
# unstable suite (sid), in a chroot made once and kept for later runs.
#
# Debian sid carries python3.14 and python3.15 with their -dev and -venv
# packages. A tool that needs one of those versions and finds it neither on
# PATH nor in pyenv runs itself again inside the chroot, for that version
# only: the checkout is mounted there at its own path, so the environments
# (.venv-3.14, ...) and the build land in the checkout as on the host. A
# machine with python3.14 on PATH never comes here.
#
# Making the chroot needs root, debootstrap and unshare. It lives in
# VELTRANE_SID_ROOT, by default ~/.cache/veltrane/sid, and is made anew when
# the list of packages below changes.

SID_VERSIONS=(3.14 3.15)
SID_ROOT="${VELTRANE_SID_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/veltrane/sid}"
# What the build and the suite need inside: the interpreters with their
# headers and venv, a C++20 compiler with the sanitizer runtimes, and git and
# CA certificates for pip.
SID_PACKAGES=(
    python3.14 python3.14-dev python3.14-venv
    python3.15 python3.15-dev python3.15-venv
    g++ libasan8 libubsan1 ca-certificates git
)

# sid_carries VERSION: true when the chroot can provide that version.
sid_carries() { is_one_of "$1" "${SID_VERSIONS[@]}"; }

# The stand-in name of an interpreter inside the chroot: a tool's loop over
# the interpreters sees "sid:/usr/bin/python3.14" and hands it to sid_rerun.
sid_python() {
    echo "sid:/usr/bin/python$1"
}

is_sid_python() {
    [[ "$1" == sid:* ]]
}

# Says why the chroot cannot be made here, and fails.
sid_unavailable() {
    echo "error: Python $1 not found, and the Debian chroot that would provide it cannot be made: $2." >&2
    echo "       Put python$1 on PATH, install it with pyenv, or set PYTHON to run on one interpreter only." >&2
    return 1
}

# sid_provision VERSION: makes the chroot unless it is there and current.
# Several tools may ask at once: the first one makes it, the others wait.
sid_provision() {
    local stamp="$SID_ROOT/.veltrane-packages" wanted="${SID_PACKAGES[*]}"
    if [ "$(cat "$stamp" 2>/dev/null)" = "$wanted" ]; then
        return 0
    fi
    [ "$(id -u)" = 0 ] || { sid_unavailable "$1" "it needs root"; return 1; }
    command -v debootstrap >/dev/null || { sid_unavailable "$1" "debootstrap is not installed (apt-get install debootstrap)"; return 1; }
    command -v unshare >/dev/null || { sid_unavailable "$1" "unshare (util-linux) is not installed"; return 1; }
    mkdir -p "$(dirname "$SID_ROOT")"
    (
        flock 9
        [ "$(cat "$stamp" 2>/dev/null)" = "$wanted" ] && exit 0
        echo "== making the Debian sid chroot for Python ${SID_VERSIONS[*]} in $SID_ROOT (once)" >&2
        local fresh="$SID_ROOT.new" log="$SID_ROOT.log" cache list
        cache="$(dirname "$SID_ROOT")/debootstrap-cache"
        rm -rf "$fresh"
        mkdir -p "$cache"
        list="$(IFS=,; echo "${SID_PACKAGES[*]}")"
        if ! debootstrap --variant=minbase --cache-dir="$cache" \
            --include="$list" sid "$fresh" >"$log" 2>&1; then
            tail -20 "$log" >&2
            echo "error: debootstrap failed (the whole log: $log)" >&2
            exit 1
        fi
        rm -rf "$SID_ROOT"
        mv "$fresh" "$SID_ROOT"
        echo "$wanted" >"$stamp"
    ) 9>"$SID_ROOT.lock"
}

# The local folders and files that the host's pip configuration names
# (find-links, file:// indexes, certificates, constraints), one per line, so
# that pip inside the chroot finds them at the same paths.
sid_pip_paths() {
    local python
    python="$(command -v python3 || true)"
    [ -n "$python" ] || return 0
    "$python" -m pip config list 2>/dev/null | "$python" -c '
import os, re, sys
for line in sys.stdin:
    value = line.partition("=")[2].strip().strip("\x27\"")
    for word in re.split(r"\s+", value):
        path = word
        if word.startswith("file://"):
            # A local index: its files may lie beside its pages.
            path = os.path.dirname(word[len("file://"):].rstrip("/"))
        if path.startswith("/") and path != "/" and os.path.exists(path):
            print(os.path.realpath(path))
' | sort -u
}

# sid_rerun PYTHON TOOL [ARGS...]: runs TOOL inside the chroot with PYTHON
# set to the chroot's interpreter. The mounts live in a mount namespace of
# their own, so they go when the command ends, whatever way it ends.
sid_rerun() {
    local python="${1#sid:}" tool="$2"
    shift 2
    sid_provision "${python##*python}" || return 1
    # The host's pip configuration and certificates, so that pip inside
    # reaches the same package index as pip outside.
    (
        flock 9
        local file
        for file in /etc/pip.conf /etc/xdg/pip "$HOME/.config/pip" "$HOME/.pip" /etc/ssl/certs/ca-certificates.crt; do
            if [ -e "$file" ]; then
                mkdir -p "$SID_ROOT$(dirname "$file")"
                rm -rf "${SID_ROOT:?}$file"
                cp -rL "$file" "$SID_ROOT$file"
            fi
        done
    ) 9>"$SID_ROOT.lock"
    local binds=("$ROOT") path
    while IFS= read -r path; do
        [ -n "$path" ] && binds+=("$path")
    done < <(sid_pip_paths)
    local script='
        set -e
        root="$1"; shift
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        while [ "$1" != "--" ]; do
            if [ -d "$1" ]; then mkdir -p "$root$1"; else mkdir -p "$(dirname "$root$1")"; touch "$root$1"; fi
            mount --bind "$1" "$root$1"
            shift
        done
        shift
        exec chroot "$root" /usr/bin/env -C "$PWD" "$@"'
    PYTHON="$python" VELTRANE_IN_SID=1 unshare --mount --propagation private \
        bash -c "$script" sid-run "$SID_ROOT" "${binds[@]}" -- "$tool" "$@"
}
