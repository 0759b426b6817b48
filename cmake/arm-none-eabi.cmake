# Cross toolchain for the Kestrel firmware: STM32F103 (Cortex-M3, Thumb-2, no FPU),
# arm-none-eabi GCC with newlib-nano.
#
#   cmake -S firmware -B build-fw -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KESTREL_TOOLCHAIN_PREFIX arm-none-eabi- CACHE STRING "Prefix of the cross tools")

find_program(CMAKE_C_COMPILER   ${KESTREL_TOOLCHAIN_PREFIX}gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER ${KESTREL_TOOLCHAIN_PREFIX}g++ REQUIRED)
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})
find_program(CMAKE_OBJCOPY ${KESTREL_TOOLCHAIN_PREFIX}objcopy REQUIRED)
find_program(CMAKE_OBJDUMP ${KESTREL_TOOLCHAIN_PREFIX}objdump REQUIRED)
find_program(CMAKE_SIZE    ${KESTREL_TOOLCHAIN_PREFIX}size REQUIRED)

# There is no operating system to link a test program against: let CMake's
# compiler checks build a static library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(KESTREL_CPU_FLAGS "-mcpu=cortex-m3 -mthumb -mfloat-abi=soft")
set(KESTREL_COMMON_FLAGS "${KESTREL_CPU_FLAGS} -ffunction-sections -fdata-sections -g")

set(CMAKE_C_FLAGS_INIT   "${KESTREL_COMMON_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${KESTREL_COMMON_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${KESTREL_CPU_FLAGS} -g")
# newlib-nano, with floating-point conversions in the printf family.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${KESTREL_CPU_FLAGS} --specs=nano.specs -u _printf_float")

# Look for programs on the host, for libraries and headers only in the cross sysroot.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
