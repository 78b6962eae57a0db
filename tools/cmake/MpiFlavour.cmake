# Which MPI library this build uses, and a check that the launcher belongs to
# the same library as the headers and libraries: mixing them builds fine and
# then fails at run time, or hangs.
include(CheckCXXSymbolExists)
set(CMAKE_REQUIRED_LIBRARIES MPI::MPI_CXX)
set(CMAKE_REQUIRED_DEFINITIONS -DOMPI_SKIP_MPICXX -DMPICH_SKIP_MPICXX)
check_cxx_symbol_exists(MPICH_VERSION mpi.h GATHER_MPI_IS_MPICH)
check_cxx_symbol_exists(OPEN_MPI mpi.h GATHER_MPI_IS_OPENMPI)
unset(CMAKE_REQUIRED_LIBRARIES)
unset(CMAKE_REQUIRED_DEFINITIONS)

execute_process(COMMAND ${MPIEXEC_EXECUTABLE} --version
  OUTPUT_VARIABLE _gather_launcher_version ERROR_VARIABLE _gather_launcher_version
  TIMEOUT 20)
if(_gather_launcher_version MATCHES "HYDRA")
  set(_gather_launcher MPICH)
elseif(_gather_launcher_version MATCHES "Open ?RTE|Open MPI")
  set(_gather_launcher OPENMPI)
else()
  set(_gather_launcher UNKNOWN)
endif()

if(GATHER_MPI_IS_MPICH)
  set(GATHER_MPI_FLAVOUR MPICH)
elseif(GATHER_MPI_IS_OPENMPI)
  set(GATHER_MPI_FLAVOUR OPENMPI)
else()
  set(GATHER_MPI_FLAVOUR UNKNOWN)
endif()

if(NOT _gather_launcher STREQUAL "UNKNOWN" AND NOT GATHER_MPI_FLAVOUR STREQUAL "UNKNOWN"
   AND NOT _gather_launcher STREQUAL GATHER_MPI_FLAVOUR)
  message(FATAL_ERROR
    "The MPI headers are ${GATHER_MPI_FLAVOUR}'s but the launcher ${MPIEXEC_EXECUTABLE} is "
    "${_gather_launcher}'s. Pick both with -DMPI_EXECUTABLE_SUFFIX=.openmpi or .mpich "
    "in a fresh build directory.")
endif()
message(STATUS "MPI library: ${GATHER_MPI_FLAVOUR}, launcher ${MPIEXEC_EXECUTABLE}")
