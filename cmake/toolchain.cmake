# Compiler launcher, linker and per-configuration flags.
find_program(BROVAND_CCACHE ccache)
if(BROVAND_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${BROVAND_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${BROVAND_CCACHE})
endif()
# Program links go through a cache of finished programs keyed by everything
# they read (cmake/link-cache.py): a fresh checkout whose objects all come from
# ccache then skips the daemon's LTO link and the gigabyte-sized test links.
option(BROVAND_LINK_CACHE "Reuse the output of a link whose inputs are unchanged" ON)
# (find_package(Python3) would take 3 s of every configure to find it.)
# The system's interpreter first: a version manager's python3 on the PATH is
# often a shell script that takes a sixth of a second before Python starts,
# on every link and every target's unity batches.
find_program(BROVAND_PYTHON3 python3 HINTS /usr/bin)
if(BROVAND_LINK_CACHE AND BROVAND_PYTHON3)
  set(CMAKE_C_LINKER_LAUNCHER ${BROVAND_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/link-cache.py)
  set(CMAKE_CXX_LINKER_LAUNCHER ${BROVAND_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/link-cache.py)
endif()

# Thin static libraries: an archive names its objects instead of holding a
# copy, so a changed object rewrites a small index, not the whole library (the
# test tree's libbrovand.a is 800 MB). The link cache hashes the members.
foreach(_lang C CXX)
  set(CMAKE_${_lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "Build type" FORCE)
endif()

# lld links the test tree fast; it cannot read GCC's LTO objects, so the
# release tree keeps the system linker with the LTO plugin.
find_program(BROVAND_LLD ld.lld)
if(BROVAND_LLD AND NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  if(CMAKE_CROSSCOMPILING)
    # Debian's cross GCC looks for lld only under its target's prefix; the
    # host's lld links every target, and GCC finds it in a -B folder beside
    # the target's libraries, whose path is the same in every checkout (so
    # the link cache's keys are too).
    set(_cross_ld "${BROVAND_SYSROOT}.tools")
    file(MAKE_DIRECTORY "${_cross_ld}")
    file(CREATE_LINK "${BROVAND_LLD}" "${_cross_ld}/ld.lld" SYMBOLIC)
    add_link_options("-B${_cross_ld}/")
  endif()
  add_link_options(-fuse-ld=lld)
endif()

# Test build: ASan and UBSan at -Og. Against -O1, ASan's usual level, the
# tree compiles in a sixth less processor time and the tests take 4 % more;
# the sanitizers check the same. Cheap debug info keeps ccache hits and links
# fast.
set(BROVAND_DEBUG_OPT "-Og" CACHE STRING "Optimization of the test tree's code under test")
set(CMAKE_CXX_FLAGS_DEBUG "${BROVAND_DEBUG_OPT} -g1")
set(CMAKE_C_FLAGS_DEBUG "${BROVAND_DEBUG_OPT} -g1")
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  # A target's toolchain file may narrow the list (cmake/toolchains/).
  if(NOT BROVAND_SANITIZERS)
    set(BROVAND_SANITIZERS address,undefined)
  endif()
  add_compile_options(-fsanitize=${BROVAND_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      ${BROVAND_SANITIZER_TARGET_FLAGS})
  add_link_options(-fsanitize=${BROVAND_SANITIZERS})
  if(BROVAND_SANITIZERS MATCHES "thread")
    # The thread sanitizer does not model fences: Asio's locked and
    # sequentially consistent forms replace its fenced ones, or every
    # reference count it drops reads as a race (and GCC warns at each fence
    # left in the standard library).
    add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK BOOST_ASIO_DISABLE_STD_ATOMIC)
    add_compile_options(-Wno-tsan)
  endif()
  # GCC 12 optimizing under the sanitizers warns wrongly in library templates;
  # the release tree (-O2, no sanitizers) keeps these checks.
  add_compile_options(
    # std::optional and shared_ptr members of coroutine frames, read before
    # the frame's own initialisation as the instrumented code lays it out.
    -Wno-maybe-uninitialized
    # Asio's awaitable frame allocator frees through its own operator delete.
    -Wno-mismatched-new-delete
    # Instrumented std::string copies, sized from shadow-checked lengths.
    -Wno-stringop-overflow)
endif()

# Release build: size-tracked daemon.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
# The objects carry machine code beside their LTO form, so the benchmarks can
# link without whole-program optimization: an LTO link of a program that pulls
# in the API takes as long as the daemon's own (8 minutes on two cores), and
# the benchmarks compare costs measured within one program.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  add_compile_options(-ffunction-sections -fdata-sections -flto=auto -ffat-lto-objects)
  # Compiling the machine code runs GCC 12's late flow warnings in each unit,
  # where inlined library code can trip them wrongly; with objects holding
  # only their LTO form they ran in the link, outside -Werror. Each one kept
  # as a warning here fires only inside a library template:
  add_compile_options(
    # Asio's awaitable frame allocator: its operator delete frees what its
    # operator new took, which GCC cannot see through the frame's recycling.
    -Wno-error=mismatched-new-delete
    # std::string's move constructor inlined into a std::variant built in
    # place: GCC 12 sizes the copy from the short-string buffer it left.
    -Wno-error=array-bounds)
  # The sections are named again on the link line: the objects' own flags
  # do not reach the code LTO generates there, which would otherwise come
  # out as one section per partition, leaving --gc-sections and the folding
  # below nothing to take apart.
  add_link_options(-flto=auto -ffunction-sections -fdata-sections -Wl,--gc-sections)
  # gold folds functions whose machine code came out identical (template
  # instances over types of one layout, destructors, exception tables) into
  # one copy. "safe" leaves out every function whose address is taken, so
  # no two distinct functions ever compare equal.
  option(BROVAND_ICF "Identical-code folding in the release links (gold --icf=safe)" ON)
  if(BROVAND_ICF)
    add_link_options(-fuse-ld=gold -Wl,--icf=safe)
  endif()
endif()
function(brovand_link_without_lto target)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_link_options(${target} PRIVATE -fno-lto)
  endif()
endfunction()
