#!/usr/bin/env bash
# translations-complete.sh WORK SOURCES TS...: fails when a text of the window's sources has no
# finished translation in one of the .ts files (lupdate on a copy, then lrelease's count).
set -euo pipefail
work=$1 sources=$2
shift 2
tools=$(dirname "$(command -v lupdate || echo /usr/lib/qt6/bin/lupdate)")
[ -x "$tools/lupdate" ] || tools=/usr/lib/qt6/bin
mkdir -p "$work"
status=0
for ts in "$@"; do
  copy=$work/$(basename "$ts")
  cp "$ts" "$copy"
  "$tools/lupdate" -silent -source-language zh_CN -no-obsolete -locations none "$sources" -ts "$copy"
  report=$("$tools/lrelease" "$copy" -qm "$work/check.qm")
  echo "$(basename "$ts"): $report"
  if ! grep -q ' 0 unfinished' <<<"$report" || grep -q 'untranslated' <<<"$report"; then
    echo "FAIL: $(basename "$ts") lacks translations (update it: cmake --build build --target update_translations)"
    diff <(grep -o '<source>.*</source>' "$ts") <(grep -o '<source>.*</source>' "$copy") || true
    status=1
  fi
done
exit $status
