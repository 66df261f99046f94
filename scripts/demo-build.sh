# Sourced by scripts/demo-catalog.sh and scripts/run.sh: the `local` build in build-local/ that
# trusts the demo signing keys in .demo-catalog/ (made on this machine when missing, never
# committed). Call from the repository's top folder.
#
#   demo_build <target>...    configures build-local/, makes the keys if missing, builds the targets
#
# Ports: VESKARN_SITE_PORT (default 8080) and VESKARN_CATALOG_PORT (default 8081), the local
# environment's defaults; the build embeds them as its site and catalog addresses.

demo_site_port="${VESKARN_SITE_PORT:-8080}"
demo_catalog_port="${VESKARN_CATALOG_PORT:-8081}"
demo_keys=".demo-catalog"
demo_tree="build-local"
demo_catalog="$demo_tree/tools/catalog/veskarn-catalog"
demo_data="$demo_tree/tools/catalog/demo-data"
: "${CCACHE_BASEDIR:=$(cd .. && pwd)}"
export CCACHE_BASEDIR

demo_configure() {
  local trusted=()
  if [[ -f "$demo_keys/trusted-keys.json" ]]; then
    trusted=(-DVESKARN_TRUSTED_KEYS_FILE="$PWD/$demo_keys/trusted-keys.json")
  fi
  cmake --preset local \
    -DVESKARN_LOCAL_SITE_PORT="$demo_site_port" -DVESKARN_LOCAL_CATALOG_PORT="$demo_catalog_port" "${trusted[@]}" >/dev/null
}

demo_build() {
  local jobs="${VESKARN_JOBS:-4}"
  demo_configure
  cmake --build "$demo_tree" -j "$jobs" --target veskarn-catalog
  if [[ ! -f "$demo_keys/release.key" || ! -f "$demo_keys/attestation.key" || ! -f "$demo_keys/trusted-keys.json" ]]; then
    "$demo_catalog" make-keys "$demo_keys"
    # The local build embeds the trusted keys document: configure again now that it exists.
    demo_configure
  fi
  if (($#)); then
    cmake --build "$demo_tree" -j "$jobs" --target "$@"
  fi
}
