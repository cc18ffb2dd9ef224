# The loopback ports the test twins of the program talk to are compiled into
# them, so each build folder gets its own: derived from the folder's path (two
# clones, or a clone's sanitizer builds, never share one) and moved on past a
# port something on this machine already listens on. Below the ephemeral range,
# where no outgoing connection takes it meanwhile. Set the cache variable to
# choose one by hand.
function(updater_test_port variable salt description)
  if(DEFINED CACHE{${variable}})
    return()
  endif()
  string(MD5 digest "${CMAKE_BINARY_DIR}|${salt}")
  string(SUBSTRING "${digest}" 0 6 prefix)
  math(EXPR port "0x${prefix} % 12000 + 20000")
  find_package(Python3 QUIET COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    foreach(attempt RANGE 50)
      execute_process(
        COMMAND "${Python3_EXECUTABLE}" -c
                "import socket,sys; s=socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1])))" ${port}
        RESULT_VARIABLE taken OUTPUT_QUIET ERROR_QUIET)
      if(taken EQUAL 0)
        break()
      endif()
      math(EXPR port "(${port} - 20000 + 1) % 12000 + 20000")
    endforeach()
  endif()
  set(${variable} ${port} CACHE STRING "${description}")
endfunction()
