#!/usr/bin/env bash
# Validates the desktop files the build wrote (SHARE_FOLDER: its share/ folder) with the
# desktop's own checkers: the desktop entry and the software centres' metadata must pass
# clean. The Dolphin service menu is KDE's kind of desktop file (Type=Service with MimeType
# and Actions, which the checker allows only for applications): those two findings are its
# format's, any other is a fault.
set -euo pipefail
share=$(realpath "$1")
status=0
for tool in desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps.sh)"; exit 1; }
done
entry=$share/applications/io.github.pixtrim.Pixtrim.desktop
if ! out=$(desktop-file-validate "$entry" 2>&1) || [ -n "$out" ]; then
  echo "FAIL: $entry: $out"
  status=1
fi
menu=$share/kio/servicemenus/pixtrim-servicemenu.desktop
out=$(desktop-file-validate "$menu" 2>&1 || true)
rest=$(grep -v -E 'key "(MimeType|Actions)" is present in group "Desktop Entry", but the type is "Service"' <<<"$out" || true)
if [ -n "$rest" ]; then
  echo "FAIL: $menu: $rest"
  status=1
fi
metainfo=$share/metainfo/io.github.pixtrim.Pixtrim.metainfo.xml
if ! out=$(appstreamcli validate --no-net "$metainfo" 2>&1); then
  echo "FAIL: $metainfo: $out"
  status=1
fi
[ $status -eq 0 ] && echo "PASS: the desktop entry, the service menu and the metainfo validate"
exit $status
