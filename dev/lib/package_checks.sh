# The checks that every Debian package of the collector passes, whatever its architecture
# (dev/stages/50-package.sh for amd64, 60-armhf.sh for armhf). Needs dpkg-dev, file,
# binutils, man-db and lintian (ensure_packages).
# shellcheck shell=bash

fail() {
    echo "package check failed: $*" >&2
    exit 1
}

# check_package DEB ARCH DIR: unpacks DEB into the empty folder DIR and checks that it is a
# package of the Debian architecture ARCH (amd64 or armhf) with no test programs in it; that
# every program in it is stripped and built for ARCH; that every shared library a program
# needs comes from a package named in Depends, and that the client program the export starts
# is named too; that every manual page renders without a warning; and that lintian reports
# no error and no warning (overrides only with their reason, packaging/lintian-overrides),
# nor, pedantic, any tag about hardening.
# Prints the stripped size of run and the libraries it needs.
check_package() {
    local deb=$1 arch=$2 dir=$3 machine triplet contents depends depend_names f prog soname lib
    local pkg out
    case $arch in
        amd64) machine='x86-64' ;;
        armhf) machine='ARM, EABI5' ;;
        *) fail "no checks for the architecture $arch" ;;
    esac
    triplet=$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2>/dev/null)

    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
        fail "$(basename "$deb") is not a package for $arch"
    contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
    if grep -E 'test|bench|fuzz' <<<"$contents"; then
        fail "test programs in the package"
    fi

    dpkg-deb -x "$deb" "$dir"
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "depends: $depends"
    # shellcheck disable=SC2020 # both characters become a line break, on purpose
    depend_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/ //g')
    grep -q 'mariadb-client-core | default-mysql-client' <<<"$depends" ||
        fail "no dependency on the mysql client program"

    local programs=()
    while IFS= read -r f; do
        file -b "$f" | grep -q '^ELF' && programs+=("$f")
    done < <(find "$dir" -type f | sort)
    [ ${#programs[@]} -gt 0 ] || fail "no programs in the package"
    for f in "${programs[@]}"; do
        prog=${f#"$dir"/}
        file -b "$f" | grep -q "$machine.*, stripped" ||
            fail "$prog is not a stripped $arch program"
        for soname in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            pkg=
            for lib in {/usr,}/lib/"$triplet"/"$soname"; do
                [ -n "$pkg" ] || pkg=$(dpkg -S "$lib" "$(readlink -f "$lib")" 2>/dev/null |
                    sed -n '1s/:.*//p' || true)
            done
            [ -n "$pkg" ] || fail "$prog needs $soname, which is not installed here for $arch"
            grep -Fqx "$pkg" <<<"$depend_names" ||
                fail "$prog needs $soname from $pkg, which Depends does not name"
        done
    done
    echo "programs: ${#programs[@]}, stripped $arch programs whose libraries Depends names"
    echo "stripped size of run ($arch): $(stat -c %s "$dir/usr/libexec/collector/run") bytes"
    echo "run needs: $(readelf -d "$dir/usr/libexec/collector/run" |
        sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"

    local pages=0
    while IFS= read -r f; do
        out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$f" 2>&1 >/dev/null) ||
            fail "man cannot render ${f#"$dir"/}: $out"
        [ -z "$out" ] || fail "man warns about ${f#"$dir"/}: $out"
        pages=$((pages + 1))
    done < <(find "$dir/usr/share/man" -type f -name '*.gz' 2>/dev/null | sort)
    [ "$pages" -gt 0 ] || fail "no manual pages in the package"
    echo "manual pages: $pages, rendered without warnings"

    out=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $out"
    if grep -E '^[EW]: ' <<<"$out"; then
        fail "lintian reports errors or warnings (above)"
    fi
    echo "lintian: no errors or warnings"
    # The hardening tags are pedantic or informational: every program is built with the
    # flags of Debian's hardening (stack protector, fortify, PIE, full RELRO with bind-now).
    out=$(lintian --pedantic --display-info "$deb" 2>&1) || true
    if grep -E '^[EWIP]: .*hardening-' <<<"$out"; then
        fail "lintian reports programs built without hardening (above)"
    fi
    echo "lintian: every program hardened (full RELRO with bind-now, PIE, stack protector, fortify)"
}
