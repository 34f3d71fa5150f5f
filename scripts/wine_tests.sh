#!/usr/bin/env bash
# The Windows adapter tests: built with the mingw-w64 toolchain, run under Wine.
#   wine_tests.sh build BUILD_DIR        configures (once) and builds tests/platform/win in BUILD_DIR;
#                                        a failed build is kept in BUILD_DIR/build-failed.log, which
#                                        CTest then reports as a failing test
#   wine_tests.sh run PREFIX PROGRAM...  runs a Windows program under wine64 in the private prefix
#                                        PREFIX, made first when missing (no display, no Mono or
#                                        Gecko installs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

wine_program() {
    command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } || return 1
}

case "${1:-}" in
build)
    build=$2
    log="$build/build-failed.log"
    mkdir -p "$build"
    rm -f "$log"
    if { [ -f "$build/build.ninja" ] ||
         cmake -S "$root/tests/platform/win" -B "$build" -G Ninja \
             -DCMAKE_TOOLCHAIN_FILE="$root/tests/platform/win/mingw-w64-posix.cmake"; } >"$build/build.log" 2>&1 &&
       cmake --build "$build" -j "${KOLVRANE_JOBS:-2}" >>"$build/build.log" 2>&1; then
        exit 0
    fi
    mv "$build/build.log" "$log"
    tail -n 30 "$log" >&2
    echo "The Windows adapter build failed (see $log); its CTest entry fails." >&2
    ;;
run)
    prefix=$(realpath -m "$2")
    shift 2
    wine=$(wine_program) || { echo "wine64 is not installed" >&2; exit 1; }
    export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    if [ ! -f "$prefix/.made" ]; then
        mkdir -p "$(dirname "$prefix")"
        (
            flock 9
            if [ ! -f "$prefix/.made" ]; then
                rm -rf "$prefix"
                # Windows without a display: the null graphics driver still keeps windows.
                if ! { timeout 300 "$wine" wineboot -i &&
                       timeout 60 "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f; } \
                       >"$prefix.log" 2>&1; then
                    cat "$prefix.log" >&2
                    echo "Making the Wine prefix $prefix failed" >&2
                    exit 1
                fi
                touch "$prefix/.made"
            fi
        ) 9>"$prefix.lock"
    fi
    # The output goes through files: the Wine server that the program may start inherits its
    # descriptors, and CTest would wait for it to end before it took the test as done.
    out=$(mktemp) err=$(mktemp)
    trap 'rm -f "$out" "$err"' EXIT
    status=0
    "$wine" "$@" >"$out" 2>"$err" </dev/null || status=$?
    cat "$out"
    cat "$err" >&2
    exit $status
    ;;
*)
    echo "usage: $0 build BUILD_DIR | run PREFIX PROGRAM [ARGUMENTS...]" >&2
    exit 2
    ;;
esac
