# Prints the firmware's memory budget after linking:
#   cmake -DSIZE=<arm-none-eabi-size> -DELF=<kestrel.elf> -P size_report.cmake
# The report names the image after the ELF file.
# Flash = everything loaded into flash (code, constants, the .data image);
# static RAM = .data + .bss + the fixed heap; the stack is reported apart.
# Exceeding a budget is reported loudly but does not fail the build.
set(KESTREL_FLASH_BUDGET 65536)
set(KESTREL_STATIC_RAM_BUDGET 8192)

execute_process(COMMAND ${SIZE} -A -d ${ELF} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "size report: cannot read ${ELF}")
endif()

get_filename_component(image ${ELF} NAME_WE)
set(flash 0)
set(ram 0)
set(stack 0)
string(REPLACE "\n" ";" lines "${out}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([.][A-Za-z_.]+)[ \t]+([0-9]+)[ \t]+([0-9]+)")
    set(name ${CMAKE_MATCH_1})
    set(size ${CMAKE_MATCH_2})
    set(addr ${CMAKE_MATCH_3})
    if(name STREQUAL ".stack")
      math(EXPR stack "${stack} + ${size}")
    elseif(name MATCHES "^[.](data|bss|heap)$")
      math(EXPR ram "${ram} + ${size}")
      if(name STREQUAL ".data")
        math(EXPR flash "${flash} + ${size}")
      endif()
    elseif(addr GREATER_EQUAL 134217728 AND addr LESS 134742016)  # 0x08000000 .. +512 KiB
      math(EXPR flash "${flash} + ${size}")
    endif()
  endif()
endforeach()

message(STATUS "${image}: flash ${flash} B of ${KESTREL_FLASH_BUDGET} B budget; "
               "static RAM ${ram} B (data + bss + heap) of ${KESTREL_STATIC_RAM_BUDGET} B budget; "
               "stack ${stack} B")
if(flash GREATER KESTREL_FLASH_BUDGET)
  message(WARNING "${image}: flash use ${flash} B exceeds the ${KESTREL_FLASH_BUDGET} B budget")
endif()
if(ram GREATER KESTREL_STATIC_RAM_BUDGET)
  message(WARNING "${image}: static RAM ${ram} B exceeds the ${KESTREL_STATIC_RAM_BUDGET} B budget")
endif()
