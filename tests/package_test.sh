#!/usr/bin/env bash
# Installs the build into a fresh prefix, packs it with CPack, and builds a host project against
# the installed tree with find_package.
#   tests/package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/refhost lib/liblor_api.so lib/libvanta_base_util.so plugins/temperature_source.so \
         include/frame/frame.h include/host/lor_api.h lib/cmake/kov_standin/kov_standinConfig.cmake \
         share/doc/kov_plugins/README.md share/doc/kov_plugins/examples/heater_chain.toml; do
    [ -e "$work/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
"$work/prefix/bin/refhost" solve "$work/prefix/share/doc/kov_plugins/examples/heater_chain.toml" |
    grep -q '299.1222885809842' || { echo "the installed refhost does not solve"; exit 1; }

(cd "$build" && cpack -G TGZ -B "$work/pack" >/dev/null)
mkdir "$work/unpacked"
tar -xzf "$work"/pack/kov_plugins-*.tar.gz -C "$work/unpacked"
diff <(cd "$work/prefix" && find . -type f | sort) \
     <(cd "$work"/unpacked/kov_plugins-* && find . -type f | sort) ||
    { echo "the package's tree differs from the installed one"; exit 1; }

cmake -S "$src/tests/package" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" "$work/prefix/plugins/temperature_source.so" | tr '\n' ' ' |
    grep -q '^time H.T Tin Gm $' || { echo "the consumer does not see the plug-in's inputs"; exit 1; }
echo "installed, packed and found: ok"
