#!/usr/bin/env bash
# check-image.sh OBJDUMP IMAGE PORTCLS_DEF
# Checks a kernel image of the driver as Windows will load it: a PE32 image of
# the native subsystem with a .reloc section, importing only from ntoskrnl.exe,
# HAL.dll, USBD.SYS and portcls.sys, portcls's functions by their undecorated
# names and only those that PORTCLS_DEF lists, from USBD.SYS exactly the two
# configuration functions, none of ntoskrnl's that Windows 2000 or wine lacks,
# exporting no name, and without global constructors (nothing runs them in a
# driver).
#
# check-image.sh --allowlist NAMES OBJDUMP IMAGE
# The 98/ME form: a PE32 image of the native subsystem with a .reloc section,
# importing only from ntoskrnl.exe, HAL.dll and USBD.SYS, only the functions
# that the file NAMES lists (one a line) and none of those that Windows 98/ME
# lacks, exporting no name, without global constructors.
#
# check-image.sh --user-program OBJDUMP PROGRAM
# Checks a user-mode test program as the package's parts are built: a PE32
# image of the console subsystem importing from KERNEL32.dll and ADVAPI32.dll
# only.
#
# Either form takes --x64 first for an image built for x86-64: a PE32+ image
# (whose constructor list holds 8-byte entries).
#
# Prints each finding and exits 1 when there is one.
set -euo pipefail
form=PE32 magic=010b entry_bytes=4
if [[ $1 == --x64 ]]; then
  form=PE32+ magic=020b entry_bytes=8
  shift
fi
user=0
if [[ $1 == --user-program ]]; then
  user=1
  shift
fi
allowlist=
if [[ $1 == --allowlist ]]; then
  allowlist=$2
  shift 2
fi
objdump=$1 image=$2 def=${3:-}

dump=$("$objdump" -p "$image")
findings=0
finding() {
  echo "$image: $*"
  findings=$((findings + 1))
}

dlls=$(awk '/^[[:space:]]*DLL Name:/ { print $3 }' <<<"$dump")
grep -Eq "^Magic[[:space:]]+$magic" <<<"$dump" || finding "not a $form image (Magic is not $magic)"
if ((user)); then
  grep -Eq '^Subsystem[[:space:]]+00000003' <<<"$dump" || finding "subsystem is not 3 (console)"
  while read -r dll; do
    case ${dll,,} in
      kernel32.dll | advapi32.dll) ;;
      *) finding "imports from $dll" ;;
    esac
  done <<<"$dlls"
  ((findings == 0)) || exit 1
  echo "$image: $form, console, imports from $(tr '\n' ' ' <<<"$dlls")only"
  exit 0
fi
grep -Eq '^Subsystem[[:space:]]+00000001' <<<"$dump" || finding "subsystem is not 1 (native)"
grep -q '^PE File Base Relocations' <<<"$dump" || finding "no .reloc section"
# The linker's constructor list (from ___CTOR_LIST__ to ___DTOR_LIST__) holds
# its two end markers and nothing else when no global object needs
# constructing.
symbols=$("$objdump" -t "$image")
ctor_list=$(awk '$NF == "___CTOR_LIST__" { print $(NF - 1) }' <<<"$symbols")
dtor_list=$(awk '$NF == "___DTOR_LIST__" { print $(NF - 1) }' <<<"$symbols")
if [[ -n $ctor_list && -n $dtor_list ]] && ((dtor_list - ctor_list > 2 * entry_bytes)); then
  finding "has global constructors ($(((dtor_list - ctor_list) / entry_bytes - 2)) in its constructor list)"
fi

# One line per imported function: DLL, then name.
imports=$(awk '
  /^[[:space:]]*DLL Name:/ { dll = $3; in_dll = 1; next }
  in_dll && /^[[:space:]]*vma:/ { next }
  in_dll && NF == 0 { in_dll = 0; next }
  in_dll && NF >= 3 { print dll, $3 }
' <<<"$dump")

if [[ -n $allowlist ]]; then
  while read -r dll; do
    [[ -n $dll ]] || continue
    case ${dll,,} in
      ntoskrnl.exe | hal.dll | usbd.sys) ;;
      *) finding "imports from $dll" ;;
    esac
  done <<<"$dlls"
  # Calls only Windows 2000/XP has, and the port class and kernel streaming,
  # which Windows 98/ME lacks.
  while read -r dll name; do
    [[ -n $name ]] || continue
    case $name in
      IoReuseIrp | MmMapLockedPagesSpecifyCache | IoRegisterShutdownNotification | IoAllocateWorkItem | \
        IoQueueWorkItem | IoFreeWorkItem | Pc* | Ks*)
        finding "imports $name from $dll, which Windows 98/ME does not have" ;;
      *) grep -qx -- "$name" "$allowlist" || finding "imports $name from $dll, which is not in $(basename "$allowlist")" ;;
    esac
  done <<<"$imports"
else
  # portcls's names as the import library makes them: the .def file's, without
  # the stdcall decoration.
  portcls_names=$(sed -n 's/^\(Pc[A-Za-z]*\)@[0-9]*$/\1/p' "$def")

  while read -r dll; do
    [[ -n $dll ]] || continue
    case ${dll,,} in
      ntoskrnl.exe | hal.dll | usbd.sys | portcls.sys) ;;
      *) finding "imports from $dll" ;;
    esac
  done <<<"$dlls"

  # usbd.sys's functions that the driver uses, every one of them.
  usbd_names="USBD_CreateConfigurationRequest USBD_ParseConfigurationDescriptor"
  for name in $usbd_names; do
    grep -qix "usbd.sys $name" <<<"$imports" || finding "does not import $name from USBD.SYS"
  done
  while read -r dll name; do
    [[ ${dll,,} == usbd.sys ]] || continue
    grep -qw -- "$name" <<<"$usbd_names" || finding "imports $name from $dll, which is not among the USB functions it uses"
  done <<<"$imports"

  # Kernel functions the image must not import: Windows 2000 lacks the first
  # (it would refuse to load the driver); wine's kernel layer has only stubs of
  # the others, whose first call ends the driver host (the spin lock forms of
  # DISPATCH_LEVEL are refused below).
  refused_kernel_names="KeFlushQueuedDpcs"
  refused_wine_names="KeRemoveQueueDpc KeReadStateTimer"
  while read -r dll name; do
    [[ ${dll,,} == ntoskrnl.exe ]] || continue
    if grep -qw -- "$name" <<<"$refused_kernel_names"; then
      finding "imports $name from $dll, which Windows 2000 does not have"
    elif grep -qw -- "$name" <<<"$refused_wine_names"; then
      finding "imports $name from $dll, which wine does not implement"
    fi
  done <<<"$imports"

  while read -r dll name; do
    [[ ${dll,,} == portcls.sys ]] || continue
    if [[ $name == *@* || $name == _* ]]; then
      finding "imports the decorated name $name from $dll"
    elif ! grep -qx "$name" <<<"$portcls_names"; then
      finding "imports $name from $dll, which is not among the port class's functions"
    fi
  done <<<"$imports"
fi

# Spin locks are taken with KeAcquireSpinLock at every level: the forms that
# assume DISPATCH_LEVEL import functions wine does not implement (a call ends
# the driver host), and the image runs under wine.
while read -r dll name; do
  case $name in
    Kef*SpinLock*DpcLevel | Ke*SpinLockAtDpcLevel | Ke*SpinLockFromDpcLevel)
      finding "imports $name from $dll, which wine does not implement: take spin locks with KeAcquireSpinLock" ;;
  esac
done <<<"$imports"

# Exported names follow the "[Ordinal/Name Pointer] Table" heading.
exports=$(awk '
  /^\[Ordinal\/Name Pointer\] Table/ { in_table = 1; next }
  in_table && NF == 0 { in_table = 0 }
  in_table && /\[/ { print $NF }
' <<<"$dump")
if [[ -n $exports ]]; then
  finding "exports $(tr '\n' ' ' <<<"$exports")"
fi

if ((findings > 0)); then
  exit 1
fi
echo "$image: $form, native, imports $(wc -l <<<"$imports") functions, no export, relocatable"
