// Our declarations of NVIDIA's calls (src/vendor) held to NVIDIA's own
// headers, nvml.h and cuda.h, used in place: compiled, never run. Both sets
// are in this one unit, ours with its names moved aside, so that every
// size, alignment, member offset and type, every value we name and every
// signature is compared by the compiler. NVIDIA declares its enums as
// enums and we as int32_t, which is the same ABI: the signatures are
// compared with NVIDIA's enums mapped to int32_t and its structs to ours.
#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include <cuda.h>
#include <nvml.h>

// NVIDIA's buffer sizes are macros: keep their values, free their names.
#define KEEP(name) constexpr long long theirs_##name = name;
// The value has to be taken here, while the name is still NVIDIA's macro. After the #undef lines
// below it means nothing, and after the ours_ defines it means our constant, so a later KEEP would
// compare our value with itself. The ## pastes the name unexpanded, while the initialiser expands
// it to the number.
KEEP(NVML_DEVICE_NAME_BUFFER_SIZE)
KEEP(NVML_DEVICE_NAME_V2_BUFFER_SIZE)
KEEP(NVML_DEVICE_UUID_BUFFER_SIZE)
KEEP(NVML_DEVICE_UUID_V2_BUFFER_SIZE)
KEEP(NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE)
KEEP(NVML_DEVICE_PCI_BUS_ID_BUFFER_SIZE)
KEEP(NVML_DEVICE_PCI_BUS_ID_BUFFER_V2_SIZE)
#undef NVML_DEVICE_NAME_BUFFER_SIZE
#undef NVML_DEVICE_NAME_V2_BUFFER_SIZE
#undef NVML_DEVICE_UUID_BUFFER_SIZE
#undef NVML_DEVICE_UUID_V2_BUFFER_SIZE
#undef NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE
#undef NVML_DEVICE_PCI_BUS_ID_BUFFER_SIZE
#undef NVML_DEVICE_PCI_BUS_ID_BUFFER_V2_SIZE

// Every name our headers declare, as ours_<name> while they are read.
#define nvmlReturn_t ours_nvmlReturn_t
#define nvmlDevice_t ours_nvmlDevice_t
#define nvmlDevice_st ours_nvmlDevice_st
#define nvmlSamplingType_t ours_nvmlSamplingType_t
#define nvmlValueType_t ours_nvmlValueType_t
#define nvmlValue_t ours_nvmlValue_t
#define nvmlValue_st ours_nvmlValue_st
#define nvmlSample_t ours_nvmlSample_t
#define nvmlSample_st ours_nvmlSample_st
#define nvmlMemory_t ours_nvmlMemory_t
#define nvmlMemory_st ours_nvmlMemory_st
#define nvmlPciInfo_t ours_nvmlPciInfo_t
#define nvmlPciInfo_st ours_nvmlPciInfo_st
#define CUresult ours_CUresult
#define CUdevice ours_CUdevice
#define CUDA_SUCCESS ours_CUDA_SUCCESS
#define CUDA_PCI_BUS_ID_LENGTH ours_CUDA_PCI_BUS_ID_LENGTH
#define cuInit ours_cuInit
#define cuDeviceGetCount ours_cuDeviceGetCount
#define cuDeviceGet ours_cuDeviceGet
#define cuDeviceGetPCIBusId ours_cuDeviceGetPCIBusId
#define NVML_SUCCESS ours_NVML_SUCCESS
#define NVML_ERROR_UNINITIALIZED ours_NVML_ERROR_UNINITIALIZED
#define NVML_ERROR_INVALID_ARGUMENT ours_NVML_ERROR_INVALID_ARGUMENT
#define NVML_ERROR_NOT_SUPPORTED ours_NVML_ERROR_NOT_SUPPORTED
#define NVML_ERROR_NO_PERMISSION ours_NVML_ERROR_NO_PERMISSION
#define NVML_ERROR_ALREADY_INITIALIZED ours_NVML_ERROR_ALREADY_INITIALIZED
#define NVML_ERROR_NOT_FOUND ours_NVML_ERROR_NOT_FOUND
#define NVML_ERROR_INSUFFICIENT_SIZE ours_NVML_ERROR_INSUFFICIENT_SIZE
#define NVML_ERROR_DRIVER_NOT_LOADED ours_NVML_ERROR_DRIVER_NOT_LOADED
#define NVML_ERROR_LIBRARY_NOT_FOUND ours_NVML_ERROR_LIBRARY_NOT_FOUND
#define NVML_ERROR_FUNCTION_NOT_FOUND ours_NVML_ERROR_FUNCTION_NOT_FOUND
#define NVML_ERROR_GPU_IS_LOST ours_NVML_ERROR_GPU_IS_LOST
#define NVML_ERROR_UNKNOWN ours_NVML_ERROR_UNKNOWN
#define NVML_GPU_UTILIZATION_SAMPLES ours_NVML_GPU_UTILIZATION_SAMPLES
#define NVML_DEC_UTILIZATION_SAMPLES ours_NVML_DEC_UTILIZATION_SAMPLES
#define NVML_DEVICE_NAME_BUFFER_SIZE ours_NVML_DEVICE_NAME_BUFFER_SIZE
#define NVML_DEVICE_NAME_V2_BUFFER_SIZE ours_NVML_DEVICE_NAME_V2_BUFFER_SIZE
#define NVML_DEVICE_UUID_BUFFER_SIZE ours_NVML_DEVICE_UUID_BUFFER_SIZE
#define NVML_DEVICE_UUID_V2_BUFFER_SIZE ours_NVML_DEVICE_UUID_V2_BUFFER_SIZE
#define NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE \
  ours_NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE
#define NVML_DEVICE_PCI_BUS_ID_BUFFER_SIZE \
  ours_NVML_DEVICE_PCI_BUS_ID_BUFFER_SIZE
#define NVML_DEVICE_PCI_BUS_ID_BUFFER_V2_SIZE \
  ours_NVML_DEVICE_PCI_BUS_ID_BUFFER_V2_SIZE
#define nvmlInit_v2 ours_nvmlInit_v2
#define nvmlShutdown ours_nvmlShutdown
#define nvmlDeviceGetHandleByPciBusId_v2 ours_nvmlDeviceGetHandleByPciBusId_v2
#define nvmlDeviceGetMemoryInfo ours_nvmlDeviceGetMemoryInfo
#define nvmlDeviceGetSamples ours_nvmlDeviceGetSamples
#define nvmlInitWithFlags ours_nvmlInitWithFlags
#define nvmlDeviceGetCount_v2 ours_nvmlDeviceGetCount_v2
#define nvmlDeviceGetHandleByIndex_v2 ours_nvmlDeviceGetHandleByIndex_v2
#define nvmlDeviceGetName ours_nvmlDeviceGetName
#define nvmlDeviceGetUUID ours_nvmlDeviceGetUUID
#define nvmlDeviceGetPciInfo_v3 ours_nvmlDeviceGetPciInfo_v3
#define nvmlSystemGetDriverVersion ours_nvmlSystemGetDriverVersion
#define nvmlErrorString ours_nvmlErrorString

#include "vendor/cuda_api.h"
#include "vendor/nvml_api.h"
#include "vendor/nvml_info_api.h"

// NVIDIA's names again from here on.
#undef nvmlReturn_t
#undef nvmlDevice_t
#undef nvmlDevice_st
#undef nvmlSamplingType_t
#undef nvmlValueType_t
#undef nvmlValue_t
#undef nvmlValue_st
#undef nvmlSample_t
#undef nvmlSample_st
#undef nvmlMemory_t
#undef nvmlMemory_st
#undef nvmlPciInfo_t
#undef nvmlPciInfo_st
#undef CUresult
#undef CUdevice
#undef CUDA_SUCCESS
#undef CUDA_PCI_BUS_ID_LENGTH
#undef cuInit
#undef cuDeviceGetCount
#undef cuDeviceGet
#undef cuDeviceGetPCIBusId
#undef NVML_SUCCESS
#undef NVML_ERROR_UNINITIALIZED
#undef NVML_ERROR_INVALID_ARGUMENT
#undef NVML_ERROR_NOT_SUPPORTED
#undef NVML_ERROR_NO_PERMISSION
#undef NVML_ERROR_ALREADY_INITIALIZED
#undef NVML_ERROR_NOT_FOUND
#undef NVML_ERROR_INSUFFICIENT_SIZE
#undef NVML_ERROR_DRIVER_NOT_LOADED
#undef NVML_ERROR_LIBRARY_NOT_FOUND
#undef NVML_ERROR_FUNCTION_NOT_FOUND
#undef NVML_ERROR_GPU_IS_LOST
#undef NVML_ERROR_UNKNOWN
#undef NVML_GPU_UTILIZATION_SAMPLES
#undef NVML_DEC_UTILIZATION_SAMPLES
#undef nvmlInit_v2
#undef nvmlShutdown
#undef nvmlDeviceGetHandleByPciBusId_v2
#undef nvmlDeviceGetMemoryInfo
#undef nvmlDeviceGetSamples
#undef nvmlInitWithFlags
#undef nvmlDeviceGetCount_v2
#undef nvmlDeviceGetHandleByIndex_v2
#undef nvmlDeviceGetName
#undef nvmlDeviceGetUUID
#undef nvmlDeviceGetPciInfo_v3
#undef nvmlSystemGetDriverVersion
#undef nvmlErrorString

namespace {

// NVIDIA's type as we declare it: an enum is an int32_t, a struct is ours.
template <typename T, bool = std::is_enum<T>::value>
struct Mapped {
  using type = T;
};
// Chosen through the defaulted bool: Mapped<nvmlReturn_t> becomes Mapped<nvmlReturn_t, true>
// because is_enum holds, and gives int32_t. The other specialisations fix that argument to false,
// so an enum can match none of them.
template <typename T>
struct Mapped<T, true> {
  // Fires when an enum is first mapped. Without it the mapping could hide an ABI difference: a
  // wider enum would still turn into int32_t and the signatures would compare equal.
  static_assert(sizeof(T) == sizeof(int32_t) && alignof(T) == alignof(int32_t),
                "an enum of NVIDIA's is not the size of an int32_t");
  using type = int32_t;
};
// Peels one level of pointer and maps what is under it, so depth doesn't matter: nvmlDevice_t * is
// nvmlDevice_st **, which goes down two levels, becomes ours_nvmlDevice_st, and comes back as
// ours_nvmlDevice_st **.
template <typename T>
struct Mapped<T *, false> {
  using type = typename Mapped<T>::type *;
};
// Sets const aside, maps the bare type and puts const back. It is reached from the pointer case,
// as in const char *, where char maps to itself. A const struct would otherwise fall to the
// primary template and keep NVIDIA's type.
template <typename T>
struct Mapped<const T, false> {
  using type = const typename Mapped<T>::type;
};
// Maps the result and each parameter on its own. It is more specialised than the T * case, so
// function pointers land here. nvmlDeviceGetMemoryInfo, for one, goes from nvmlReturn_t
// (*)(nvmlDevice_t, nvmlMemory_t *) to int32_t (*)(ours_nvmlDevice_st *, ours_nvmlMemory_t *).
template <typename R, typename... Args>
struct Mapped<R (*)(Args...), false> {
  using type = typename Mapped<R>::type (*)(typename Mapped<Args>::type...);
};
// The struct behind the handle is named here, not nvmlDevice_t itself: the handle is a pointer to
// it, and the pointer case does the rest. Only the tag is used, so the struct needs no definition.
template <>
struct Mapped<nvmlDevice_st, false> {
  using type = ours_nvmlDevice_st;
};
// Each struct that appears in a compared signature or member needs a specialisation like this one,
// placed before its first use. Without it Mapped returns NVIDIA's own type and the is_same checks
// fail. This one serves nvmlSample_t::sampleValue.
template <>
struct Mapped<nvmlValue_t, false> {
  using type = ours_nvmlValue_t;
};
// Needed by the last parameter of nvmlDeviceGetSamples. Pairing the two structs here proves
// nothing about their contents; the SAME_LAYOUT and SAME_MEMBER lines below do that.
template <>
struct Mapped<nvmlSample_t, false> {
  using type = ours_nvmlSample_t;
};
// Needed by the output parameter of nvmlDeviceGetMemoryInfo.
template <>
struct Mapped<nvmlMemory_t, false> {
  using type = ours_nvmlMemory_t;
};
// Needed by the output parameter of nvmlDeviceGetPciInfo_v3.
template <>
struct Mapped<nvmlPciInfo_t, false> {
  using type = ours_nvmlPciInfo_t;
};

}  // namespace

// T must mean NVIDIA's type here, which is why the renaming defines are undone first: with one
// still in force, sizeof(T) would also read our type and the check would pass whatever the headers
// say. Size and alignment alone don't notice two members of equal size changing places, so
// SAME_MEMBER goes with it.
#define SAME_LAYOUT(T)                                     \
  static_assert(sizeof(T) == sizeof(ours_##T),             \
                "the size of " #T " differs from NVIDIA's"); \
  static_assert(alignof(T) == alignof(ours_##T),           \
                "the alignment of " #T " differs from NVIDIA's");
// The offset catches reordering and the type catches a change of meaning at the same place. In
// nvmlMemory_t, free and used have the same type, at offsets 8 and 16; swapping them keeps the
// size and both types, and only the offset check fails. Arrays such as busId pass through Mapped
// unchanged, so their length is compared as part of the type.
#define SAME_MEMBER(T, member)                                         \
  static_assert(offsetof(T, member) == offsetof(ours_##T, member),     \
                "the offset of " #T "::" #member " differs from NVIDIA's"); \
  static_assert(std::is_same<Mapped<decltype(T::member)>::type,        \
                             decltype(ours_##T::member)>::value,       \
                "the type of " #T "::" #member " differs from NVIDIA's");
// Both sides are cast to long long so that the comparison doesn't depend on how each header
// declares the constant, as an enumerator or as an integer.
#define SAME_VALUE(name)                                                 \
  static_assert(static_cast<long long>(ours_##name) ==                   \
                    static_cast<long long>(name),                        \
                #name " differs from NVIDIA's");
// Compares with the copy KEEP made, since these names are still defined as ours_ names at this
// point and NVIDIA's macros are gone. The ## operator pastes the argument unexpanded, so the
// prefix is added once, not twice.
#define SAME_SIZE(name) \
  static_assert(ours_##name == theirs_##name, #name " differs from NVIDIA's");
// The assignment compiles only when NVIDIA's function, its enums mapped,
// has exactly our declaration's type.
#define SAME_SIGNATURE(function)                                  \
  [[maybe_unused]] Mapped<decltype(&::function)>::type const      \
      function##_as_declared = &ours_##function;                  \
  static_assert(std::is_same<Mapped<decltype(&::function)>::type, \
                             decltype(&ours_##function)>::value,  \
                "the signature of " #function " differs from NVIDIA's");

// The CUDA driver.
static_assert(std::is_same<CUdevice, ours_CUdevice>::value,
              "CUdevice differs from NVIDIA's");
// Only the size can be compared directly: NVIDIA's CUresult is an enum and ours an int32_t, so
// is_same would fail. The signatures below compare it once more, through Mapped.
static_assert(sizeof(CUresult) == sizeof(ours_CUresult),
              "CUresult differs from NVIDIA's");
// The signature lines that follow map just the result type, as the CUDA parameters are plain
// integers and pointers to them or to char: cuDeviceGetCount is compared as int32_t (*)(int *).
SAME_VALUE(CUDA_SUCCESS)
SAME_SIGNATURE(cuInit)
SAME_SIGNATURE(cuDeviceGetCount)
SAME_SIGNATURE(cuDeviceGet)
SAME_SIGNATURE(cuDeviceGetPCIBusId)

// NVML's types. Our nvmlValue_t leaves out `unsigned long ulVal`, whose
// width differs between Windows and Linux; siVal and usVal came with later
// NVML versions than these headers. The union's size holds all the same.
static_assert(std::is_same<Mapped<nvmlDevice_t>::type, ours_nvmlDevice_t>::value,
              "nvmlDevice_t differs from NVIDIA's");
// Members of a union all sit at offset 0, so for this type the type half of SAME_MEMBER does the
// work. The size matters beyond the union itself: nvmlSample_t holds one after its timeStamp, and
// a different size would shift every later element of a sample array.
SAME_LAYOUT(nvmlValue_t)
SAME_MEMBER(nvmlValue_t, dVal)
SAME_MEMBER(nvmlValue_t, uiVal)
SAME_MEMBER(nvmlValue_t, ullVal)
SAME_MEMBER(nvmlValue_t, sllVal)
SAME_LAYOUT(nvmlSample_t)
SAME_MEMBER(nvmlSample_t, timeStamp)
SAME_MEMBER(nvmlSample_t, sampleValue)
SAME_LAYOUT(nvmlMemory_t)
SAME_MEMBER(nvmlMemory_t, total)
SAME_MEMBER(nvmlMemory_t, free)
SAME_MEMBER(nvmlMemory_t, used)
SAME_LAYOUT(nvmlPciInfo_t)
SAME_MEMBER(nvmlPciInfo_t, busIdLegacy)
SAME_MEMBER(nvmlPciInfo_t, domain)
SAME_MEMBER(nvmlPciInfo_t, bus)
SAME_MEMBER(nvmlPciInfo_t, device)
SAME_MEMBER(nvmlPciInfo_t, pciDeviceId)
SAME_MEMBER(nvmlPciInfo_t, pciSubSystemId)
SAME_MEMBER(nvmlPciInfo_t, busId)
static_assert(sizeof(nvmlReturn_t) == sizeof(ours_nvmlReturn_t) &&
                  sizeof(nvmlSamplingType_t) == sizeof(ours_nvmlSamplingType_t) &&
                  sizeof(nvmlValueType_t) == sizeof(ours_nvmlValueType_t),
              "an NVML enum is not the size of ours");

// Every value we name.
SAME_VALUE(NVML_SUCCESS)
SAME_VALUE(NVML_ERROR_UNINITIALIZED)
SAME_VALUE(NVML_ERROR_INVALID_ARGUMENT)
SAME_VALUE(NVML_ERROR_NOT_SUPPORTED)
SAME_VALUE(NVML_ERROR_NO_PERMISSION)
SAME_VALUE(NVML_ERROR_ALREADY_INITIALIZED)
SAME_VALUE(NVML_ERROR_NOT_FOUND)
SAME_VALUE(NVML_ERROR_INSUFFICIENT_SIZE)
SAME_VALUE(NVML_ERROR_DRIVER_NOT_LOADED)
SAME_VALUE(NVML_ERROR_LIBRARY_NOT_FOUND)
SAME_VALUE(NVML_ERROR_FUNCTION_NOT_FOUND)
SAME_VALUE(NVML_ERROR_GPU_IS_LOST)
SAME_VALUE(NVML_ERROR_UNKNOWN)
SAME_VALUE(NVML_GPU_UTILIZATION_SAMPLES)
SAME_VALUE(NVML_DEC_UTILIZATION_SAMPLES)
SAME_SIZE(NVML_DEVICE_NAME_BUFFER_SIZE)
SAME_SIZE(NVML_DEVICE_NAME_V2_BUFFER_SIZE)
SAME_SIZE(NVML_DEVICE_UUID_BUFFER_SIZE)
SAME_SIZE(NVML_DEVICE_UUID_V2_BUFFER_SIZE)
SAME_SIZE(NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE)
SAME_SIZE(NVML_DEVICE_PCI_BUS_ID_BUFFER_SIZE)
SAME_SIZE(NVML_DEVICE_PCI_BUS_ID_BUFFER_V2_SIZE)

// NVML's calls: the library's, then the other hosts'.
SAME_SIGNATURE(nvmlInit_v2)
SAME_SIGNATURE(nvmlShutdown)
SAME_SIGNATURE(nvmlDeviceGetHandleByPciBusId_v2)
SAME_SIGNATURE(nvmlDeviceGetMemoryInfo)
SAME_SIGNATURE(nvmlDeviceGetSamples)
SAME_SIGNATURE(nvmlDeviceGetUUID)
SAME_SIGNATURE(nvmlInitWithFlags)
SAME_SIGNATURE(nvmlDeviceGetCount_v2)
SAME_SIGNATURE(nvmlDeviceGetHandleByIndex_v2)
SAME_SIGNATURE(nvmlDeviceGetName)
SAME_SIGNATURE(nvmlDeviceGetPciInfo_v3)
SAME_SIGNATURE(nvmlSystemGetDriverVersion)
SAME_SIGNATURE(nvmlErrorString)
