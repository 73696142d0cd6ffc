# The checks of a cache folder that tests or builds load files from, as
# root too, shared by tests/nvidia/fetch-nvidia.sh and
# scripts/fetch-arm64-libraries.sh (sourced; each defines say() first):
# trusted FOLDER refuses a folder, or a folder above it, that another user
# owns or can write to; unchanged FOLDER refuses one whose files differ
# from the list of hashes (.sha256) that `inventory` recorded when it was
# unpacked.
me="$(id -u)"
hashes=.sha256

# Fails, saying why, when `path` is owned by someone other than this user
# or root, or when another user can write to it (a folder with the sticky
# bit, as /tmp, only when `sticky_ok`).
owned_safely() {
  local path="$1" sticky_ok="${2:-false}" owner mode
  owner="$(stat -c %u -- "$path")" mode="$(stat -c %a -- "$path")"
  if [[ "$owner" != "$me" && "$owner" != 0 ]]; then
    say "refusing $path: it is owned by user $owner"
    return 1
  fi
  if [[ -L "$path" ]]; then return 0; fi
  if (( 8#$mode & 8#022 )) && ! { $sticky_ok && (( 8#$mode & 8#1000 )); }; then
    say "refusing $path: other users can write to it (mode $mode)"
    return 1
  fi
}

# Fails unless this user or root alone can change `folder`, everything in
# it and every folder above it.
trusted() {
  local folder="$1" above entry
  above="$(dirname -- "$folder")"
  while [[ ! -e "$above" ]]; do above="$(dirname -- "$above")"; done
  while :; do
    owned_safely "$above" true || return 1
    [[ "$above" != / ]] || break
    above="$(dirname -- "$above")"
  done
  [[ -e "$folder" ]] || return 0
  while IFS= read -r -d '' entry; do
    owned_safely "$entry" || return 1
  done < <(find "$folder" -print0)
}

# What the folder holds, a line for each file (its SHA-256) and link (its
# target), in a fixed order.
inventory() {
  (cd "$1" && find . ! -name "$hashes" \( -type f -exec sha256sum -- {} + \
     -o -type l -printf 'link:%l  %p\n' \) | LC_ALL=C sort -k 2)
}

# Fails, naming what changed, when the folder differs from its list.
unchanged() {
  local folder="$1" changes
  if [[ ! -f "$folder/$hashes" ]]; then
    inventory "$folder" >"$folder/$hashes"
    say "recorded the hashes of $folder, unpacked before hashes were kept"
    return 0
  fi
  if ! changes="$(diff <(cat "$folder/$hashes") <(inventory "$folder"))"; then
    say "refusing $folder: its files differ from the hashes recorded when it was unpacked:"
    echo "$changes" | sed -n 's|^[<>] [^ ]*  \./||p' | sort -u | sed 's/^/  /' >&2
    say "remove it and run $0 again to fetch it anew"
    return 1
  fi
}
