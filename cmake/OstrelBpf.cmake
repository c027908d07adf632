# The kernel side of the socket event source (Linux): the BPF program compiled with
# clang for the BPF target against this kernel's types (vmlinux.h, dumped from its BTF
# at build time, never kept in the tree), linked and stripped by bpftool, and embedded
# in the collector through the skeleton header bpftool writes from the object.
find_program(OSTREL_BPF_CLANG NAMES clang clang-16 clang-14 REQUIRED)
find_program(OSTREL_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBBPF REQUIRED IMPORTED_TARGET libbpf)

set(OSTREL_BTF_SOURCE /sys/kernel/btf/vmlinux CACHE FILEPATH "The kernel BTF the BPF program is compiled against")
set(bpf_source ${PROJECT_SOURCE_DIR}/src/collector/bpf/socket_events.bpf.c)
set(bpf_abi ${PROJECT_SOURCE_DIR}/src/collector/bpf/socket_events_abi.h)
set(bpf_out ${CMAKE_BINARY_DIR}/generated/bpf)
set(vmlinux_h ${bpf_out}/vmlinux.h)
set(bpf_object ${bpf_out}/socket_events.bpf.o)
set(bpf_linked ${bpf_out}/socket_events.o)
set(OSTREL_BPF_SKELETON ${bpf_out}/socket_events.skel.h)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(bpf_arch arm64)
else()
  set(bpf_arch x86)
endif()

add_custom_command(
  OUTPUT ${vmlinux_h}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${bpf_out}
  COMMAND ${OSTREL_BPFTOOL} btf dump file ${OSTREL_BTF_SOURCE} format c > ${vmlinux_h}
  COMMENT "Dumping the kernel's types for the BPF program"
  VERBATIM)
add_custom_command(
  OUTPUT ${bpf_object}
  COMMAND ${OSTREL_BPF_CLANG} -g -O2 -Wall -Werror -target bpf -D__TARGET_ARCH_${bpf_arch} -I${bpf_out}
          -I${PROJECT_SOURCE_DIR}/src/collector/bpf -c ${bpf_source} -o ${bpf_object}
  DEPENDS ${bpf_source} ${bpf_abi} ${vmlinux_h}
  COMMENT "Compiling the socket events' BPF program"
  VERBATIM)
# bpftool's static link drops the DWARF and keeps the BTF that CO-RE relocates by.
add_custom_command(
  OUTPUT ${OSTREL_BPF_SKELETON}
  COMMAND ${OSTREL_BPFTOOL} gen object ${bpf_linked} ${bpf_object}
  COMMAND ${OSTREL_BPFTOOL} gen skeleton ${bpf_linked} name socket_events > ${OSTREL_BPF_SKELETON}
  DEPENDS ${bpf_object}
  COMMENT "Writing the socket events' BPF skeleton"
  VERBATIM)
add_custom_target(ostrel-bpf-skeleton DEPENDS ${OSTREL_BPF_SKELETON})
