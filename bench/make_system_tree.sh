#!/usr/bin/env bash
# A real tree for the whole-unpack benchmarks, copied from this machine's own
# system folders, and the client directory that holds it as archives.
#
#   bench/make_system_tree.sh BUILD_DIR DEST
#
# DEST/tree      copies of /usr/share/doc, /usr/include, /usr/share/locale,
#                /usr/share/man, /usr/lib/python3 and /usr/share/i18n (those
#                that exist) as doc/, include/, locale/, man/, python3/ and
#                i18n/: regular files and directories only (symbolic links and
#                other special files dropped, hard links copied as separate
#                files). man/man1 is the large directory (about 18,000 files
#                on a Debian machine with the usual tools); when no directory
#                reaches MIN_DIR files, a directory flat/ of copies of every
#                man page (renamed by section, so that none collide) is added.
# DEST/tree.tar  the same tree, uncompressed, for tar -xf.
# DEST/client/   data.grf, edata000.grf, ...: the tree packed by
#                `quarlex-cli pack`, top-level folders grouped so that no
#                archive exceeds 32,000 entries.
# DEST/.complete written last; when it exists nothing is rebuilt.
#
# Environment: MIN_FILES [40000], MIN_DIR [15000], MAX_ENTRIES [32000].
set -euo pipefail
build=$(realpath "$1")
dest=$(realpath -m "$2")
min_files=${MIN_FILES:-40000}
min_dir=${MIN_DIR:-15000}
max_entries=${MAX_ENTRIES:-32000}
cli=$build/quarlex-cli

[ -f "$dest/.complete" ] && exit 0
rm -rf "$dest" && mkdir -p "$dest/tree"
tree=$dest/tree

sources=(doc:/usr/share/doc include:/usr/include locale:/usr/share/locale
  man:/usr/share/man python3:/usr/lib/python3 i18n:/usr/share/i18n)
for pair in "${sources[@]}"; do
  name=${pair%%:*} src=${pair#*:}
  [ -d "$src" ] || continue
  # Unreadable files are left out rather than failing the copy.
  cp -r --no-preserve=all "$src" "$tree/$name" 2>/dev/null || true
done
find "$tree" ! -type f ! -type d -delete
find "$tree" -type f ! -readable -delete

largest_dir() { find "$tree" -type f -printf '%h\n' | sort | uniq -c | sort -rn | head -1; }
read -r count _ < <(largest_dir)
if ((count < min_dir)) && [ -d "$tree/man" ]; then
  mkdir -p "$tree/flat"
  find "$tree/man" -type f | while read -r f; do
    rel=${f#"$tree/man/"}
    cp "$f" "$tree/flat/${rel//\//_}"
  done
  echo "no directory of $min_dir files: added flat/, every man page in one directory" >&2
fi

files=$(find "$tree" -type f | wc -l)
if ((files < min_files)); then
  echo "only $files files under $tree (want $min_files)" >&2
  exit 1
fi

tar -cf "$dest/tree.tar.part" -C "$tree" . && mv "$dest/tree.tar.part" "$dest/tree.tar"

# Group the top-level folders into parts of at most max_entries entries
# (directories count), largest first, each into the first part with room.
mkdir -p "$dest/parts" "$dest/client"
declare -a part_size=()
while read -r entries name; do
  if ((entries > max_entries)); then
    echo "$name alone has $entries entries, more than $max_entries" >&2
    exit 1
  fi
  placed=
  for i in "${!part_size[@]}"; do
    if ((part_size[i] + entries <= max_entries)); then
      part_size[i]=$((part_size[i] + entries)) placed=$i
      break
    fi
  done
  if [ -z "$placed" ]; then
    placed=${#part_size[@]}
    part_size+=("$entries")
  fi
  mkdir -p "$dest/parts/$placed"
  cp -al "$tree/$name" "$dest/parts/$placed/$name"
done < <(for d in "$tree"/*/; do
  d=${d%/}
  echo "$(find "$d" | wc -l) $(basename "$d")"
done | sort -rn)

for i in "${!part_size[@]}"; do
  if ((i == 0)); then archive=data.grf; else archive=$(printf 'edata%03d.grf' $((i - 1))); fi
  "$cli" pack "$dest/parts/$i/" "$dest/client/$archive"
done
rm -rf "$dest/parts"

dirs=$(find "$tree" -mindepth 1 -type d | wc -l)
bytes=$(du -sb --apparent-size "$tree" | cut -f1)
read -r count where < <(largest_dir)
echo "$files files, $dirs directories, $((bytes >> 20)) MiB; largest directory ${where#"$tree/"} with $count files" |
  tee "$dest/summary"
touch "$dest/.complete"
