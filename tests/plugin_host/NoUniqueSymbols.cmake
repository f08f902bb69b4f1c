# Fails when a plug-in file exports a GNU_UNIQUE symbol: the loader never
# unloads a library holding one, and later copies bind to the first copy's.
#   cmake -DREADELF=<readelf> -DPLUGINS=<file;file...> -P NoUniqueSymbols.cmake
if(NOT READELF OR NOT PLUGINS)
  message(FATAL_ERROR "usage: -DREADELF=... -DPLUGINS=file;file... -P NoUniqueSymbols.cmake")
endif()
set(failed FALSE)
foreach(plugin IN LISTS PLUGINS)
  execute_process(COMMAND ${READELF} -W --dyn-syms ${plugin}
    RESULT_VARIABLE result OUTPUT_VARIABLE symbols ERROR_VARIABLE errors)
  # A table that was not read would hide every symbol: it must list at least
  # one defined global export.
  if(NOT result EQUAL 0 OR NOT symbols MATCHES "GLOBAL +DEFAULT +[0-9]+ ")
    message(SEND_ERROR "${plugin}: no dynamic symbol table read (${result}): ${errors}")
    set(failed TRUE)
    continue()
  endif()
  string(REGEX MATCHALL "[^\n]* UNIQUE [^\n]*" unique "${symbols}")
  if(unique)
    list(JOIN unique "\n  " lines)
    message(SEND_ERROR "${plugin} exports GNU_UNIQUE symbols:\n  ${lines}")
    set(failed TRUE)
  else()
    message(STATUS "${plugin}: no GNU_UNIQUE symbol")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "build every plug-in with -fno-gnu-unique")
endif()
