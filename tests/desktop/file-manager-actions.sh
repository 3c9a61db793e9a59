#!/usr/bin/env bash
# Runs every action of the launcher and the file managers as each file manager would, on
# pictures whose names have spaces and Chinese letters, and checks the copies they give:
#   file-manager-actions.sh BIN_FOLDER SHARE_FOLDER TEST_DATA
# BIN_FOLDER holds pixtrim and pixtrim-window (the actions name "pixtrim"); SHARE_FOLDER is the
# share/ folder the build wrote (applications/, kio/servicemenus/, nemo/actions/).
set -euo pipefail
bin=$(realpath "$1") share=$(realpath "$2") data=$(realpath "$3")
export PATH=$bin:$PATH
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# The window's settings, its hand-over socket and the per-user actions stay in here.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export TMPDIR=$work/tmp XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$TMPDIR" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset LC_ALL LC_MESSAGES
export LANG=C.UTF-8

fail() {
  echo "FAIL: $*" >&2
  [ -s "$work/run.log" ] && cat "$work/run.log" >&2
  exit 1
}

# A fresh folder of two pictures for each action.
fresh_pictures() {
  folder=$work/pictures/$1
  mkdir -p "$folder"
  cp "$data/jpeg/display-p3-cjpeg.jpg" "$folder/照片 2.jpg"
  cp "$data/heic/turned-irot.heic" "$folder/my photo.heic"
  files=("$folder/照片 2.jpg" "$folder/my photo.heic")
}

# What the preset's options promise: the folder named by the size and the copies' extensions.
expect_copies() {
  local options=$1 size=800 heic_copy="my photo.heic"
  [[ $options =~ --size\ ([0-9]+) ]] && size=${BASH_REMATCH[1]}
  [[ $options == *"--to jpg"* ]] && heic_copy="my photo.jpg"
  local copy
  for copy in "照片 2.jpg" "$heic_copy"; do
    [ -s "$folder/$size/$copy" ] || fail "$2: no $size/$copy"
  done
  djpeg "$folder/$size/照片 2.jpg" | sed -n 2p | grep -Eq "^($size [0-9]+|[0-9]+ $size)$" ||
    fail "$2: $size/照片 2.jpg is not $size pixels on its longer side"
  if [[ $options == *"--to jpg"* ]]; then
    djpeg "$folder/$size/$heic_copy" >/dev/null || fail "$2: $size/$heic_copy is not a JPEG"
  fi
}

# Runs a command for an action with OPTIONS; one that opens the window is left until its
# copies are there.
run_action() {
  local name=$1 options=$2
  shift 2
  if [[ " $options " == *" --window "* ]]; then
    QT_QPA_PLATFORM=offscreen "$@" >"$work/run.log" 2>&1 &
    pids+=($!)
    local deadline=$((SECONDS + 30))
    until [ -s "$folder/800/照片 2.jpg" ] && [ -s "$folder/800/my photo.heic" ]; do
      [ $SECONDS -lt $deadline ] || fail "$name: the window made no copies"
      sleep 0.2
    done
    sleep 0.5
    kill "${pids[-1]}" 2>/dev/null || true
    wait "${pids[-1]}" 2>/dev/null || true
  else
    "$@" >"$work/run.log" 2>&1 || fail "$name: exit status $?"
  fi
}

# The value of KEY in group GROUP of a desktop file.
desktop_key() {
  awk -v group="[$2]" -v key="$3" '
    /^\[/ { inside = ($0 == group) }
    inside && index($0, key "=") == 1 { print substr($0, length(key) + 2); exit }' "$1"
}

# Desktop entries and Dolphin: %F is the files, each one word; the line is not read by a shell.
run_desktop_exec() {
  local name=$1 exec=$2 words word argv=()
  read -ra words <<<"$exec"
  for word in "${words[@]}"; do
    if [ "$word" = %F ]; then argv+=("${files[@]}"); else argv+=("$word"); fi
  done
  run_action "$name" "$exec" "${argv[@]}"
  expect_copies "$exec" "$name"
}

# Nemo (Quote=double) and Thunar put each path between quotes into the line and read it as a
# shell would.
run_quoted_exec() {
  local name=$1 exec=$2 quote=$3 list="" file
  for file in "${files[@]}"; do
    if [ "$quote" = double ]; then list+=" \"$file\""; else list+=" $(printf %q "$file")"; fi
  done
  local line=${exec//%F/$list}
  eval "set -- $line"
  run_action "$name" "$exec" "$@"
  expect_copies "$exec" "$name"
}

checked=0
entry=$share/applications/io.github.pixtrim.Pixtrim.desktop
for action in $(desktop_key "$entry" "Desktop Entry" Actions | tr ';' ' '); do
  fresh_pictures "entry-$action"
  run_desktop_exec "desktop entry $action" "$(desktop_key "$entry" "Desktop Action $action" Exec)"
  checked=$((checked + 1))
done
fresh_pictures entry-open
run_desktop_exec "desktop entry Exec" "$(desktop_key "$entry" "Desktop Entry" Exec)"

menu=$share/kio/servicemenus/pixtrim-servicemenu.desktop
[ -x "$menu" ] || fail "the Dolphin service menu is not executable"
for action in $(desktop_key "$menu" "Desktop Entry" Actions | tr ';' ' '); do
  fresh_pictures "dolphin-$action"
  run_desktop_exec "Dolphin $action" "$(desktop_key "$menu" "Desktop Action $action" Exec)"
done

for nemo in "$share"/nemo/actions/*.nemo_action; do
  [ "$(desktop_key "$nemo" "Nemo Action" Quote)" = double ] || fail "$nemo: not Quote=double"
  [ "$(desktop_key "$nemo" "Nemo Action" Selection)" = notnone ] || fail "$nemo: not Selection=notnone"
  fresh_pictures "nemo-$(basename "$nemo")"
  run_quoted_exec "Nemo $(basename "$nemo")" "$(desktop_key "$nemo" "Nemo Action" Exec)" double
done

# The per-user actions: twice, the second time changing nothing; another program's Thunar
# action stays.
mkdir -p "$XDG_CONFIG_HOME/Thunar"
cat >"$XDG_CONFIG_HOME/Thunar/uca.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<actions>
<action><icon>utilities-terminal</icon><name>Open Terminal Here</name><unique-id>1-1</unique-id><command>exo-open --working-directory %f --launch TerminalEmulator</command><description></description><patterns>*</patterns><directories/></action>
</actions>
XML
pixtrim --install-file-manager-actions >"$work/install1.log" || fail "the install failed: $(cat "$work/install1.log")"
cp "$XDG_CONFIG_HOME/Thunar/uca.xml" "$work/uca-after-first.xml"
pixtrim --install-file-manager-actions >"$work/install2.log" || fail "the second install failed"
cat "$work/install1.log" "$work/install2.log"
grep -q "already there" "$work/install2.log" || fail "the second install did not say the scripts were there"
cmp -s "$XDG_CONFIG_HOME/Thunar/uca.xml" "$work/uca-after-first.xml" || fail "the second install changed uca.xml"
grep -q "<unique-id>1-1</unique-id>" "$XDG_CONFIG_HOME/Thunar/uca.xml" || fail "uca.xml lost its own action"
[ "$(grep -c "<unique-id>pixtrim-" "$XDG_CONFIG_HOME/Thunar/uca.xml")" = 4 ] || fail "uca.xml lacks the four actions"

for script in "$XDG_DATA_HOME"/nautilus/scripts/Pixtrim/*; do
  [ -x "$script" ] || fail "$script is not executable"
  fresh_pictures "nautilus-$(basename "$script")"
  options=$(sed -n 's/^exec [^ ]* \(.*\) -- "\$@"$/\1/p' "$script")
  (cd "$folder" && run_action "Nautilus $(basename "$script")" "$options" "$script" "${files[@]}")
  expect_copies "$options" "Nautilus $(basename "$script")"
done

while read -r command; do
  command=${command//&amp;/&}
  command=${command//&quot;/\"}
  command=${command//&lt;/<}
  command=${command//&gt;/>}
  fresh_pictures "thunar-$((checked++))"
  run_quoted_exec "Thunar $command" "$command" single
done < <(sed -n 's|.*<command>\(.*pixtrim.*\)</command>.*|\1|p' "$XDG_CONFIG_HOME/Thunar/uca.xml")

echo "PASS: every action of the desktop entry, Dolphin, Nemo, Nautilus and Thunar made its copies"
