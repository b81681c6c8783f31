#!/usr/bin/env bash
# BENCHMARKS.md is made of sections, each written whole by one full run of its own benchmark, and a summary
# at the top made from the sections' aims. Nobody edits a figure by hand.
#
#   bench/sections.sh put NAME BODY       writes the section NAME from the file BODY (Markdown: its "## "
#                                         title first), with the run's head (date, commit, cores) under the
#                                         title, in place of the section of that name or at the end; then
#                                         rebuilds the summary
#   bench/sections.sh summary             rebuilds the summary alone
#   bench/sections.sh commit              the commit of the tree as the head names it (for a run's start)
#
# A section lies between "<!-- section NAME -->" and "<!-- end NAME -->". Its aims are its lines of the form
# "- Aim: <what>: <figure> — <verdict>" (verdict: met, missed, impossible, not measured); the summary lists
# them under the section's title and its run. A new benchmark joins by writing its body and calling `put`
# with a name of its own (bench/README.md). BENCHMARKS_FILE names another file (for a try); BENCH_RUN_DATE and
# BENCH_RUN_COMMIT, set when the run began, are the head's date and commit (else: now, and HEAD now).
set -euo pipefail
cd "$(dirname "$0")/.."
file=${BENCHMARKS_FILE:-BENCHMARKS.md}
# Benchmarks run side by side write one at a time.
exec 9>"${TMPDIR:-/tmp}/talvanne-benchmarks-md.lock"
flock 9

# The commit, and whether the tree had changes (other than to this file, which the runs write).
commit_text() {
  local commit
  commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  [ -z "$(git status --porcelain --untracked-files=no -- . ":!$file" 2>/dev/null)" ] || commit="$commit with changes not committed"
  echo "$commit"
}

# The run's head: when, which commit, the machine's cores and those this run was given (a `taskset` of the
# caller).
run_head() {
  local commit given model
  commit=${BENCH_RUN_COMMIT:-$(commit_text)}
  given=$(taskset -pc $$ | sed 's/.*: //')
  model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)
  printf 'Run: %s UTC, commit %s; %s cores (%s), of them %s given to the run (%s cores); Linux %s.' \
    "${BENCH_RUN_DATE:-$(date -u '+%Y-%m-%d %H:%M')}" "$commit" "$(nproc --all)" "$model" "$given" "$(nproc)" "$(uname -r)"
}

rebuild_summary() {
  local tmp
  tmp=$(mktemp)
  awk '
    # First pass: the aims of every section, in the order of the file.
    FNR == NR {
      if (match($0, /^<!-- section [^ ]+ -->$/)) { name = $3; order[++n] = name; next }
      if (name != "" && $0 ~ /^<!-- end /) { name = ""; next }
      if (name != "" && title[name] == "" && /^## /) { title[name] = substr($0, 4); next }
      if (name != "" && head[name] == "" && /^Run: /) { head[name] = $0; next }
      if (name != "" && /^- Aim: /) aims[name] = aims[name] substr($0, 8) "\n"
      next
    }
    # Second pass: the file again, the summary replaced.
    /^<!-- summary -->$/ {
      print
      print ""
      for (k = 1; k <= n; ++k) {
        s = order[k]
        printf "**%s** (`%s`). %s\n\n", title[s], s, head[s]
        if (aims[s] == "") print "- no aim checked by this benchmark\n"
        else {
          count = split(aims[s], lines, "\n")
          for (j = 1; j < count; ++j) print "- " lines[j]
          print ""
        }
      }
      skipping = 1
      next
    }
    /^<!-- end summary -->$/ { skipping = 0 }
    !skipping { print }
  ' "$file" "$file" >"$tmp"
  mv "$tmp" "$file"
}

put_section() {
  local name=$1 body=$2 tmp section
  [[ $name =~ ^[a-z0-9-]+$ ]] || { echo "a section name is lower-case letters, digits and dashes: $name" >&2; exit 2; }
  [ -s "$body" ] || { echo "the section's body $body is empty: nothing written" >&2; exit 1; }
  section=$(mktemp)
  {
    echo "<!-- section $name -->"
    head -n1 "$body"
    echo
    run_head
    echo
    tail -n +2 "$body"
    echo "<!-- end $name -->"
  } >"$section"
  tmp=$(mktemp)
  if grep -qx "<!-- section $name -->" "$file"; then
    awk -v name="$name" -v section="$section" '
      $0 == "<!-- section " name " -->" { while ((getline line < section) > 0) print line; skipping = 1; next }
      skipping && $0 == "<!-- end " name " -->" { skipping = 0; next }
      !skipping { print }
    ' "$file" >"$tmp"
  else
    { cat "$file"; echo; cat "$section"; } >"$tmp"
  fi
  mv "$tmp" "$file"
  rm -f "$section"
  rebuild_summary
}

case ${1:-} in
  put) [ $# -eq 3 ] || { echo "usage: $0 put NAME BODY" >&2; exit 2; }; put_section "$2" "$3" ;;
  summary) rebuild_summary ;;
  commit) commit_text ;;
  *) echo "usage: $0 put NAME BODY | $0 summary | $0 commit" >&2; exit 2 ;;
esac
