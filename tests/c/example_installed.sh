#!/bin/sh
# Installs the build tree into a scratch prefix and builds examples/c against
# that installation through find_package (shared and static) and through
# pkg-config, runs every build, and checks they all write the same stream
# (WORK_DIR/roundtrip.qlrt, from the samples in WORK_DIR/samples.f32).
#
#   example_installed.sh BUILD_DIR EXAMPLE_SOURCE WORK_DIR [LINK_FLAGS]
set -eu
build=$1 source=$2 work=$3 ldflags=${4:-}

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"

cmake -S "$source" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  >"$work/configure.log"
cmake --build "$work/cmake" >"$work/build.log"

pkgconfig_dir=$(dirname "$(find "$work/prefix" -name quillaret.pc)")
libdir=$(PKG_CONFIG_PATH=$pkgconfig_dir pkg-config --variable=libdir quillaret)
# shellcheck disable=SC2046,SC2086  # the flags are meant to split
cc -std=c99 -Wall -Werror $ldflags -o "$work/roundtrip_pkgconfig" "$source/roundtrip.c" \
  $(PKG_CONFIG_PATH=$pkgconfig_dir pkg-config --cflags --libs quillaret) -lm -Wl,-rpath,"$libdir"

for program in cmake/roundtrip cmake/roundtrip_static roundtrip_pkgconfig; do
  "$work/$program" "$work/samples.f32" "$work/$(basename "$program").qlrt"
done
cmp "$work/roundtrip.qlrt" "$work/roundtrip_static.qlrt"
cmp "$work/roundtrip.qlrt" "$work/roundtrip_pkgconfig.qlrt"
# The shared build really uses the installed library, not a copy linked in.
ldd "$work/cmake/roundtrip" | grep -q "$work/prefix/.*libquillaret.so.0"

