# Shared by the reference scripts: the command line (`-C DIR`, as vellumark
# takes it) and the git environment that makes them commit like vellumark.
# shellcheck shell=bash

# usage: parse_dir "$@"  -> sets $dir (default: the current directory)
parse_dir() {
  dir=.
  while [ $# -gt 0 ]; do
    case "$1" in
      -C) [ $# -ge 2 ] || { echo "$0: -C needs a directory" >&2; exit 2; }; dir=$2; shift 2 ;;
      -C=*) dir=${1#-C=}; shift ;;
      *) echo "usage: $0 [-C DIR] < urls.txt" >&2; exit 2 ;;
    esac
  done
}

# usage: while read_pad; do ...; done < urls.txt
# Reads one pad URL per line into $url (a final CR dropped, as vellumark does)
# and names its pad file in $padfile: the last segment of the URL, trailing
# slashes ignored, with ".txt" appended.
read_pad() {
  IFS= read -r url || [ -n "$url" ] || return 1
  url=${url%$'\r'}
  local trimmed=${url%"${url##*[!/]}"}
  padfile=${trimmed##*/}.txt
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/identity
. "$here/identity"
export GIT_AUTHOR_NAME=$VELLUMARK_NAME GIT_AUTHOR_EMAIL=$VELLUMARK_EMAIL
export GIT_COMMITTER_NAME=$VELLUMARK_NAME GIT_COMMITTER_EMAIL=$VELLUMARK_EMAIL
