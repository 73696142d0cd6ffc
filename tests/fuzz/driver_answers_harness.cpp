// Fuzz harness: the input scripts everything the fake driver answers and a
// sequence of exported calls on a few samplers, some with a diagnostic
// handler of their own. Its first byte picks how
// the fake reads NVML's text (ring, available, unordered or both of the
// last two); where the sizing call counts what is available, a stream's
// sizing may be left to count the ring.
// After every call it checks what a host relies on:
//   - result codes are 0 to 5;
//   - every line written is one of the library's texts, for that ordinal,
//     and reaches the handler of the sampler called, with its context, and
//     nothing standard output, when the sampler has one;
//   - nothing is written past the host's arrays (sized exactly as the
//     contract says, on the heap, for AddressSanitizer to see);
//   - outputs are written only on the paths that write them;
//   - the memory share is finite and on the right side of 100;
//   - a sample the driver's ring served reaches a sampler at most once per
//     device and stream (repeats are judged on ring samples only: scripted
//     answers may repeat timestamps);
//   - values come oldest first, each newer than the newest delivered before,
//     and GetSamplesBounded's with the timestamp the driver gave them;
//   - a stream of GetSamplesBounded without room is not asked of the
//     driver, a stream that fails writes no sample, and the call answers
//     the GPU stream's failure, else the decoder's;
//   - the device count, bus ids, UUIDs and memory bytes are the driver's;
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

#include <algorithm>
#include <cmath>
#include <deque>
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

// A host's array of exactly `room` values (or samples), on the heap for
// AddressSanitizer to see a write past it. A host polls with the same room again and again,
// so one array per room is kept rather than mapping a fresh one (up to a
// quarter of a megabyte) on every call. Before each call, whatever the host
// read and the array's front are reset to a value no sample has, so a count
// claimed for values not written by that call is caught.
bool Same(const SamplerSample &a, const SamplerSample &b) {
  return a.timestampUs == b.timestampUs && a.value == b.value;
}

template <typename Value>
class HostArray {
 public:
  explicit HostArray(uint32_t room) : values_(new Value[room]), room_(room) {
    std::fill(values_.get(), values_.get() + room, Sentinel());
  }
  Value *Ready() {
    uint32_t reset = std::max(read_, std::min(room_, kFront));
    std::fill(values_.get(), values_.get() + reset, Sentinel());
    read_ = 0;
    return values_.get();
  }
  void Read(uint32_t count) { read_ = std::max(read_, std::min(count, room_)); }
  // Whether the call wrote nothing in the part that Ready() reset.
  bool Untouched() const {
    for (uint32_t i = 0; i < std::min(room_, kFront); ++i) {
      if (!Same(values_[i], Sentinel())) return false;
    }
    return true;
  }

 private:
  static Value Sentinel();
  static constexpr uint32_t kFront = 1024;
  std::unique_ptr<Value[]> values_;
  uint32_t room_;
  uint32_t read_ = 0;
};

template <>
uint32_t HostArray<uint32_t>::Sentinel() {
  return kSentinel;
}
template <>
SamplerSample HostArray<SamplerSample>::Sentinel() {
  return SamplerSample{kSentinel, kSentinel};
}

struct SampleInfo {
  int32_t device;
  int stream;  // 0 GPU, 1 decoder
  uint64_t timeStamp;
  bool ring;
};

// What the sizing call answers: scripted, or (under the available reading
// when not scripted) counted from the ring.
struct StreamConfig {
  bool scripted = true;
  int32_t sizingResult = 0;
  uint32_t sizingCount = 100;
};

struct SizingAnswer {
  int32_t result;
  uint32_t count;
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
  bool handled = false;  // the sampler's lines go to Handle()
};

// What reached the handler since the last look, and whether every line
// came with the context of the sampler called.
struct Handled {
  std::string lines;
  const SlotModel *expected = nullptr;
  bool wrongContext = false;
};

Handled &HandledLines() {
  static Handled handled;
  return handled;
}

void Handle(void *context, const char *line) {
  Handled &handled = HandledLines();
  if (context != handled.expected) handled.wrongContext = true;
  handled.lines += line;
  handled.lines += "\n";
}

int TypeOf(int stream) { return stream == 0 ? 1 : 4; }

class Run {
 public:
  explicit Run(Script &script) : in_(script) {}

  void Go() {
    SetUpDriver();
    for (int op = 0; op < kMaxOperations && !in_.Done(); ++op) Step();
    for (SlotModel &slot : slots_) Dispose(slot);
    CHECK(fake_nvml_init_references() == 0, -1);
    // What the fakes hold is freed within the run, so that libFuzzer's
    // leak check (run again when a run allocates more than it frees) fires
    // only for memory the library kept.
    fake_nvml_reset();
    fake_cuda_reset();
  }

 private:
  void SetUpDriver() {
    fake_cuda_reset();
    fake_nvml_reset();
    reading_ = static_cast<int32_t>(in_.Below(4));
    fake_nvml_set_reading(reading_);
    cudaInit_ = in_.Answer(0);
    fake_cuda_set_init_result(cudaInit_);
    cudaCount_ = in_.Answer(0);
    fake_cuda_set_count_result(cudaCount_);
    devices_ = static_cast<int32_t>(in_.Below(kMaxDevices + 2)) - 1;
    fake_cuda_set_device_count(devices_);
    fake_nvml_set_init_result(in_.Answer(0));
    for (int32_t d = 0; d < kMaxDevices; ++d) SetUpDevice(d);
  }

  // Every ordinal gets NVML device index d; its bus id text starts with a
  // character no other ordinal's starts with, so lookups never mix them up.
  void SetUpDevice(int32_t d) {
    int32_t deviceGet = in_.Answer(0);
    fake_cuda_set_device_get_result(d, deviceGet);
    int32_t busIdAnswer = in_.Answer(0);
    fake_cuda_set_bus_id_result(d, busIdAnswer);
    hasBusId_[d] = deviceGet == 0 && busIdAnswer == 0;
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
      bool sizingCounts = reading_ == FAKE_NVML_READING_AVAILABLE ||
                          reading_ == FAKE_NVML_READING_AVAILABLE_UNORDERED;
      bool counted = sizingCounts && in_.Byte() < 128;
      if (counted) {
        config_[d][s].scripted = false;
      } else {
        SetSizing(d, s);
      }
      static const uint32_t kRings[] = {1, 3, 100, 300};
      ringCapacity_[d][s] = in_.Pick(kRings);
      fake_nvml_set_ring_capacity(d, TypeOf(s), ringCapacity_[d][s]);
    }
    SetMemory(d);
  }

  void SetSizing(int32_t d, int s) {
    static const uint32_t kCounts[] = {100, 0,  1,   2,    3,       4,
                                       7,   16, 100, 1000, 1u << 16};
    StreamConfig &config = config_[d][s];
    config.scripted = true;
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
    HandledLines().expected = &slot;
    switch (in_.Below(15)) {
      case 0:
        Dispose(slot);
        slot.sampler = CreateSampler();
        CHECK(slot.sampler != nullptr, -1);
        CHECK(TakeLines(slot).empty(), -1);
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
      case 10:
        SetMemory(static_cast<int32_t>(in_.Below(kMaxDevices)));
        break;
      case 11:
        AskSamples(slot, ordinal);
        break;
      case 12:
        AskIdentity(slot, ordinal);
        break;
      case 13:
        AskMemoryBytes(slot, ordinal);
        break;
      default:
        SetHandler(slot);
        break;
    }
  }

  void SetHandler(SlotModel &slot) {
    bool handled = in_.Byte() < 160;
    SamplerResult result = SetDiagnosticHandler(
        slot.sampler, handled ? Handle : nullptr, handled ? &slot : nullptr);
    CHECK(result == (slot.sampler == nullptr ? SAMPLER_FAILURE
                                              : SAMPLER_SUCCESS),
          -1);
    if (slot.sampler != nullptr) slot.handled = handled;
  }

  // What the call wrote, wherever the sampler sends its lines.
  std::string TakeLines(const SlotModel &slot) {
    std::string printed = Capture().Drain();
    Handled &handled = HandledLines();
    std::string lines = handled.lines;
    bool wrongContext = handled.wrongContext;
    handled.lines.clear();
    handled.wrongContext = false;
    CHECK(!wrongContext, -1);
    if (slot.handled) {
      CHECK(printed.empty(), -1);
      return lines;
    }
    CHECK(lines.empty(), -1);
    return printed;
  }

  void Dispose(SlotModel &slot) {
    if (slot.sampler == nullptr) return;
    DisposeSampler(slot.sampler);
    CHECK(TakeLines(slot).empty(), -1);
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
      ring_.push_back(SampleInfo{d, s, ringTime_[d][s], true});
      uint32_t value = static_cast<uint32_t>(ring_.size());
      fake_nvml_push_sample(d, TypeOf(s), ringTime_[d][s], value);
      std::deque<uint64_t> &ring = ringTimes_[d][s];
      ring.push_back(ringTime_[d][s]);
      if (ring.size() > ringCapacity_[d][s]) ring.pop_front();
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
      scripted_.push_back(SampleInfo{d, s, time, false});
      uint32_t value = kScriptedTag | static_cast<uint32_t>(scripted_.size());
      record = FakeSample{time, value};
    }
    fake_nvml_queue_read(d, TypeOf(s), result, count, records.data(), count);
  }

  // One array per stream and room, kept from run to run.
  static HostArray<uint32_t> &ArrayOf(int s, uint32_t room) {
    static std::map<uint32_t, HostArray<uint32_t>> arrays[2];
    return arrays[s].try_emplace(room, room).first->second;
  }
  static HostArray<SamplerSample> &SamplesOf(int s, uint32_t room) {
    static std::map<uint32_t, HostArray<SamplerSample>> arrays[2];
    return arrays[s].try_emplace(room, room).first->second;
  }

  // The sample a delivered value stands for; null for a value no sample has.
  const SampleInfo *SampleOf(uint32_t value) const {
    const std::vector<SampleInfo> &made =
        (value & kScriptedTag) != 0 ? scripted_ : ring_;
    uint32_t number = value & ~kScriptedTag;
    return number >= 1 && number <= made.size() ? &made[number - 1] : nullptr;
  }

  // The library sizes with a cursor of 0: counted, that is every sample in
  // the ring newer than 0, and 6 (not found) when there is none.
  SizingAnswer SizingOf(int32_t d, int s) const {
    const StreamConfig &config = config_[d][s];
    if (config.scripted) return {config.sizingResult, config.sizingCount};
    uint32_t newer = 0;
    for (uint64_t timeStamp : ringTimes_[d][s]) newer += timeStamp > 0 ? 1 : 0;
    return newer == 0 ? SizingAnswer{6, 0} : SizingAnswer{0, newer};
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

  // `textsOf` gives the lines the call may write; they are only formatted
  // when a line was written.
  using Texts = std::vector<std::string> (Run::*)(int32_t) const;
  std::vector<std::string> MemoryLines(int32_t ordinal) const {
    return {
        Text("Failed to get device from map with CUDA num: %d\n", ordinal),
        Text("Failed to get memory info with NVML for device with CUDA num: "
             "%d\n",
             ordinal),
    };
  }

  std::vector<std::string> UuidLines(int32_t ordinal) const {
    return {
        Text("Failed to get device from map with CUDA num: %d\n", ordinal),
        Text("Failed to get UUID with NVML for device with CUDA num: %d\n",
             ordinal),
    };
  }

  void CheckLine(const SlotModel &slot, SamplerResult result, int32_t ordinal,
                 Texts textsOf) {
    std::string line = TakeLines(slot);
    CHECK(result >= 0 && result <= 5, ordinal);
    if (result == SAMPLER_SUCCESS || result == SAMPLER_UNKNOWN_CUDA_DEVICE ||
        result == SAMPLER_NVML_UNINITIALIZED ||
        result == SAMPLER_NVML_DEVICE_NOT_FOUND) {
      CHECK(line.empty(), ordinal);
      return;
    }
    bool lineRequired = result == SAMPLER_METRIC_NOT_SUPPORTED;
    if (line.empty()) {
      CHECK(!lineRequired, ordinal);
      return;
    }
    std::vector<std::string> texts = (this->*textsOf)(ordinal);
    if (lineRequired) {
      CHECK(line == texts[1] || line == texts[2], ordinal);
    } else {
      CHECK(IsOneOf(line, texts), ordinal);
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
    // The ring does not change during the call, so neither does what the
    // sizing call answers.
    uint32_t room[2];
    uint32_t rooms[2];
    SizingAnswer sizing[2] = {};
    for (int s = 0; s < 2; ++s) {
      uint32_t capacity = 0;
      if (known) {
        const StreamModel &m = slot.streams[ordinal][s];
        sizing[s] = SizingOf(ordinal, s);
        capacity = sizing[s].count;
        if (m.prepared && m.capacity > capacity) capacity = m.capacity;
      }
      rooms[s] = bounded ? in_.Below(12) : UINT32_MAX;
      room[s] = bounded ? rooms[s] : capacity;
    }
    uint32_t *gpu = ArrayOf(0, room[0]).Ready();
    uint32_t *decoder = ArrayOf(1, room[1]).Ready();
    uint32_t counts[2] = {kSentinel, kSentinel};
    uint64_t readsBefore[2], sizingsBefore[2];
    for (int s = 0; s < 2; ++s) {
      readsBefore[s] = Reads(ordinal, s);
      sizingsBefore[s] = Sizings(ordinal, s);
    }

    SamplerResult result =
        bounded ? GetMetricsBounded(slot.sampler, ordinal, gpu, rooms[0],
                                    &counts[0], decoder, rooms[1], &counts[1])
                : GetMetrics(slot.sampler, ordinal, gpu, &counts[0], decoder,
                             &counts[1]);
    CheckLine(slot, result, ordinal, &Run::MetricLines);

    bool gpuWritten = counts[0] != kSentinel;
    bool decoderWritten = counts[1] != kSentinel;
    CHECK(decoderWritten == (result == SAMPLER_SUCCESS), ordinal);
    CHECK(!gpuWritten || result == SAMPLER_SUCCESS || result == SAMPLER_FAILURE,
          ordinal);
    if (slot.sampler == nullptr || !known) {
      CHECK(!gpuWritten && result != SAMPLER_SUCCESS, ordinal);
      return;
    }

    for (int s = 0; s < 2; ++s) {
      if (counts[s] != kSentinel) ArrayOf(s, room[s]).Read(counts[s]);
    }
    const uint32_t *values[2] = {gpu, decoder};
    for (int s = 0; s < 2; ++s) {
      StreamModel &m = slot.streams[ordinal][s];
      CheckReads(m, ordinal, s, sizing[s], readsBefore[s], sizingsBefore[s]);
      if (counts[s] == kSentinel) continue;
      CHECK(m.prepared ? Reads(ordinal, s) > readsBefore[s] : counts[s] == 0,
            ordinal);
      CHECK(counts[s] <= room[s] && counts[s] <= m.capacity, ordinal);
      uint64_t cursor = m.newest;
      for (uint32_t i = 0; i < counts[s]; ++i)
        Delivered(m, ordinal, s, cursor, values[s][i]);
    }
  }

  // The stream's reads in this call: prepared by a sizing call that counted
  // something, each read from the newest sample delivered, with the
  // stream's capacity, and a second read only after a sizing call that
  // counted more.
  void CheckReads(StreamModel &m, int32_t ordinal, int s,
                  const SizingAnswer &answer, uint64_t readsBefore,
                  uint64_t sizingsBefore) {
    // Not found, or a count of 0, leaves the stream unprepared.
    if (!m.prepared && Sizings(ordinal, s) > sizingsBefore &&
        answer.result == 0 && answer.count > 0) {
      m.prepared = true;
      m.capacity = answer.count;
    }
    uint64_t reads = Reads(ordinal, s);
    CHECK(reads <= readsBefore + 2, ordinal);
    for (uint64_t read = readsBefore; read < reads; ++read) {
      uint64_t cursor = 0;
      uint32_t countIn = 0;
      CHECK(fake_nvml_read_at(ordinal, TypeOf(s), read, &cursor, &countIn),
            ordinal);
      if (read > readsBefore) {
        // Read again after a sizing call that counted more.
        CHECK(answer.result == 0 && answer.count > m.capacity, ordinal);
        m.capacity = answer.count;
      }
      CHECK(m.prepared && countIn == m.capacity, ordinal);
      CHECK(cursor == m.newest, ordinal);
    }
  }

  // GetSamplesBounded: each stream on its own, a room of 0 not read at all.
  void AskSamples(SlotModel &slot, int32_t ordinal) {
    bool known = Known(ordinal);
    uint32_t room[2];
    SizingAnswer sizing[2] = {};
    SamplerStream streams[2];
    uint64_t readsBefore[2], sizingsBefore[2];
    for (int s = 0; s < 2; ++s) {
      room[s] = in_.Below(12);
      if (known) sizing[s] = SizingOf(ordinal, s);
      bool nullArray = room[s] == 0 && in_.Byte() < 128;
      streams[s].samples = nullArray ? nullptr : SamplesOf(s, room[s]).Ready();
      streams[s].room = room[s];
      streams[s].count = kSentinel;
      streams[s].result = static_cast<SamplerResult>(kSentinel);
      readsBefore[s] = Reads(ordinal, s);
      sizingsBefore[s] = Sizings(ordinal, s);
    }

    SamplerResult result =
        GetSamplesBounded(slot.sampler, ordinal, &streams[0], &streams[1]);
    CheckSamplesLines(slot, streams, ordinal);

    if (slot.sampler == nullptr) {
      CHECK(result == SAMPLER_FAILURE, ordinal);
      for (int s = 0; s < 2; ++s) {
        CHECK(streams[s].count == kSentinel, ordinal);
        CHECK(streams[s].result == static_cast<SamplerResult>(kSentinel),
              ordinal);
      }
      return;
    }
    for (int s = 0; s < 2; ++s) {
      CHECK(streams[s].result >= 0 && streams[s].result <= 5, ordinal);
      if (room[s] == 0) {
        CHECK(streams[s].result == SAMPLER_SUCCESS, ordinal);
      }
      if (streams[s].result != SAMPLER_SUCCESS || room[s] == 0) {
        CHECK(streams[s].count == 0, ordinal);
        if (streams[s].samples != nullptr) {
          CHECK(SamplesOf(s, room[s]).Untouched(), ordinal);
        }
      }
      if (!known && room[s] > 0) {
        CHECK(streams[s].result == SAMPLER_UNKNOWN_CUDA_DEVICE, ordinal);
      }
    }
    SamplerResult expected = streams[0].result != SAMPLER_SUCCESS
                                 ? streams[0].result
                                 : streams[1].result;
    CHECK(result == expected, ordinal);
    if (!known) return;

    for (int s = 0; s < 2; ++s) {
      StreamModel &m = slot.streams[ordinal][s];
      if (room[s] == 0) {
        CHECK(Reads(ordinal, s) == readsBefore[s], ordinal);
        CHECK(Sizings(ordinal, s) == sizingsBefore[s], ordinal);
        continue;
      }
      CheckReads(m, ordinal, s, sizing[s], readsBefore[s], sizingsBefore[s]);
      if (streams[s].result != SAMPLER_SUCCESS) continue;
      uint32_t count = streams[s].count;
      SamplesOf(s, room[s]).Read(count);
      CHECK(m.prepared ? Reads(ordinal, s) > readsBefore[s] : count == 0,
            ordinal);
      CHECK(count <= room[s] && count <= m.capacity, ordinal);
      uint64_t cursor = m.newest;
      for (uint32_t i = 0; i < count; ++i) {
        const SamplerSample &sample = streams[s].samples[i];
        const SampleInfo *info = SampleOf(sample.value);
        CHECK(info != nullptr && info->timeStamp == sample.timestampUs,
              ordinal);
        Delivered(m, ordinal, s, cursor, sample.value);
      }
    }
  }

  // A line for each stream that failed with one, in the streams' order:
  // the not-supported line where the stream says so.
  void CheckSamplesLines(const SlotModel &slot, const SamplerStream *streams,
                         int32_t ordinal) {
    std::string lines = TakeLines(slot);
    if (slot.sampler == nullptr || !Known(ordinal)) {
      CHECK(lines.empty(), ordinal);
      return;
    }
    std::vector<std::string> texts = MetricLines(ordinal);
    size_t at = 0;
    for (int s = 0; s < 2; ++s) {
      SamplerResult result = streams[s].result;
      if (result == SAMPLER_SUCCESS || result == SAMPLER_UNKNOWN_CUDA_DEVICE ||
          result == SAMPLER_NVML_UNINITIALIZED ||
          result == SAMPLER_NVML_DEVICE_NOT_FOUND) {
        continue;
      }
      size_t end = lines.find('\n', at);
      if (end == std::string::npos) {
        // A failure without a line: memory ran out, never with 5.
        CHECK(result == SAMPLER_FAILURE, ordinal);
        continue;
      }
      std::string line = lines.substr(at, end + 1 - at);
      if (result == SAMPLER_METRIC_NOT_SUPPORTED) {
        CHECK(line == texts[s == 0 ? 1 : 2], ordinal);
      } else {
        CHECK(IsOneOf(line, texts), ordinal);
      }
      at = end + 1;
      // A device-wide failure (a null handle) is told once for both.
      if (line == texts[0]) break;
    }
    CHECK(at == lines.size(), ordinal);
  }

  // The count, and each ordinal's bus id and UUID, in rooms the input
  // picks; NVML's UUID answer is scripted now and then.
  void AskIdentity(SlotModel &slot, int32_t ordinal) {
    if (in_.Byte() < 64) {
      int32_t d = static_cast<int32_t>(in_.Below(kMaxDevices));
      int32_t answer = in_.Answer(0);
      std::string text(in_.Below(97), 'f');
      uuid_[d] = {answer, text};
      fake_nvml_set_uuid(d, answer, text.c_str(), text.size());
    }
    int32_t count = -7;
    SamplerResult counted = GetDeviceCount(slot.sampler, &count);
    bool started = cudaInit_ == 0 && cudaCount_ == 0 && devices_ > 0;
    if (slot.sampler == nullptr) {
      CHECK(counted == SAMPLER_FAILURE && count == -7, -1);
    } else {
      CHECK(counted == SAMPLER_SUCCESS && count == (started ? devices_ : 0),
            -1);
    }

    uint64_t lookups = fake_nvml_calls(FAKE_NVML_GET_HANDLE_BY_BUS_ID);
    std::string busId(in_.Below(100), '#');
    SamplerResult bus =
        GetDeviceBusId(slot.sampler, ordinal, &busId[0],
                       static_cast<uint32_t>(busId.size()));
    CHECK(TakeLines(slot).empty(), ordinal);
    CHECK(fake_nvml_calls(FAKE_NVML_GET_HANDLE_BY_BUS_ID) == lookups, ordinal);
    bool hasBusId = started && Known(ordinal) && hasBusId_[ordinal];
    if (slot.sampler == nullptr) {
      CHECK(bus == SAMPLER_FAILURE, ordinal);
    } else if (!hasBusId) {
      CHECK(bus == SAMPLER_UNKNOWN_CUDA_DEVICE, ordinal);
    } else if (busIds_[ordinal].size() >= busId.size()) {
      CHECK(bus == SAMPLER_FAILURE, ordinal);
    } else {
      CHECK(bus == SAMPLER_SUCCESS, ordinal);
      CHECK(busId.compare(0, busIds_[ordinal].size() + 1,
                          busIds_[ordinal].c_str(),
                          busIds_[ordinal].size() + 1) == 0,
            ordinal);
    }
    if (bus != SAMPLER_SUCCESS) {
      CHECK(busId == std::string(busId.size(), '#'), ordinal);
    }

    std::string uuid(in_.Below(100), '#');
    SamplerResult named = GetDeviceUuid(slot.sampler, ordinal, &uuid[0],
                                        static_cast<uint32_t>(uuid.size()));
    CheckLine(slot, named, ordinal, &Run::UuidLines);
    CHECK(named != SAMPLER_METRIC_NOT_SUPPORTED, ordinal);
    if (named != SAMPLER_SUCCESS) {
      CHECK(uuid == std::string(uuid.size(), '#'), ordinal);
      return;
    }
    CHECK(slot.sampler != nullptr && Known(ordinal), ordinal);
    // NVML's device of the ordinal is device `ordinal` (its own bus id).
    // An answer that fills NVML's 96 bytes has no NUL: never a text.
    const Uuid &answer = uuid_[ordinal];
    std::string expected = answer.scripted ? answer.text : DefaultUuid(ordinal);
    CHECK(answer.result == 0, ordinal);
    CHECK(expected.size() < 96, ordinal);
    CHECK(uuid.size() > expected.size(), ordinal);
    CHECK(uuid.compare(0, expected.size() + 1, expected.c_str(),
                       expected.size() + 1) == 0,
          ordinal);
  }

  static std::string DefaultUuid(int32_t d) {
    return Text("GPU-00000000-0000-4000-8000-0000000000%02x", d);
  }

  void AskMemoryBytes(SlotModel &slot, int32_t ordinal) {
    uint64_t used = kSentinel, total = kSentinel;
    SamplerResult result = GetMemoryBytes(slot.sampler, ordinal, &used, &total);
    CheckLine(slot, result, ordinal, &Run::MemoryLines);
    CHECK(result != SAMPLER_METRIC_NOT_SUPPORTED, ordinal);
    if (result != SAMPLER_SUCCESS) {
      CHECK(used == kSentinel && total == kSentinel, ordinal);
      return;
    }
    CHECK(slot.sampler != nullptr && Known(ordinal), ordinal);
    const Memory &m = memory_[ordinal];
    CHECK(m.result == 0 && m.total != 0, ordinal);
    CHECK(used == m.used && total == m.total, ordinal);
  }

  // `cursor` is the newest timestamp delivered before this call.
  void Delivered(StreamModel &m, int32_t ordinal, int s, uint64_t cursor,
                 uint32_t value) {
    const SampleInfo *found = SampleOf(value);
    CHECK(found != nullptr, ordinal);
    const SampleInfo &info = *found;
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
    CheckLine(slot, result, ordinal, &Run::MemoryLines);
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
  // NVML's UUID answer once scripted: the bytes of `text`, no NUL; the
  // library's own buffer of 96 zeros ends a shorter one.
  struct Uuid {
    int32_t result = 0;
    std::string text;
    bool scripted = false;
    Uuid() = default;
    Uuid(int32_t result, std::string text)
        : result(result), text(std::move(text)), scripted(true) {}
  };

  Script &in_;
  int32_t devices_ = 0;
  std::string busIds_[kMaxDevices];
  int32_t reading_ = FAKE_NVML_READING_RING;
  StreamConfig config_[kMaxDevices][2];
  uint32_t ringCapacity_[kMaxDevices][2] = {};
  std::deque<uint64_t> ringTimes_[kMaxDevices][2];  // what the ring holds
  Memory memory_[kMaxDevices];
  Uuid uuid_[kMaxDevices];
  int32_t cudaInit_ = 0;
  int32_t cudaCount_ = 0;
  bool hasBusId_[kMaxDevices] = {};
  uint64_t ringTime_[kMaxDevices][2] = {};
  SlotModel slots_[kSlots];
  // Sample number n (from 1) of each kind has the value n, tagged for the
  // scripted ones.
  std::vector<SampleInfo> ring_;
  std::vector<SampleInfo> scripted_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Capture();
  Script script(data, size);
  Run(script).Go();
  return 0;
}
