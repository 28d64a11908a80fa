#!/usr/bin/env bash
# Uses Kalvex as another project would and runs the result on a workbook of tests/data:
#   1. installs a build with `cmake --install`, moves the prefix and checks what it holds
#   2. builds tests/consumer with find_package(Kalvex 1.3 CONFIG REQUIRED) against the prefix
#   3. builds it with add_subdirectory of this source tree, with GoogleTest hidden from the
#      compiler and from find_package, and checks that only the library and the program are built
#   4. compiles and links consumer.cpp alone with `pkg-config --cflags --libs kalvex`
# Both CMake builds are Release builds, as a project shipping a program makes. Each program
# must print the expected lines; the saved workbook is read back by each.
#   tests/consumer/run.sh [KALVEX_BUILD]   install that configured build of Kalvex (default:
#                                          configure and build one in build-consumer/kalvex)
# Needs cmake, a C++20 compiler and pkg-config. Works in build-consumer/.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
jobs=${JOBS:-2}
work=$root/build-consumer
workbook=$root/tests/data/three_sheets.xls
version=$(sed -nE 's/^project\(Kalvex VERSION ([0-9]+\.[0-9]+).*/\1/p' CMakeLists.txt)
major=${version%.*} minor=${version#*.}
step() { echo "consumer check: $*"; }
fail() { echo "consumer check: FAILED: $*" >&2; exit 1; }
command -v pkg-config >/dev/null || fail "needs pkg-config (Debian: apt-get install pkg-config)"

# 1. Install, then look at the prefix.
kalvex_build=${1:-$work/kalvex}
if [ $# -eq 0 ]; then
    cmake -S . -B "$kalvex_build" -DCMAKE_BUILD_TYPE=Release -DKALVEX_TESTS=OFF >/dev/null
fi
cmake --build "$kalvex_build" -j "$jobs" >/dev/null
# Installed in one place and used from another, so that the package files and kalvex.pc must
# find the prefix from where they lie.
prefix=$work/prefix
rm -rf "$prefix" "$work/installed"
cmake --install "$kalvex_build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$prefix"
step "installed $kalvex_build, moved to $prefix"
for file in bin/kalvex bin/kalvex-demo include/kalvex/workbook.h share/man/man1/kalvex.1; do
    [ -f "$prefix/$file" ] || fail "$file is not installed"
done
for file in libkalvex.a pkgconfig/kalvex.pc cmake/Kalvex/KalvexConfig.cmake \
            cmake/Kalvex/KalvexConfigVersion.cmake cmake/Kalvex/KalvexTargets.cmake; do
    compgen -G "$prefix/lib*/$file" >/dev/null || compgen -G "$prefix/lib/*/$file" >/dev/null ||
        fail "$file is not installed under lib/"
done
[ "$("$prefix/bin/kalvex" --version)" = "kalvex $version" ] || fail "the installed kalvex is not version $version"
package_dir=$(dirname "$(find "$prefix" -name KalvexConfigVersion.cmake)")
pc_dir=$(dirname "$(find "$prefix" -name kalvex.pc)")
# The version file takes requests for major.0 up to this version and refuses later ones and
# other major versions.
echo "include($package_dir/KalvexConfigVersion.cmake)
message(\"\${PACKAGE_VERSION_COMPATIBLE}\")" >"$work/version-request.cmake"
for request in "$((major - 1)).9:FALSE" "$major.0:TRUE" "$version:TRUE" "$major.$((minor + 1)):FALSE" \
               "$((major + 1)).0:FALSE"; do
    answer=$(cmake -DPACKAGE_FIND_VERSION="${request%:*}" -DPACKAGE_FIND_VERSION_MAJOR="${request%%.*}" \
                   -P "$work/version-request.cmake" 2>&1) || true
    [ "$answer" = "${request#*:}" ] || fail "a request for Kalvex ${request%:*} gives compatible=$answer"
done

# What each consumer must print for three_sheets.xls.
expected="sheet 1 'Numbers' rows 0-31 columns 0-4
sheet 2 'Text' rows 0-24 columns 0-1
sheet 3 'Mixed' rows 0-19 columns 0-4
C3 '9', Text!B2 'Town BB'
saved: C3 '42', Text!B2 'written by a consumer'"
run_consumer() {  # how program
    local scratch
    scratch=$(mktemp -d "$work/run.XXXXXX")
    local output
    output=$(cd "$scratch" && "$2" "$workbook" "$scratch/saved.xls") || fail "$1: the program failed"
    rm -rf "$scratch"
    if [ "$output" != "$expected" ]; then
        diff <(echo "$expected") <(echo "$output") >&2 || true
        fail "$1: the program printed other lines than expected"
    fi
    step "$1: ok"
}

# 2. find_package against the prefix.
rm -rf "$work/find-package"
cmake -S tests/consumer -B "$work/find-package" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/find-package" -j "$jobs" >/dev/null
run_consumer "find_package" "$work/find-package/consumer"

# 3. add_subdirectory, where any use of GoogleTest fails: its headers are shadowed by ones that
# stop the compiler, and find_package(GTest) finds nothing.
no_gtest=$work/no-gtest
mkdir -p "$no_gtest/gtest" "$no_gtest/gmock"
echo '#error "GoogleTest is not available to a project using Kalvex"' >"$no_gtest/gtest/gtest.h"
cp "$no_gtest/gtest/gtest.h" "$no_gtest/gmock/gmock.h"
rm -rf "$work/add-subdirectory"
cmake -S tests/consumer -B "$work/add-subdirectory" -DCMAKE_BUILD_TYPE=Release -DCONSUMER_KALVEX_SOURCE="$root" \
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_CXX_FLAGS="-I$no_gtest" --no-warn-unused-cli >/dev/null
targets=$(cmake --build "$work/add-subdirectory" --target help | sed -nE 's/^\.\.\. ([^ ]+).*/\1/p')
for target in kalvex-demo kalvex-cli kalvex_console kalvex_cli kalvex_tests kalvex_test_support; do
    grep -qx "$target" <<<"$targets" && fail "add_subdirectory: the target $target is part of the build"
done
grep -qx kalvex <<<"$targets" || fail "add_subdirectory: no target kalvex"
cmake --build "$work/add-subdirectory" -j "$jobs" >/dev/null
run_consumer "add_subdirectory" "$work/add-subdirectory/consumer"

# 4. pkg-config against the prefix, for one file.
export PKG_CONFIG_PATH=$pc_dir
[ "$(pkg-config --modversion kalvex)" = "$version" ] || fail "pkg-config does not give version $version"
flags=$(pkg-config --cflags --libs kalvex | xargs)
mkdir -p "$work/pkg-config"
# shellcheck disable=SC2086 # the flags are words
${CXX:-c++} -std=c++20 tests/consumer/consumer.cpp $flags -o "$work/pkg-config/consumer" ||
    fail "pkg-config: c++ -std=c++20 consumer.cpp $flags does not compile and link"
run_consumer "pkg-config ($flags)" "$work/pkg-config/consumer"
