# photos.sh - sourced by the benchmark scripts: the benchmark photos, fetched once.
#
# ensure_photos DIR NAME: when DIR holds no *.jpg, fills it with the 12 real photographs of the
# workplace's make-photo-corpus.sh (beside the checkout, or at its usual place); NAME (the
# calling script's) begins the message when neither is there, and the script ends.
ensure_photos() {
  local photos=$1 name=$2 here candidate
  compgen -G "$photos/*.jpg" >/dev/null && return 0
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  for candidate in "$here/../shared/scripts/make-photo-corpus.sh" /work/shared/scripts/make-photo-corpus.sh; do
    [ -x "$candidate" ] && { "$candidate" "$photos"; return; }
  done
  echo "$name: no photos in $photos and no make-photo-corpus.sh" >&2
  exit 1
}
