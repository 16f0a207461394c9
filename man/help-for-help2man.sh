#!/bin/sh
# Runs a program with the options help2man gives and hands on its output in the form help2man reads: the
# first usage line starting "Usage:", each further one "  or:". Other lines pass as they are.
#   help-for-help2man.sh PROGRAM OPTION...
program=$1
shift
text=$("$program" "$@") || exit
printf '%s\n' "$text" | awk -v name="$(basename "$program")" '
  NR == 1 && tolower($1) == "usage:" { sub(/^[^:]*:[ \t]*/, ""); print "Usage: " $0; usage = 1; next }
  usage && $1 == name { sub(/^[ \t]+/, ""); print "  or: " $0; next }
  { usage = 0; print }'
