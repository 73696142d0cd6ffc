// Fuzz harness: the input scripts everything the fake driver answers and a
// sequence of exported calls on a few samplers. After every call it checks
// what a host relies on:
//   - result codes are 0 to 5;
//   - every line written is one of the library's texts, for that ordinal;
//   - nothing is written past the host's arrays (sized exactly as the
//     contract says, on the heap, for AddressSanitizer to see);
//   - outputs are written only on the paths that write them;
//   - the memory share is finite and on the right side of 100;
//   - a sample the driver's ring served reaches a sampler at most once per
//     device and stream (repeats are judged on ring samples only: scripted
//     answers may repeat timestamps);
//   - values come oldest first, each newer than the newest delivered before;
//   - the cursor handed to the driver is the newest timestamp delivered so
//     far, so it never moves backwards, and the count passed in is the
//     stream's capacity: the sizing count, or a larger one that a sizing
//     call gave after a read filled the buffer (then the read is made
//     again, so a call makes at most two reads of a stream);
//   - NVML's references are balanced once every sampler is disposed.
// A violation aborts, which the fuzzer reports with the input.
//
// Sizing answers stay at or below 1 << 16: the library allocates the count
// times 16 bytes, and a larger figure only measures the fuzzer's own
// allocation limit. Exhausted memory has its own test.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "gpusampler.h"

namespace {

constexpr int kSlots = 3;       // samplers alive at once
constexpr int kMaxDevices = 4;  // CUDA ordinals, each its own NVML device
constexpr int kMaxOrdinal = 5;  // ordinals asked about: -1 .. 5
constexpr int kMaxOperations = 256;
constexpr uint32_t kMaxScriptedCount = 512;
constexpr uint32_t kSentinel = 0xDEADBEEFu;
constexpr uint32_t kScriptedTag = 0x80000000u;

void Violation(const char *what, int32_t ordinal) {
  fprintf(stderr, "violation: %s (ordinal %d)\n", what, ordinal);
  abort();
}

#define CHECK(condition, ordinal) \
  if (!(condition)) Violation(#condition, ordinal)

// Reads the input front to back; past its end every read gives 0.
class Script {
 public:
  Script(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return offset_ >= size_; }
  uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  uint32_t Below(uint32_t bound) {  // 0 .. bound - 1
    uint32_t value = Byte();
    if (bound > 256) value = value << 8 | Byte();
    return bound == 0 ? 0 : value % bound;
  }
  uint64_t Wide() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | Byte();
    return value;
  }
  template <typename T, size_t N>
  T Pick(const T (&choices)[N]) {
    return choices[Below(N)];
  }
  // Mostly `usual`, sometimes one of the answers that matter.
  int32_t Answer(int32_t usual) {
    static const int32_t kAnswers[] = {0, 1, 2, 3, 4, 6, 7, 9, 15, 999, 12345};
    return Byte() < 192 ? usual : Pick(kAnswers);
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t offset_ = 0;
};

// Standard output goes into a pipe that is drained after every call.
class LineCapture {
 public:
  LineCapture() {
    int fds[2];
    if (pipe(fds) != 0) abort();
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fflush(stdout);
    dup2(fds[1], 1);
    close(fds[1]);
    read_ = fds[0];
  }
  std::string Drain() {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(read_, chunk, sizeof chunk)) > 0) text.append(chunk, n);
    return text;
  }

 private:
  int read_;
};

LineCapture &Capture() {
  static LineCapture capture;
  return capture;
}

std::string Text(const char *format, int32_t a, int32_t b = 0) {
  char line[160];
  snprintf(line, sizeof line, format, a, b);
  return line;
}

bool IsOneOf(const std::string &line, const std::vector<std::string> &texts) {
  for (const std::string &text : texts) {
    if (line == text) return true;
  }
  return false;
}

struct SampleInfo {
  int32_t device;
  int stream;  // 0 GPU, 1 decoder
  uint64_t timeStamp;
  bool ring;
};

struct StreamConfig {
  int32_t sizingResult = 0;
  uint32_t sizingCount = 100;
};

struct StreamModel {
  bool prepared = false;
  uint32_t capacity = 0;
  uint64_t newest = 0;  // newest timestamp delivered so far
  std::set<uint32_t> ringDelivered;
};

struct SlotModel {
  Sampler *sampler = nullptr;
  StreamModel streams[kMaxDevices][2];
};

int TypeOf(int stream) { return stream == 0 ? 1 : 4; }

class Run {
 public:
  explicit Run(Script &script) : in_(script) {}

  void Go() {
    SetUpDriver();
    for (int op = 0; op < kMaxOperations && !in_.Done(); ++op) Step();
    for (SlotModel &slot : slots_) Dispose(slot);
    CHECK(fake_nvml_init_references() == 0, -1);
  }

 private:
  void SetUpDriver() {
    fake_cuda_reset();
    fake_nvml_reset();
    fake_cuda_set_init_result(in_.Answer(0));
    fake_cuda_set_count_result(in_.Answer(0));
    devices_ = static_cast<int32_t>(in_.Below(kMaxDevices + 2)) - 1;
    fake_cuda_set_device_count(devices_);
    fake_nvml_set_init_result(in_.Answer(0));
    for (int32_t d = 0; d < kMaxDevices; ++d) SetUpDevice(d);
  }

  // Every ordinal gets NVML device index d; its bus id text starts with a
  // character no other ordinal's starts with, so lookups never mix them up.
  void SetUpDevice(int32_t d) {
    fake_cuda_set_device_get_result(d, in_.Answer(0));
    fake_cuda_set_bus_id_result(d, in_.Answer(0));
    std::string known = Text("0000:%02x:00.0", d + 1);
    uint8_t mode = in_.Below(4);
    if (mode >= 2) {
      char text[96];
      size_t length = mode == 2 ? sizeof text : 1 + in_.Below(95);
      for (size_t i = 0; i < length; ++i) {
        char c = static_cast<char>(in_.Byte());
        // Unterminated: no NUL anywhere in the 96 bytes.
        text[i] = mode == 2 && c == '\0' ? 'x' : c;
      }
      text[0] = static_cast<char>('A' + d);
      fake_cuda_set_bus_id(d, text, length);
      known.assign(text, strnlen(text, length));
    }
    busIds_[d] = known;
    bool absent = in_.Byte() < 16;
    fake_nvml_add_device(absent ? Text("absent-%d", d).c_str() : known.c_str());
    if (in_.Byte() < 32) {
      fake_nvml_set_lookup(known.c_str(), in_.Answer(0), in_.Byte() < 64);
    }
    for (int s = 0; s < 2; ++s) {
      SetSizing(d, s);
      static const uint32_t kRings[] = {1, 3, 100, 300};
      fake_nvml_set_ring_capacity(d, TypeOf(s), in_.Pick(kRings));
    }
    SetMemory(d);
  }

  void SetSizing(int32_t d, int s) {
    static const uint32_t kCounts[] = {100, 0,  1,   2,    3,       4,
                                       7,   16, 100, 1000, 1u << 16};
    StreamConfig &config = config_[d][s];
    config.sizingResult = in_.Answer(0);
    config.sizingCount = in_.Pick(kCounts);
    fake_nvml_set_sizing(d, TypeOf(s), config.sizingResult, config.sizingCount);
  }

  void SetMemory(int32_t d) {
    static const uint64_t kTotals[] = {8ull << 30, 0, 1, 1000, ~0ull};
    memory_[d].result = in_.Answer(0);
    memory_[d].total = in_.Pick(kTotals);
    memory_[d].used = in_.Byte() < 128 ? memory_[d].total / 4 : in_.Wide();
    fake_nvml_set_memory(d, memory_[d].result, memory_[d].total, 0,
                         memory_[d].used);
  }

  void Step() {
    SlotModel &slot = slots_[in_.Below(kSlots)];
    int32_t ordinal = static_cast<int32_t>(in_.Below(kMaxOrdinal + 2)) - 1;
    switch (in_.Below(11)) {
      case 0:
        Dispose(slot);
        slot.sampler = CreateSampler();
        CHECK(slot.sampler != nullptr, -1);
        CHECK(Capture().Drain().empty(), -1);
        break;
      case 1:
        Dispose(slot);
        break;
      case 2:
      case 3:
        AskMetrics(slot, ordinal, false);
        break;
      case 4:
        AskMetrics(slot, ordinal, true);
        break;
      case 5:
        AskMemory(slot, ordinal);
        break;
      case 6:
        PushRing();
        break;
      case 7:
        QueueRead();
        break;
      case 8: {
        int32_t d = static_cast<int32_t>(in_.Below(kMaxDevices));
        fake_nvml_set_read_result(d, TypeOf(in_.Below(2)), in_.Answer(6));
        break;
      }
      case 9:
        SetSizing(static_cast<int32_t>(in_.Below(kMaxDevices)), in_.Below(2));
        break;
      default:
        SetMemory(static_cast<int32_t>(in_.Below(kMaxDevices)));
        break;
    }
  }

  void Dispose(SlotModel &slot) {
    if (slot.sampler == nullptr) return;
    DisposeSampler(slot.sampler);
    CHECK(Capture().Drain().empty(), -1);
    slot = SlotModel();
  }

  // Timestamps climb, stay equal, or step back, as the input says.
  uint64_t NextTimeStamp(uint64_t previous) {
    uint8_t step = in_.Byte();
    if (step < 160) return previous + 1 + step % 8;
    if (step < 208) return previous;
    return previous - step % 16;
  }

  void PushRing() {
    int32_t d = static_cast<int32_t>(in_.Below(kMaxDevices));
    int s = in_.Below(2);
    uint32_t n = 1 + in_.Below(24);
    for (uint32_t i = 0; i < n; ++i) {
      ringTime_[d][s] = NextTimeStamp(ringTime_[d][s]);
      uint32_t value = nextRingValue_++;
      samples_[value] = SampleInfo{d, s, ringTime_[d][s], true};
      fake_nvml_push_sample(d, TypeOf(s), ringTime_[d][s], value);
    }
  }

  // A scripted answer carries as many records as the count it reports, so
  // whatever part of it the library hands over was written by the driver.
  void QueueRead() {
    int32_t d = static_cast<int32_t>(in_.Below(kMaxDevices));
    int s = in_.Below(2);
    int32_t result = in_.Answer(0);
    uint32_t count = in_.Below(kMaxScriptedCount + 1);
    std::vector<FakeSample> records(count);
    uint64_t time = in_.Byte() < 128 ? ringTime_[d][s] : in_.Wide();
    for (FakeSample &record : records) {
      time = NextTimeStamp(time);
      uint32_t value = kScriptedTag | nextScriptedValue_++;
      samples_[value] = SampleInfo{d, s, time, false};
      record = FakeSample{time, value};
    }
    fake_nvml_queue_read(d, TypeOf(s), result, count, records.data(), count);
  }

  bool Known(int32_t ordinal) const {
    return ordinal >= 0 && ordinal < devices_ && ordinal < kMaxDevices;
  }

  std::vector<std::string> MetricLines(int32_t ordinal) const {
    return {
        Text("Failed to get device from map with CUDA num: %d\n", ordinal),
        Text("Metric %d not supported for device with CUDA num: %d\n", 1,
             ordinal),
        Text("Metric %d not supported for device with CUDA num: %d\n", 4,
             ordinal),
        Text("Failed to get metric %d with NVML for device with CUDA num: "
             "%d\n",
             1, ordinal),
        Text("Failed to get metric %d with NVML for device with CUDA num: "
             "%d\n",
             4, ordinal),
        Text("Failed to get GPU utilization with NVML for device with CUDA "
             "num: %d\n",
             ordinal),
        Text("Failed to get decoding utilization with NVML for device with "
             "CUDA num: %d\n",
             ordinal),
    };
  }

  void CheckLine(SamplerResult result, int32_t ordinal,
                 const std::vector<std::string> &texts) {
    std::string line = Capture().Drain();
    CHECK(result >= 0 && result <= 5, ordinal);
    if (result == SAMPLER_SUCCESS || result == SAMPLER_UNKNOWN_CUDA_DEVICE ||
        result == SAMPLER_NVML_UNINITIALIZED ||
        result == SAMPLER_NVML_DEVICE_NOT_FOUND) {
      CHECK(line.empty(), ordinal);
    } else if (result == SAMPLER_METRIC_NOT_SUPPORTED) {
      CHECK(line == texts[1] || line == texts[2], ordinal);
    } else {
      CHECK(line.empty() || IsOneOf(line, texts), ordinal);
    }
  }

  uint64_t Reads(int32_t d, int s) const {
    return Known(d) ? fake_nvml_reads(d, TypeOf(s)) : 0;
  }
  uint64_t Sizings(int32_t d, int s) const {
    return Known(d) ? fake_nvml_sizing_calls(d, TypeOf(s)) : 0;
  }

  void AskMetrics(SlotModel &slot, int32_t ordinal, bool bounded) {
    bool known = Known(ordinal);
    // Room per stream: the capacity it has, or will get from this call's
    // sizing answer; or, bounded, whatever the host says it has.
    uint32_t room[2];
    uint32_t rooms[2];
    for (int s = 0; s < 2; ++s) {
      uint32_t capacity = 0;
      if (known) {
        const StreamModel &m = slot.streams[ordinal][s];
        capacity = config_[ordinal][s].sizingCount;
        if (m.prepared && m.capacity > capacity) capacity = m.capacity;
      }
      rooms[s] = bounded ? in_.Below(12) : UINT32_MAX;
      room[s] = bounded ? rooms[s] : capacity;
    }
    std::unique_ptr<uint32_t[]> gpu(new uint32_t[room[0]]);
    std::unique_ptr<uint32_t[]> decoder(new uint32_t[room[1]]);
    uint32_t counts[2] = {kSentinel, kSentinel};
    uint64_t readsBefore[2], sizingsBefore[2];
    for (int s = 0; s < 2; ++s) {
      readsBefore[s] = Reads(ordinal, s);
      sizingsBefore[s] = Sizings(ordinal, s);
    }

    SamplerResult result =
        bounded
            ? GetMetricsBounded(slot.sampler, ordinal, gpu.get(), rooms[0],
                                &counts[0], decoder.get(), rooms[1], &counts[1])
            : GetMetrics(slot.sampler, ordinal, gpu.get(), &counts[0],
                         decoder.get(), &counts[1]);
    CheckLine(result, ordinal, MetricLines(ordinal));

    bool gpuWritten = counts[0] != kSentinel;
    bool decoderWritten = counts[1] != kSentinel;
    CHECK(decoderWritten == (result == SAMPLER_SUCCESS), ordinal);
    CHECK(!gpuWritten || result == SAMPLER_SUCCESS || result == SAMPLER_FAILURE,
          ordinal);
    if (slot.sampler == nullptr || !known) {
      CHECK(!gpuWritten && result != SAMPLER_SUCCESS, ordinal);
      return;
    }

    const uint32_t *values[2] = {gpu.get(), decoder.get()};
    for (int s = 0; s < 2; ++s) {
      StreamModel &m = slot.streams[ordinal][s];
      const StreamConfig &config = config_[ordinal][s];
      // Not found, or a count of 0, leaves the stream unprepared.
      if (!m.prepared && Sizings(ordinal, s) > sizingsBefore[s] &&
          config.sizingResult == 0 && config.sizingCount > 0) {
        m.prepared = true;
        m.capacity = config.sizingCount;
      }
      uint64_t reads = Reads(ordinal, s);
      CHECK(reads <= readsBefore[s] + 2, ordinal);
      for (uint64_t read = readsBefore[s]; read < reads; ++read) {
        uint64_t cursor = 0;
        uint32_t countIn = 0;
        CHECK(fake_nvml_read_at(ordinal, TypeOf(s), read, &cursor, &countIn),
              ordinal);
        if (read > readsBefore[s]) {
          // Read again after a sizing call that counted more.
          CHECK(config.sizingResult == 0 && config.sizingCount > m.capacity,
                ordinal);
          m.capacity = config.sizingCount;
        }
        CHECK(m.prepared && countIn == m.capacity, ordinal);
        CHECK(cursor == m.newest, ordinal);
      }
      if (counts[s] == kSentinel) continue;
      CHECK(m.prepared ? reads > readsBefore[s] : counts[s] == 0, ordinal);
      CHECK(counts[s] <= room[s] && counts[s] <= m.capacity, ordinal);
      uint64_t cursor = m.newest;
      for (uint32_t i = 0; i < counts[s]; ++i)
        Delivered(m, ordinal, s, cursor, values[s][i]);
    }
  }

  // `cursor` is the newest timestamp delivered before this call.
  void Delivered(StreamModel &m, int32_t ordinal, int s, uint64_t cursor,
                 uint32_t value) {
    auto found = samples_.find(value);
    CHECK(found != samples_.end(), ordinal);
    const SampleInfo &info = found->second;
    CHECK(info.device == ordinal && info.stream == s, ordinal);
    if (info.ring) {
      CHECK(m.ringDelivered.insert(value).second, ordinal);
    }
    CHECK(info.timeStamp > cursor && info.timeStamp >= m.newest, ordinal);
    m.newest = info.timeStamp;
  }

  void AskMemory(SlotModel &slot, int32_t ordinal) {
    const float kUntouched = -3.0f;
    float percent = kUntouched;
    SamplerResult result =
        GetUsedMemoryPercent(slot.sampler, ordinal, &percent);
    CheckLine(
        result, ordinal,
        {Text("Failed to get device from map with CUDA num: %d\n", ordinal),
         Text("Failed to get memory info with NVML for device with "
              "CUDA num: %d\n",
              ordinal)});
    CHECK(result != SAMPLER_METRIC_NOT_SUPPORTED, ordinal);
    if (result != SAMPLER_SUCCESS) {
      CHECK(percent == kUntouched, ordinal);
      return;
    }
    CHECK(slot.sampler != nullptr && Known(ordinal), ordinal);
    const Memory &m = memory_[ordinal];
    CHECK(m.result == 0 && m.total != 0, ordinal);
    // The exact figure has its own test; here, whatever the driver said, a
    // usable number on the right side of 100 (a driver may claim more in
    // use than there is).
    CHECK(std::isfinite(percent) && percent >= 0.0f, ordinal);
    CHECK(m.used > m.total || percent <= 100.0f, ordinal);
    CHECK(m.used < m.total || percent >= 100.0f, ordinal);
  }

  struct Memory {
    int32_t result = 0;
    uint64_t total = 0, used = 0;
  };

  Script &in_;
  int32_t devices_ = 0;
  std::string busIds_[kMaxDevices];
  StreamConfig config_[kMaxDevices][2];
  Memory memory_[kMaxDevices];
  uint64_t ringTime_[kMaxDevices][2] = {};
  SlotModel slots_[kSlots];
  std::map<uint32_t, SampleInfo> samples_;
  uint32_t nextRingValue_ = 1;
  uint32_t nextScriptedValue_ = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Capture();
  Script script(data, size);
  Run(script).Go();
  return 0;
}
