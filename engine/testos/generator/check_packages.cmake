# Fails unless every file of FILES (the standard test OS packages another
# tree writes, KWO_TESTOS_FROM) is there.
set(missing "")
foreach(f IN LISTS FILES)
  if(NOT EXISTS ${f})
    list(APPEND missing ${f})
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " shown)
  message(FATAL_ERROR "the test OS packages this tree reads are missing:\n  ${shown}\n"
                      "the tree that writes them builds its target kwo_testos_packages (./dev does that first)")
endif()
