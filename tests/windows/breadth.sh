# The 64-bit scenarios: the breadth of what the installer meets in a start
# directory, each run under Wine and checked by its boxes and the listing
# left behind (kits and listings in the notation of tests/README.md).
# Sourced by run.sh once Wine runs; uses lib.sh. First the layer's contract
# tests against Wine's own calls (tests/layer/contract_test.cpp).

# tests_in SOURCE: the tests (Suite.Name) that SOURCE defines for Windows,
# sorted: those inside "#if !defined(_WIN32)" or its "#else" are left out.
tests_in() {
  awk '
    /^#if !defined\(_WIN32\)/ || /^#ifndef _WIN32/ { windows[++depth] = "no"; next }
    /^#if defined\(_WIN32\)/ || /^#ifdef _WIN32/ { windows[++depth] = "yes"; next }
    /^#if/ { windows[++depth] = "either"; next }
    /^#else/ { windows[depth] = windows[depth] == "yes" ? "no" : windows[depth] == "no" ? "yes" : "either"; next }
    /^#endif/ { depth--; next }
    /^TEST(_F)?\(/ {
      for (i = 1; i <= depth; i++) if (windows[i] == "no") next
      name = $0
      sub(/^TEST(_F)?\( */, "", name)
      sub(/\).*/, "", name)
      split(name, part, / *, */)
      print part[1] "." part[2]
    }' "$1" | LC_ALL=C sort
}
# passed_in LOG: the tests that a GoogleTest run's output shows passing, sorted.
passed_in() { tr -d '\r' <"$1" | sed -nE 's/^\[       OK \] ([A-Za-z0-9_]+\.[A-Za-z0-9_]+) \([0-9]+ ms\)$/\1/p' | LC_ALL=C sort; }

# The layer's contract tests against Wine's own calls: the run passes, and
# every test the source defines for Windows ran and passed (GoogleTest 1.12
# passes a run in which no test ran). Told when they run as root, where
# Wine lets root write to and replace read-only files.
start=$(seconds)
contract_expected=$(tests_in tests/layer/contract_test.cpp)
contract_status=0
KORIMBA_WINE_AS_ROOT=$([ "$(id -u)" -eq 0 ] && echo 1 || echo 0) \
  "$wine64" build/win64/tests/windows/layer_contract_tests.exe >"$work/contract.log" 2>&1 || contract_status=$?
if [ "$contract_status" -eq 0 ]; then
  echo "ok: the layer's contract tests against Wine's kernel32"
else
  fail "the layer's contract tests against Wine's kernel32 (exit code $contract_status)"
  sed 's/^/    /' "$work/contract.log"
fi
expect "the layer's contract tests: the $(wc -l <<<"$contract_expected") defined for Windows ran and passed" \
  "$contract_expected" "$(passed_in "$work/contract.log")"
# The runner's control: failures are seen, an assertion ends its test, the
# operands of a failed expectation are evaluated once.
expect "the contract runner's control" '[  FAILED  ] Control.FailedExpectation
[  FAILED  ] Control.FailedAssertion
[       OK ] Control.Passes
exit code 1' "$("$wine64" build/win64/tests/windows/contract_runner_control.exe 2>&1 | tr -d '\r' |
  sed -nE 's/^(\[ +(FAILED|OK) +\] [A-Za-z0-9_.]+) \([0-9]+ ms\)$/\1/p'; echo "exit code ${PIPESTATUS[0]}")"
# The count's control: a run in which no test ran exits 0, and the check
# above would refuse it.
zero_status=0
"$wine64" build/win64/tests/windows/layer_contract_tests.exe --gtest_filter=-* >"$work/contract-none.log" 2>&1 ||
  zero_status=$?
check "the contract tests' count refuses a run of none (exit code $zero_status)" \
  [ "$(passed_in "$work/contract-none.log")" != "$contract_expected" ]
# The caption's leading number, written out in the program, against
# msvcrt's own strtol.
expect "the leading number ends where msvcrt's strtol ends it" "NumberEnd.EndsWhereTheCLibrarysStrtolEnds" \
  "$("$wine64" build/win64/tests/windows/number_end_tests.exe 2>&1 >"$work/number-end.log"; passed_in "$work/number-end.log")"
record "win64 the layer's contract tests" "$start"

kit win64 road a.h b.h k.lib
road_files='INCLUDE/
INCLUDE/a.h
INCLUDE/b.h
LIB/
LIB/k.lib
setup.exe (unchanged)'
scenario win64 road "$(ok_run)" "$road_files"
# A second run finds nothing to move and confirms again.
scenario win64 road "$(ok_run)" "$road_files"

kit win64 replacement a.h=new INCLUDE/a.h=old k.lib=new LIB/k.lib=old LIB/other.lib=kept
scenario win64 replacement "$(ok_run)" 'INCLUDE/
INCLUDE/a.h=new
LIB/
LIB/k.lib=new
LIB/other.lib=kept
setup.exe (unchanged)'

kit win64 upper-case A.H B.h K.LIB m.Lib
scenario win64 upper-case "$(ok_run)" 'INCLUDE/
INCLUDE/A.H
INCLUDE/B.h
LIB/
LIB/K.LIB
LIB/m.Lib
setup.exe (unchanged)'

# Nothing here is a header or a library: the subdirectories appear, empty,
# and a directory whose name matches stays where it is.
kit win64 untouched readme.txt a.hpp a.h.txt lib.c k.lib.bak x.h/
scenario win64 untouched "$(ok_run)" 'INCLUDE/
LIB/
a.h.txt
a.hpp
k.lib.bak
lib.c
readme.txt
setup.exe (unchanged)
x.h/'

# A plain file named INCLUDE: no header can be moved, and the one box says
# which stayed; the libraries move as usual.
kit win64 include-is-a-file INCLUDE=a-plain-file a.h b.h k.lib
scenario win64 include-is-a-file "$(incomplete_run "a.h, b.h.")" 'INCLUDE=a-plain-file
LIB/
LIB/k.lib
a.h
b.h
setup.exe (unchanged)'

# A read-only source is installed, as a file that is not read-only, but
# cannot be deleted: it stays, and is named with the reason. Once the user
# clears the attribute, the next run finishes.
kit win64 read-only a.h b.h k.lib
chmod a-w "$work/read-only/a.h"
scenario win64 read-only "$(incomplete_run "a.h (read-only).$read_only_hint")" 'INCLUDE/
INCLUDE/a.h
INCLUDE/b.h
LIB/
LIB/k.lib
a.h (read-only)
setup.exe (unchanged)'
chmod u+w "$work/read-only/a.h"
label="read-only, once writable" scenario win64 read-only "$(ok_run)" 'INCLUDE/
INCLUDE/a.h
INCLUDE/b.h
LIB/
LIB/k.lib
setup.exe (unchanged)'

# Names Linux allows and Windows forbids. Wine lists them, but cannot open
# them by that name: a:b.h fails as "not found", which once passed for a
# file another run had moved (no word, exit code 0). None is acted on; each
# stays and is named, and the rest of the kit moves.
kit win64 forbidden-names 'a:b.h' 'p|.h' 'q"d.h' 's*.h' ok.h
scenario win64 forbidden-names "$(incomplete_run 'a:b.h, p|.h, q"d.h, s*.h.')" 'INCLUDE/
INCLUDE/ok.h
LIB/
a:b.h
p|.h
q"d.h
s*.h
setup.exe (unchanged)'

# A program writing w.h while the installer runs: it appends a line, the
# installer runs, then it appends a second line and closes. Sharing delete
# (share mode 7), it lets DeleteFileA succeed, the file then goes when the
# writer closes it, and the second line with it; the installer must leave
# such a file alone and name it. The same writer sharing no delete (3) is
# the control: there Windows itself keeps the file.
for share in 7 3; do
  dir=share-writer-$share
  markers=$work/$dir-markers
  kit win64 "$dir" a.h w.h
  mkdir -p "$markers"
  start=$(seconds)
  WRITER_TIMEOUT=300 "$wine64" build/win64/tests/windows/share_writer.exe "$(windows_path "$work/$dir/w.h")" \
    "$share" "$(windows_path "$markers/ready")" "$(windows_path "$markers/go")" >"$markers/writer.out" 2>&1 &
  writer=$!
  for _ in $(seq 1200); do [ -e "$markers/ready" ] && break; sleep 0.1; done
  [ -e "$markers/ready" ] || fail "win64 $dir: the writer did not get ready"
  boxes=$(drive win64 "$dir")
  touch "$markers/go"
  writer_status=0
  wait "$writer" || writer_status=$?
  record "win64 $dir" "$start"
  expect "win64 $dir: boxes" "$(incomplete_run "w.h.")" "$boxes"
  expect "win64 $dir: the writer wrote both lines" "writer: both lines written
exit code 0" "$(tr -d '\r' <"$markers/writer.out"; echo "exit code $writer_status")"
  expect "win64 $dir: files" 'INCLUDE/
INCLUDE/a.h
LIB/
setup.exe (unchanged)
w.h=w.hfirst line
second line' "$(kit_listing win64 "$dir")"
done

# Captions from command lines written exactly as a creator may write them.
kit win64 captions
captions_dir=$(windows_path "$work/captions")
while IFS='|' read -r what command_line caption; do
  label="captions: $what" scenario win64 captions "$(ok_run "$caption")" 'INCLUDE/
LIB/
setup.exe (unchanged)' "$command_line"
done <<EOF
quoted path, trailing space|"$captions_dir\\setup.exe" |setup.exe
quoted path and an argument|"$captions_dir\\setup.exe" /s|setup.exe" /s
a backslash in an argument|"$captions_dir\\setup.exe" D:\\tmp\\x|x
a leading number|12setup.exe|setup.exe
EOF

# Our start-up under a probe WinMain: the x87 control word WinMain begins
# with, its arguments, the command-line tail, and the exit code passed on.
mkdir -p "$work/a folder"
cp build/win64/tests/windows/start_probe.exe "$work/a folder/"
probe=$(windows_path "$work/a folder/start_probe.exe")
tab=$'\t'
while IFS='|' read -r what command_line tail; do
  start=$(seconds)
  expect "win64 start-up: $what" \
    "$(box "start probe" "control word 1332, instance this module, previous null, show 10, tail [$tail]"; echo "exit code: 7")" \
    "$(BOX_COMMAND_LINE=$command_line "$wine64" build/win64/tests/windows/box_driver.exe "$probe" "$(windows_path "$work")" 2>&1)"
  record "win64 start-up: $what" "$start"
done <<EOF
quoted path with a blank, arguments|"$probe"  /s  x|/s  x
quoted path, trailing blank|"$probe" |
bare name, tab and blank, quoted argument|start_probe.exe$tab a "b c"|a "b c"
EOF
