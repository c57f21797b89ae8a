# Sourced by the demo scripts and the benchmarks: the installation root an agent of the build
# runs with.
#
#   vexa_private_root BUILD DIR   makes DIR an installation root of its own: its /opt/vexa is
#                                 the build's staged one (catalogue, programs, plug-ins, read
#                                 only), its /etc/opt/vexa/client, /var/opt/vexa and /root are
#                                 new and empty. What an agent writes below its root (debug
#                                 log, trace files, checkpoints, the repository of the enhanced
#                                 incremental, key and credentials files) lands there and never
#                                 in the build tree. Prints DIR.
vexa_private_root() {
  local build=$1 root=$2
  [ -d "$build/stage/opt/vexa" ] || {
    echo "$build/stage/opt/vexa is missing; build first" >&2
    return 1
  }
  mkdir -p "$root/opt" "$root/etc/opt/vexa/client" "$root/var/opt/vexa/log" \
    "$root/var/opt/vexa/server/log" "$root/var/opt/vexa/tmp" "$root/root"
  ln -sfn "$(cd "$build/stage/opt/vexa" && pwd)" "$root/opt/vexa"
  echo "$root"
}
