#!/bin/sh
# Fails when trainer code (src/regression, src/classification) declares an
# object with a destructor: a standard container, string, stream, smart
# pointer, lock or thread, or a project class that declares a destructor.
# The host may abandon a trainer call (longjmp) at an interrupt check or an
# allocation, skipping every destructor on the way. Trainer scratch comes
# from the context's transient memory instead.
#
# A line that must hold such an object says why it is safe with a comment
# containing "abandon-safe:" (nothing that may jump runs while it lives).
# worker_team.* is the thread team itself; it runs no abandonable work.
#
# usage: check_trainer_locals.sh <repository root>
root=${1:-.}
status=0
owners='std::(vector|string|basic_string|wstring|unique_ptr|shared_ptr|weak_ptr|map|multimap|unordered_map|set|multiset|unordered_set|list|forward_list|deque|queue|stack|priority_queue|function|thread|jthread|lock_guard|unique_lock|scoped_lock|shared_lock|stringstream|ostringstream|istringstream|fstream|ofstream|ifstream|optional|any|variant|packaged_task|future|promise)\b'
# Project classes that declare a destructor, wherever trainers may reach them.
classes=$(grep -rhoE '~[A-Z][A-Za-z0-9_]*\(' "$root/src" --include='*.h' --include='*.cpp' | sed 's/^~//; s/($//' | sort -u)
files=$(find "$root/src/regression" "$root/src/classification" -name '*.cpp' -o -name '*.h' | grep -v '/worker_team\.' | sort)
for f in $files; do
  found=$(grep -nE "$owners" "$f" | grep -v 'abandon-safe:')
  for c in $classes; do
    # A declaration: the class name, then a variable name (optionally
    # qualified or templated before it), not the class's own definition.
    more=$(grep -nE "(^|[^A-Za-z0-9_~:])([A-Za-z_][A-Za-z0-9_]*::)*$c[[:space:]]*(<[^>]*>)?[[:space:]&*]*[a-z_][A-Za-z0-9_]*[[:space:]]*[({;=]" "$f" |
           grep -vE "(class|struct)[[:space:]]+$c\b|~$c|$c::" | grep -v 'abandon-safe:')
    [ -n "$more" ] && found=$(printf '%s\n%s' "$found" "$more")
  done
  found=$(printf '%s\n' "$found" | sed '/^$/d')
  if [ -n "$found" ]; then
    printf '%s\n' "$found" | sed "s|^|${f#$root/}:|"
    status=1
  fi
done
if [ $status -ne 0 ]; then
  echo "objects with destructors in trainer code: a host that abandons the call would skip them (see tests/check_trainer_locals.sh)"
fi
exit $status
