#!/usr/bin/env bash
# Installs the build into a fresh prefix, packs it with CPack, and builds a project of its own
# against the installed tree with find_package: a host that loads an installed plug-in.
#   tests/package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
lib=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
doc=share/doc/kov_plugins
for f in bin/refhost "$lib/liblor_api.so" "$lib/libvanta_base_util.so" \
         "$lib/kov_plugins/temperature_source.so" include/frame/frame.h include/host/lor_api.h \
         "$lib/cmake/kov_standin/kov_standinConfig.cmake" "$lib/cmake/kov_standin/plugin.cmake" \
         "$lib/cmake/kov_standin/plugin.map" "$doc/README.md" "$doc/examples/heater_chain.toml"; do
    [ -e "$work/prefix/$f" ] || fail "not installed: $f"
done
# Every file the installed README links to is installed beside it.
for link in $(grep -o '](\([^)#]*\))' "$work/prefix/$doc/README.md" | sed 's/](\(.*\))/\1/'); do
    case "$link" in http*) continue ;; esac
    [ -e "$work/prefix/$doc/$link" ] || fail "the installed README links to $link, not installed"
done
"$work/prefix/bin/refhost" solve "$work/prefix/$doc/examples/heater_chain.toml" |
    grep -q '299.1222885809842' || fail "the installed refhost does not solve"

(cd "$build" && cpack -G TGZ -B "$work/pack" >/dev/null)
mkdir "$work/unpacked"
tar -xzf "$work"/pack/kov_plugins-*.tar.gz -C "$work/unpacked"
diff <(cd "$work/prefix" && find . -type f | sort) \
     <(cd "$work"/unpacked/kov_plugins-* && find . -type f | sort) ||
    fail "the package's tree differs from the installed one"

cmake -S "$src/tests/package" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
    >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" "$work/prefix/$lib/kov_plugins/temperature_source.so" | tr '\n' ' ' |
    grep -q '^time H.T Tin Gm $' || fail "the consumer does not see the plug-in's inputs"

echo "installed, packed and found: ok"
