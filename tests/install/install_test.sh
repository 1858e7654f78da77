#!/bin/bash
# Installs the build tree into a temporary prefix and makes its Debian
# package, then checks both as a user would find them: the programs run,
# the man pages render, the completion completes, the package's control
# data is right. Nothing outside the temporary directory is touched: the
# package is unpacked with dpkg-deb -x, never installed.
# Usage: install_test.sh BUILD_DIR
set -uo pipefail
BUILD=$1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/korvel-install.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check_file() { [ -f "$1" ] || fail "missing $1"; }

programs="korvelupdate korvelpack korvel-sim korvel-line"

# --- cmake --install
PREFIX=$WORK/prefix
cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; fail "cmake --install"; }
for p in $programs; do
  [ -x "$PREFIX/bin/$p" ] || fail "bin/$p not installed or not executable"
  check_file "$PREFIX/share/man/man1/$p.1.gz"
  # man renders the page without a complaint.
  out=$(MANWIDTH=80 man -l "$PREFIX/share/man/man1/$p.1.gz" 2>&1 >/dev/null)
  [ -z "$out" ] || fail "man $p: $out"
  MANWIDTH=80 man -l "$PREFIX/share/man/man1/$p.1.gz" 2>/dev/null | grep -q "^NAME" || fail "man $p shows no NAME section"
done
check_file "$PREFIX/share/doc/korvelupdate/README.md"
check_file "$PREFIX/share/bash-completion/completions/korvelupdate"
"$PREFIX/bin/korvelupdate" --version | grep -q "^KorvelUpdate  v" || fail "installed korvelupdate --version"
unexpected=$(cd "$PREFIX" && find . -type f | grep -v -E '^\./(bin/korvel[a-z-]*|share/man/man1/korvel[a-z-]*\.1\.gz|share/doc/korvelupdate/README\.md|share/bash-completion/completions/korvelupdate)$')
[ -z "$unexpected" ] || fail "files installed that do not belong: $unexpected"

# --- bash completion: options, and the ports --list-ports shows after -c=
complete_words() {  # complete_words LINE -> the completions, one a line
  bash -c '
    source "$1"
    COMP_LINE=$2; COMP_POINT=${#COMP_LINE}
    read -r -a COMP_WORDS <<<"$COMP_LINE"
    [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _korvelupdate
    printf "%s\n" "${COMPREPLY[@]}"' _ "$PREFIX/share/bash-completion/completions/korvelupdate" "$1"
}
[ "$(complete_words "$PREFIX/bin/korvelupdate --list")" = "--list-ports" ] || fail "completion of --list"
[ "$(complete_words "$PREFIX/bin/korvelupdate -dev")" = "-devtyp=" ] || fail "completion of -dev"
want=$("$PREFIX/bin/korvelupdate" --list-ports | awk '{print $1}')
got=$(complete_words "$PREFIX/bin/korvelupdate -c=")
[ "$got" = "$want" ] || fail "completion of -c= gave '$got', --list-ports shows '$want'"

# --- the Debian package
cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/package" >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log"; fail "cpack"; }
deb=$(ls "$WORK"/package/korvelupdate_*_*.deb 2>/dev/null | head -1)
if [ -z "$deb" ]; then
  fail "no .deb made"
else
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = korvelupdate ] || fail "Package: $(field Package)"
  [ "$(field Section)" = electronics ] || fail "Section: $(field Section)"
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
  field Depends | grep -q "libc6" || fail "Depends without libc6: $(field Depends)"
  field Depends | grep -q "libstdc++6" || fail "Depends without libstdc++6: $(field Depends)"
  [ "$(field Description | head -1)" = "firmware updater for KORVEL timing devices" ] || fail "Description: $(field Description)"
  [ "$(field Description | wc -l)" -gt 1 ] || fail "no long description"
  [ -n "$(field Maintainer)" ] || fail "no Maintainer"
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for p in $programs; do
    grep -qx "./usr/bin/$p" <<<"$contents" || fail "package lacks /usr/bin/$p"
    grep -qx "./usr/share/man/man1/$p.1.gz" <<<"$contents" || fail "package lacks the man page of $p"
  done
  grep -qx "./usr/share/doc/korvelupdate/README.md" <<<"$contents" || fail "package lacks the README"
  grep -qx "./usr/share/bash-completion/completions/korvelupdate" <<<"$contents" || fail "package lacks the completion"
  # Unpacked, not installed: the programs run from there.
  dpkg-deb -x "$deb" "$WORK/root" || fail "dpkg-deb -x"
  "$WORK/root/usr/bin/korvelupdate" --version | grep -q "^KorvelUpdate  v" || fail "packaged korvelupdate --version"
  for p in korvelpack korvel-sim korvel-line; do
    "$WORK/root/usr/bin/$p" --help >/dev/null 2>&1 || fail "packaged $p --help"
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "install and package: $failures failure(s)"
  exit 1
fi
echo "install and package: all checks passed"
