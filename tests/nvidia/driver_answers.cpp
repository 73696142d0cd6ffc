// Asks a pair of driver modules (NVIDIA's own, the simulator's or the
// tests' fakes) what they answer in the states a machine without a working
// GPU reaches, and prints one line per question: "state call answer".
//
//   driver_answers NVML_MODULE CUDA_MODULE
//
// The fakes only answer as a machine would once told how init ends: when
// the modules carry the fakes' control calls, init is scripted to fail as
// the real driver's does here (cuInit 100, nvmlInit_v2 9); everything else
// they answer by themselves.
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

#include "vendor/cuda_api.h"
#include "vendor/nvml_api.h"
#include "vendor/nvml_info_api.h"

namespace {

// Both handles are filled by main, which stops if either is null, so the functions taking a
// Modules may look names up without checking them. They stay open until the process ends.
struct Modules {
  void *nvml = nullptr;
  void *cuda = nullptr;
};

// Gives null when the module doesn't export the name. Function must spell out the exact signature,
// as nothing compares it with the symbol found.
template <typename Function>
Function Find(void *module, const char *name) {
  return reinterpret_cast<Function>(dlsym(module, name));
}

// The first word of each line. main sets it before each group of questions; it alone tells apart
// the answers to a question asked in several states.
const char *state = "";

// Both kinds of result code are int32_t and widen to long unchanged, giving lines such as "init
// cuInit(0) 100".
void Answer(const char *call, long answer) {
  printf("%s %s %ld\n", state, call, answer);
}

// Prints a line in place of the answer, so a module without an optional call still yields the same
// number of lines in the same order.
void Absent(const char *call) { printf("%s %s absent\n", state, call); }

// Every question that needs no device, with good and null arguments.
void AskEverything(const Modules &m) {
  // The CUDA calls, and the NVML ones down to nvmlDeviceGetUUID, are called without a null test:
  // both modules must export them. The calls looked up after those may be missing and are tested.
  auto getCount = Find<CUresult (*)(int *)>(m.cuda, "cuDeviceGetCount");
  auto get = Find<CUresult (*)(CUdevice *, int)>(m.cuda, "cuDeviceGet");
  auto busId =
      Find<CUresult (*)(char *, int, CUdevice)>(m.cuda, "cuDeviceGetPCIBusId");
  int count = 0;
  CUdevice device = 0;
  char text[CUDA_PCI_BUS_ID_LENGTH] = {};
  Answer("cuDeviceGetCount(count)", getCount(&count));
  Answer("cuDeviceGetCount(NULL)", getCount(nullptr));
  Answer("cuDeviceGet(device,0)", get(&device, 0));
  Answer("cuDeviceGet(NULL,0)", get(nullptr, 0));
  // The 96 is typed into the label while the size passed comes from the array, so a change to the
  // constant needs the label changed too.
  Answer("cuDeviceGetPCIBusId(text,96,0)", busId(text, sizeof text, 0));
  Answer("cuDeviceGetPCIBusId(NULL,96,0)", busId(nullptr, sizeof text, 0));

  auto lookup = Find<nvmlReturn_t (*)(const char *, nvmlDevice_t *)>(
      m.nvml, "nvmlDeviceGetHandleByPciBusId_v2");
  auto memoryInfo = Find<nvmlReturn_t (*)(nvmlDevice_t, nvmlMemory_t *)>(
      m.nvml, "nvmlDeviceGetMemoryInfo");
  auto samples = Find<nvmlReturn_t (*)(
      nvmlDevice_t, nvmlSamplingType_t, unsigned long long, nvmlValueType_t *,
      unsigned int *, nvmlSample_t *)>(m.nvml, "nvmlDeviceGetSamples");
  // Only the lookups write to this. The questions about memory, samples, UUID and name pass a
  // literal null handle, so their answers don't depend on what a lookup left here.
  nvmlDevice_t handle = nullptr;
  nvmlMemory_t memory = {};
  nvmlValueType_t valueType = 0;
  unsigned int sampleCount = 0;
  // An address no machine here has, in each of NVML's forms.
  Answer("nvmlDeviceGetHandleByPciBusId_v2(0000:99:00.0)",
         lookup("0000:99:00.0", &handle));
  Answer("nvmlDeviceGetHandleByPciBusId_v2(00000000:99:00.0)",
         lookup("00000000:99:00.0", &handle));
  Answer("nvmlDeviceGetHandleByPciBusId_v2(malformed)",
         lookup("not a bus id", &handle));
  Answer("nvmlDeviceGetHandleByPciBusId_v2(NULL,NULL)",
         lookup(nullptr, nullptr));
  Answer("nvmlDeviceGetMemoryInfo(NULL,memory)", memoryInfo(nullptr, &memory));
  Answer("nvmlDeviceGetMemoryInfo(NULL,NULL)", memoryInfo(nullptr, nullptr));
  // A null sample buffer makes this a sizing call, which asks how many samples there are instead
  // of reading them. The 1 here and the 4 below are the sampling types.
  Answer("nvmlDeviceGetSamples(NULL,1,sizing)",
         samples(nullptr, NVML_GPU_UTILIZATION_SAMPLES, 0, &valueType,
                 &sampleCount, nullptr));
  Answer("nvmlDeviceGetSamples(NULL,4,NULL,NULL)",
         samples(nullptr, NVML_DEC_UTILIZATION_SAMPLES, 0, nullptr, nullptr,
                 nullptr));
  auto uuid = Find<nvmlReturn_t (*)(nvmlDevice_t, char *, unsigned int)>(
      m.nvml, "nvmlDeviceGetUUID");
  char uuidText[NVML_DEVICE_UUID_V2_BUFFER_SIZE] = {};
  Answer("nvmlDeviceGetUUID(NULL,text,96)",
         uuid(nullptr, uuidText, sizeof uuidText));
  Answer("nvmlDeviceGetUUID(NULL,NULL,96)",
         uuid(nullptr, nullptr, sizeof uuidText));

  auto deviceCount =
      Find<nvmlReturn_t (*)(unsigned int *)>(m.nvml, "nvmlDeviceGetCount_v2");
  auto byIndex = Find<nvmlReturn_t (*)(unsigned int, nvmlDevice_t *)>(
      m.nvml, "nvmlDeviceGetHandleByIndex_v2");
  auto version = Find<nvmlReturn_t (*)(char *, unsigned int)>(
      m.nvml, "nvmlSystemGetDriverVersion");
  auto name = Find<nvmlReturn_t (*)(nvmlDevice_t, char *, unsigned int)>(
      m.nvml, "nvmlDeviceGetName");
  unsigned int devices = 0;
  char words[NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE] = {};
  if (deviceCount == nullptr) {
    Absent("nvmlDeviceGetCount_v2(count)");
    Absent("nvmlDeviceGetCount_v2(NULL)");
  } else {
    Answer("nvmlDeviceGetCount_v2(count)", deviceCount(&devices));
    Answer("nvmlDeviceGetCount_v2(NULL)", deviceCount(nullptr));
  }
  if (byIndex == nullptr) {
    Absent("nvmlDeviceGetHandleByIndex_v2(0)");
  } else {
    Answer("nvmlDeviceGetHandleByIndex_v2(0)", byIndex(0, &handle));
  }
  if (version == nullptr) {
    Absent("nvmlSystemGetDriverVersion(text)");
  } else {
    Answer("nvmlSystemGetDriverVersion(text)", version(words, sizeof words));
  }
  if (name == nullptr) {
    Absent("nvmlDeviceGetName(NULL)");
  } else {
    Answer("nvmlDeviceGetName(NULL)", name(nullptr, words, sizeof words));
  }
}

// NVML's words for the codes the hosts name, or "absent".
void AskErrorStrings(const Modules &m) {
  auto errorString =
      Find<const char *(*)(nvmlReturn_t)>(m.nvml, "nvmlErrorString");
  // Plain numbers, printed as they are in the label. The words are asked for once, before any
  // init.
  const nvmlReturn_t codes[] = {0, 1, 2, 3, 6, 7, 9, 15, 999};
  for (nvmlReturn_t code : codes) {
    // The longest label, nvmlErrorString(999), takes 20 characters and the terminator; even an
    // 11-character int would fit.
    char call[40];
    snprintf(call, sizeof call, "nvmlErrorString(%d)", static_cast<int>(code));
    if (errorString == nullptr) {
      Absent(call);
    } else {
      printf("%s %s \"%s\"\n", state, call, errorString(code));
    }
  }
}

// The fakes' control calls, when these are the fakes.
void ScriptAFakeMachineWithoutDriver(const Modules &m) {
  // Other modules don't export these names, so both lookups give null and nothing is scripted.
  // Each module is tested on its own.
  auto cudaInit = Find<void (*)(int32_t)>(m.cuda, "fake_cuda_set_init_result");
  auto nvmlInit = Find<void (*)(int32_t)>(m.nvml, "fake_nvml_set_init_result");
  if (cudaInit != nullptr) cudaInit(100);
  if (nvmlInit != nullptr) nvmlInit(NVML_ERROR_DRIVER_NOT_LOADED);
}

}  // namespace

int main(int argc, char **argv) {
  // Status 2 means that nothing was asked: wrong arguments, or a module that didn't load. Once the
  // questions start the status is 0 whatever the answers, which are in the output only.
  if (argc != 3) {
    fprintf(stderr, "usage: %s NVML_MODULE CUDA_MODULE\n", argv[0]);
    return 2;
  }
  Modules m;
  // RTLD_NOW makes an unresolved function fail here and not in the middle of the questions.
  // RTLD_GLOBAL offers each module's symbols to those loaded after it.
  m.nvml = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
  m.cuda = dlopen(argv[2], RTLD_NOW | RTLD_GLOBAL);
  if (m.nvml == nullptr || m.cuda == nullptr) {
    fprintf(stderr, "driver_answers: %s\n", dlerror());
    return 2;
  }
  // Has to come before the init group, or the fakes would answer it with their own default.
  ScriptAFakeMachineWithoutDriver(m);
  auto cuInit = Find<CUresult (*)(unsigned int)>(m.cuda, "cuInit");
  auto nvmlInit = Find<nvmlReturn_t (*)(void)>(m.nvml, "nvmlInit_v2");
  auto nvmlShutdown = Find<nvmlReturn_t (*)(void)>(m.nvml, "nvmlShutdown");
  auto initWithFlags =
      Find<nvmlReturn_t (*)(unsigned int)>(m.nvml, "nvmlInitWithFlags");

  state = "before-init";
  AskEverything(m);
  AskErrorStrings(m);
  // Asked twice, here and at the end, to show whether the first shutdown changes the answer to the
  // second.
  Answer("nvmlShutdown()", nvmlShutdown());
  Answer("nvmlShutdown()again", nvmlShutdown());

  state = "init";
  // cuInit accepts no flags but 0, so this asks about a bad argument, and does so before any valid
  // init has been tried.
  Answer("cuInit(1)", cuInit(1));
  Answer("cuInit(0)", cuInit(0));
  Answer("cuInit(0)again", cuInit(0));
  Answer("nvmlInit_v2()", nvmlInit());
  if (initWithFlags == nullptr) {
    Absent("nvmlInitWithFlags(0)");
  } else {
    Answer("nvmlInitWithFlags(0)", initWithFlags(0));
  }

  // The label is fixed: it is printed even if the init calls above succeeded.
  state = "after-failed-init";
  AskEverything(m);

  state = "shutdown";
  Answer("nvmlShutdown()", nvmlShutdown());
  Answer("nvmlShutdown()again", nvmlShutdown());

  state = "after-shutdown";
  AskEverything(m);
  return 0;
}
